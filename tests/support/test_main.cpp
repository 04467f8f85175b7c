// The test programs' entry. A test that runs the collectors through probe
// processes starts this program itself in probe mode, as the agent does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "probe/probe_service.h"

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == dorvane::PROBE_MODE_ARGUMENT) dorvane::run_probe_process(argv[2]);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
