// The NVML binding over the fake libnvidia-ml (support/fake_nvml_fixture.h),
// and, when asked for, over NVIDIA's own library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "collectors/gpu.h"
#include "fake_nvml_fixture.h"
#include "platform/nvml.h"
#include "local_probe.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---------------------------------------------------------------- the binding

TEST_F(GpuOnFakeNvml, BindingTriesTheNextNameWhenOneDoesNotOpen) {
  script("gpu uuid=GPU-next\n");
  NvmlLibrary nvml({dir_.file("absent.so"), DORVANE_FAKE_NVML_PATH});
  nvml.init();
  EXPECT_EQ(nvml.device_get_count(), 1u);
  EXPECT_EQ(nvml.device_get_uuid(nvml.device_get_handle_by_index(0)), "GPU-next");
}

TEST_F(GpuOnFakeNvml, BindingReportsTheFirstNameWhenNoneOpens) {
  NvmlLibrary nvml({dir_.file("first.so"), dir_.file("second.so")});
  try {
    nvml.init();
    FAIL() << "init succeeded without a library";
  } catch (const NvmlError& e) {
    EXPECT_EQ(e.code(), NVML_ERROR_LIBRARY_NOT_FOUND);
    EXPECT_THAT(e.what(), StartsWith(dir_.file("first.so") + ": cannot open shared object file"));
  }
}

TEST_F(GpuOnFakeNvml, BindingCallsBeforeInitFailWithoutTouchingTheLibrary) {
  NvmlLibrary nvml({DORVANE_FAKE_NVML_PATH});
  EXPECT_THROW(nvml.device_get_count(), NvmlError);
  EXPECT_THROW(nvml.system_get_driver_version(), NvmlError);
  EXPECT_THAT(take_calls(), IsEmpty());
}

TEST_F(GpuOnFakeNvml, BindingFallsBackToUnversionedEntryPointsOfAnOldLibrary) {
  FakeLibrary legacy(DORVANE_FAKE_NVML_LEGACY_PATH);
  script("cuda 12040\ngpu uuid=GPU-old pcie_gen=3 pcie_width=8\n");
  GpuCollector gpu = collector(DORVANE_FAKE_NVML_LEGACY_PATH);
  const std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 1u);
  // The old library lacks the CUDA version and PCIe queries: optional readings.
  EXPECT_EQ(*samples[0].meta_value("cuda_version"), Value(""));
  EXPECT_TRUE(samples[0].meta_value("pcie_gen")->is_null());
  EXPECT_TRUE(samples[0].meta_value("pcie_width")->is_null());
  EXPECT_THAT(legacy.take_calls(), ::testing::IsSupersetOf({"nvmlInit", "nvmlDeviceGetCount",
                                                            "nvmlDeviceGetHandleByIndex 0"}));
  EXPECT_EQ(take_log(), MISSING_NVLINK_QUERY_LINES);

  NvmlLibrary nvml({DORVANE_FAKE_NVML_LEGACY_PATH});
  nvml.init();
  try {
    nvml.system_get_cuda_driver_version();
    FAIL() << "an entry point the library lacks answered";
  } catch (const NvmlError& e) {
    EXPECT_EQ(e.code(), NVML_ERROR_FUNCTION_NOT_FOUND);
    EXPECT_STREQ(e.what(), "Function Not Found");
  }
}

// ---------------------------------------------------------------- NVIDIA's own library (opt-in)

// Run by scripts/test-real-nvml, which fetches Debian's libnvidia-ml1 into the
// build tree and names its libnvidia-ml.so.1 in DORVANE_REAL_NVML_LIBRARY.
// The fake library is built from our own declarations; only the vendor's
// library shows that every entry point we resolve exists under that name.
TEST(RealNvml, BindingResolvesEveryEntryPointAndReportsNoDriverOnce) {
  const char* path = std::getenv("DORVANE_REAL_NVML_LIBRARY");
  if (path == nullptr) GTEST_SKIP() << "opt-in: scripts/test-real-nvml fetches NVIDIA's library and runs this test";

  NvmlLibrary nvml({path});
  bool driver_loaded = true;
  try {
    nvml.init();
  } catch (const NvmlError& e) {
    // A missing required entry point or a library that does not load would
    // fail here too, with these codes.
    ASSERT_NE(e.code(), NVML_ERROR_FUNCTION_NOT_FOUND) << e.what();
    ASSERT_NE(e.code(), NVML_ERROR_LIBRARY_NOT_FOUND) << e.what();
    driver_loaded = false;
  }
  EXPECT_THAT(nvml.missing_optional_entry_points(), IsEmpty());
  EXPECT_EQ(nvml.error_string(NVML_ERROR_GPU_IS_LOST), "GPU is lost") << "not the vendor's nvmlErrorString";
  if (driver_loaded) GTEST_SKIP() << "an NVIDIA driver is loaded here: the no-driver case cannot be shown";

  std::ostringstream log;
  configure_logging(DEBUG, &log);
  const std::string library = path;
  GpuCollector gpu(testing::gpu_probe(testing::nvml_at(library)), [] { return TICK_TIME; });
  for (int tick = 0; tick < 3; ++tick) EXPECT_THAT(gpu.collect(), IsEmpty());
  configure_logging(INFO, nullptr);
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(log.str())) {
    const auto after_date = line.find(' ');
    lines.push_back(line.substr(line.find(' ', after_date + 1) + 1));
  }
  EXPECT_THAT(lines, ElementsAre(StartsWith(info_line("GPU collector inactive: NVML unavailable: "))));
  EXPECT_TRUE(gpu.unavailable());
}

}  // namespace
}  // namespace dorvane
