#include <string_view>

#include "app/cli.h"
#include "probe/probe_service.h"

int main(int argc, char** argv) {
  // The probe process the agent starts for itself, not a command of its own.
  if (argc == 3 && argv[1] == dorvane::PROBE_MODE_ARGUMENT) dorvane::run_probe_process(argv[2]);
  return dorvane::main_entry(argc, argv);
}
