// The GPU collector and the NVML binding, driven through the fake
// libnvidia-ml (tests/fake_nvml) loaded by the same dlopen path production
// uses. The fake's devices and failures come from a script file the test
// writes; its call record shows which NVML entry points were called.
//
// Note: the fake is built with the soname libnvidia-ml.so.1, so while a test
// holds it loaded, a binding with the default library names finds it too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/composition.h"
#include "collectors/gpu.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/worker_pool.h"
#include "devbackend/backend.h"
#include "platform/nvml.h"
#include "test_support.h"
#include "utf8_cases.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Fixed wall-clock value returned by every test clock. Samples are compared to it with exact
// equality, so any rounding or re-reading of the clock on the way to collected_at would show up as
// a mismatch.
constexpr double TICK_TIME = 1779163629.75;
// Logger name of the GPU collector. Expected log lines are built as "LEVEL <this name>: message",
// the same form take_log leaves once the time stamp is stripped.
constexpr const char* LOGGER = "dorvane_agent.collectors.gpu";

// Builds an expected INFO line in exactly the form take_log returns, so tests can compare whole
// lines instead of substrings.
std::string info_line(const std::string& message) { return std::string("INFO ") + LOGGER + ": " + message; }
std::string warning_line(const std::string& message) { return std::string("WARNING ") + LOGGER + ": " + message; }

// Splits at '\n' with getline. A final newline adds no empty entry, and empty text gives an empty
// vector. Both the fake's call record and the captured log are read through this.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keys in the order the sample's metric map iterates. Comparing the result against METRIC_KEYS
// therefore checks their order as well as their set.
std::vector<std::string> metric_keys(const Sample& sample) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.metrics()) keys.push_back(key);
  return keys;
}

std::vector<std::string> meta_keys(const Sample& sample) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.meta()) keys.push_back(key);
  return keys;
}

// One resource key per sample, in the order collect returned them. The tests use this to see which
// GPUs were dropped and how each one was keyed.
std::vector<std::string> resource_keys(const std::vector<Sample>& samples) {
  std::vector<std::string> keys;
  for (const Sample& sample : samples) keys.push_back(sample.resource_key());
  return keys;
}

// The keys every GPU had before the health readings, in their order.
const std::vector<std::string> BASIC_METRIC_KEYS = {
    "utilization_pct", "memory_used_bytes", "memory_free_bytes",  "memory_total_bytes",
    "temperature_c",   "power_draw_w",      "power_limit_w",      "fan_speed_pct",
    "clock_graphics_mhz", "clock_memory_mhz", "ecc_errors_total"};
// The health readings, after them.
const std::vector<std::string> HEALTH_METRIC_KEYS = {
    "xid_errors", "last_xid", "ecc_uncorrected_volatile", "ecc_uncorrected_aggregate",
    "remapped_rows_correctable", "remapped_rows_uncorrectable", "row_remap_pending", "row_remap_failed",
    "retired_pages_pending", "clock_event_reasons", "throttle_hw_slowdown", "throttle_hw_thermal",
    "throttle_hw_power_brake", "throttle_sw_power_cap", "throttle_sw_thermal", "pcie_link_gen",
    "pcie_link_width", "pcie_replay_errors", "energy_mj", "clock_sm_mhz", "power_limit_enforced_w",
    "memory_copy_util_pct"};
// Full metric order is the 11 basic keys followed by the 22 health keys, 33 in all. A sample must
// have every one of them even when some values are null.
const std::vector<std::string> METRIC_KEYS = [] {
  std::vector<std::string> keys = BASIC_METRIC_KEYS;
  keys.insert(keys.end(), HEALTH_METRIC_KEYS.begin(), HEALTH_METRIC_KEYS.end());
  return keys;
}();
// Meta of a library without the MIG mode query, then of one with it.
const std::vector<std::string> BASIC_META_KEYS = {"name",         "uuid",     "index",     "driver_version",
                                                  "cuda_version", "pcie_gen", "pcie_width"};
// BASIC_META_KEYS with mig_mode added last. It is expected only when the library answers the MIG
// mode query.
const std::vector<std::string> META_KEYS = {"name",     "uuid",       "index",   "driver_version", "cuda_version",
                                            "pcie_gen", "pcie_width", "mig_mode"};
// Null on a healthy GPU of the fake: no XID seen yet, and a GPU that remaps
// rows does not report retired pages.
const std::vector<std::string> NULL_WHEN_HEALTHY = {"last_xid", "retired_pages_pending"};

// Two healthy GPUs with every reading distinct, so a swapped field shows.
const std::string TWO_GPUS =
    "driver 550.54.15\n"
    "cuda 12040\n"
    "gpu uuid=GPU-0a1b name=NVIDIA%20A100-SXM4-80GB util=37 mem_total=85899345920 mem_free=60000000000 "
    "mem_used=25899345920 temp=61 power=312456 limit=400000 fan=44 clock_graphics=1410 clock_mem=1593 ecc=3 "
    "pcie_gen=4 pcie_width=16 mem_util=21 ecc_unc_volatile=2 ecc_unc_aggregate=9 remapped_corr=5 remapped_unc=1 "
    "remap_pending=1 remap_failed=0 clock_reasons=72 link_gen=3 link_width=8 replay=17 energy=123456789012 "
    "clock_sm=1395 enforced_limit=350000 mig=1 mig_pending=0\n"
    "gpu uuid=GPU-2c3d name=NVIDIA%20A100-SXM4-80GB util=5 mem_total=85899345920 mem_free=85000000000 "
    "mem_used=899345920 temp=40 power=60000 limit=400000 fan=30 clock_graphics=210 clock_mem=1593 ecc=0 "
    "pcie_gen=4 pcie_width=16\n";

// A library handle of our own, for the fake's call record.
class FakeLibrary {
 public:
  // RTLD_NOW resolves every symbol at once, so a broken fake fails here rather than midway through
  // a test. Opening a file that is already loaded returns the same object, so this handle shares
  // its call record with the collector's binding over the same path.
  explicit FakeLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(::dlerror());
    // The call record is read and cleared only through these two functions of the fake. Any
    // library lacking either one is rejected at once.
    calls_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "fake_nvml_calls"));
    clear_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_nvml_clear_calls"));
    if (calls_ == nullptr || clear_ == nullptr) throw std::runtime_error("not the fake NVML library");
    // The record is cleared on open so that the first take_calls shows only calls made after this
    // object was built.
    clear_();
  }
  // Each object holds one dlopen reference and gives it back here. The library stays loaded while
  // any other reference is held.
  ~FakeLibrary() { ::dlclose(handle_); }
  // Copying is deleted because a copy would dlclose the same handle a second time.
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  // The calls since the last look, one "<entry point> <arguments>" each.
  std::vector<std::string> take_calls() {
    // The record is read and cleared in one step, so each take_calls returns only the calls made
    // since the previous one.
    std::vector<std::string> calls = split_lines(calls_());
    clear_();
    return calls;
  }

 private:
  void* handle_;
  const char* (*calls_)() = nullptr;
  void (*clear_)() = nullptr;
};

// Logging captured from DEBUG up, a script file for the fake, and the fake
// loaded so that its calls can be seen.
class GpuOnFakeNvml : public ::testing::Test {
 protected:
  // The script path is set before the fake is loaded, and logging is captured from DEBUG upward so
  // that no line at any level can slip through an IsEmpty check.
  void SetUp() override {
    configure_logging(DEBUG, &log_);
    ::setenv("DORVANE_FAKE_NVML_SCRIPT", dir_.file("script").c_str(), 1);
    // Loads the fake for the whole test. Under its soname it is also what a binding using the
    // default library name finds.
    fake_ = std::make_unique<FakeLibrary>(DORVANE_FAKE_NVML_PATH);
  }
  // Clears the script variable and puts logging back to INFO with no capture sink, so the next
  // test starts without this test's stream.
  void TearDown() override {
    ::unsetenv("DORVANE_FAKE_NVML_SCRIPT");
    configure_logging(INFO, nullptr);
  }

  // Rewrites the script between ticks. A collector that is already built sees the new text at its
  // next tick's init.
  void script(const std::string& text) { dir_.write("script", text); }

  // A collector over the library at `path` whose wall clock reads TICK_TIME
  // and counts its readings.
  GpuCollector collector(const std::string& path = DORVANE_FAKE_NVML_PATH) {
    // The loader builds a binding over one path only, so no other NVML can be picked up. The clock
    // lambda captures this, so the collector must not outlive the fixture.
    return GpuCollector([path] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{path}); },
                        [this] {
                          // Counts clock reads, which lets tests check for exactly one read per
                          // tick and none at all while the collector is inactive.
                          ++clock_readings_;
                          return TICK_TIME;
                        },
                        std::make_shared<WorkerPool>());
  }

  std::vector<std::string> take_calls() { return fake_->take_calls(); }

  // Log lines without their time stamps: "LEVEL logger: message".
  std::vector<std::string> take_log() {
    // Each line is "<date> <time> LEVEL logger: message". Everything up to and including the
    // second space is dropped.
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(log_.str())) {
      const auto after_date = line.find(' ');
      const auto after_time = line.find(' ', after_date + 1);
      lines.push_back(line.substr(after_time + 1));
    }
    // Resets the stream, so each take_log returns only what was logged since the previous call.
    log_.str("");
    return lines;
  }

  // Temporary directory holding the script file and any flag files.
  testing::TempDir dir_;
  // Receives every log line from DEBUG upward, as set in SetUp.
  std::ostringstream log_;
  // Keeps the fake loaded and gives access to its call record for the whole test.
  std::unique_ptr<FakeLibrary> fake_;
  // Number of wall-clock reads made by collectors built through collector().
  int clock_readings_ = 0;
};

// ---------------------------------------------------------------- helpers

TEST(GpuCollectorHelpers, MilliwattsBecomeRealWatts) {
  struct Case {
    MetricValue milliwatts;
    MetricValue watts;
  };
  // Worked cases: 500 mW becomes 0.5 W, and 250000 becomes 250.0. Zero becomes 0.0, still a real
  // value. A null input stays null.
  const Case cases[] = {
      {MetricValue(500), MetricValue(0.5)},        {MetricValue(0), MetricValue(0.0)},
      {MetricValue(250000), MetricValue(250.0)},   {MetricValue(1), MetricValue(0.001)},
      {MetricValue(), MetricValue()},
  };
  for (const Case& c : cases) {
    const MetricValue watts = GpuCollector::_mw_to_w(c.milliwatts);
    EXPECT_EQ(watts, c.watts);
    // Any non-null input must come out as a real number, even a whole one like 0 or 250, so watts
    // never arrive as an integer.
    EXPECT_EQ(watts.is_real(), !c.milliwatts.is_null());
  }
}

TEST(GpuCollectorHelpers, TextFromNvmlReplacesEachInvalidSequence) {
  // Each shared UTF-8 case pairs raw bytes with the text that results once every invalid sequence
  // has been replaced. SCOPED_TRACE names the case that fails.
  for (const testing::Utf8Case& c : testing::utf8_repair_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GpuCollector::_to_str(c.bytes), c.text);
  }
}

TEST(GpuCollectorHelpers, SafeTurnsOnlyNvmlFailuresIntoNull) {
  // A plain unsigned reading passes through as an integer metric.
  EXPECT_EQ(GpuCollector::_safe([] { return 7u; }), MetricValue(7));
  // The largest 64-bit unsigned value does not fit a signed metric, so it is expected to be
  // clamped to INT64_MAX.
  EXPECT_EQ(GpuCollector::_safe([] { return 18446744073709551615ull; }), MetricValue(INT64_MAX));
  // An NvmlError, such as Not Supported here, becomes a null metric instead of failing the sample.
  EXPECT_TRUE(GpuCollector::_safe([]() -> unsigned { throw NvmlError(NVML_ERROR_NOT_SUPPORTED, "Not Supported"); })
                  .is_null());
  // Anything else is not an NVML answer and must not pass for a missing reading.
  EXPECT_THROW(GpuCollector::_safe([]() -> unsigned { throw std::bad_alloc(); }), std::bad_alloc);
}

// ---------------------------------------------------------------- sampling

TEST_F(GpuOnFakeNvml, EveryGpuGivesOneFullSampleWithTheTickTime) {
  // Two GPUs whose readings all differ, so any field read from the wrong place or the wrong GPU
  // shows up.
  script(TWO_GPUS);
  GpuCollector gpu = collector();
  // collect runs the whole tick synchronously, with no event loop involved.
  const std::vector<Sample> samples = gpu.collect();

  ASSERT_EQ(samples.size(), 2u);
  // Two GPUs share a single clock read. Both samples carry the same collected_at.
  EXPECT_EQ(clock_readings_, 1) << "one wall-clock reading per tick";
  const Sample& first = samples[0];
  EXPECT_EQ(first.collector(), "gpu");
  EXPECT_EQ(first.collected_at(), TICK_TIME);
  EXPECT_EQ(first.resource_key(), "GPU-0a1b");
  // Derived values: power 312456 mW becomes 312.456 W, and limit 400000 becomes 400.0. The mask 72
  // is 64+8, which sets throttle_hw_thermal (0x40) and throttle_hw_slowdown (0x8), as the mask
  // cases further down map them. remap_pending=1 becomes true, and enforced_limit 350000 becomes
  // 350.0.
  EXPECT_EQ(first.metrics(), (MetricMap{{"utilization_pct", MetricValue(37)},
                                        {"memory_used_bytes", MetricValue(std::int64_t{25899345920})},
                                        {"memory_free_bytes", MetricValue(std::int64_t{60000000000})},
                                        {"memory_total_bytes", MetricValue(std::int64_t{85899345920})},
                                        {"temperature_c", MetricValue(61)},
                                        {"power_draw_w", MetricValue(312.456)},
                                        {"power_limit_w", MetricValue(400.0)},
                                        {"fan_speed_pct", MetricValue(44)},
                                        {"clock_graphics_mhz", MetricValue(1410)},
                                        {"clock_memory_mhz", MetricValue(1593)},
                                        {"ecc_errors_total", MetricValue(3)},
                                        {"xid_errors", MetricValue(0)},
                                        {"last_xid", MetricValue()},
                                        {"ecc_uncorrected_volatile", MetricValue(2)},
                                        {"ecc_uncorrected_aggregate", MetricValue(9)},
                                        {"remapped_rows_correctable", MetricValue(5)},
                                        {"remapped_rows_uncorrectable", MetricValue(1)},
                                        {"row_remap_pending", MetricValue(true)},
                                        {"row_remap_failed", MetricValue(false)},
                                        {"retired_pages_pending", MetricValue()},
                                        {"clock_event_reasons", MetricValue(72)},
                                        {"throttle_hw_slowdown", MetricValue(true)},
                                        {"throttle_hw_thermal", MetricValue(true)},
                                        {"throttle_hw_power_brake", MetricValue(false)},
                                        {"throttle_sw_power_cap", MetricValue(false)},
                                        {"throttle_sw_thermal", MetricValue(false)},
                                        {"pcie_link_gen", MetricValue(3)},
                                        {"pcie_link_width", MetricValue(8)},
                                        {"pcie_replay_errors", MetricValue(17)},
                                        {"energy_mj", MetricValue(std::int64_t{123456789012})},
                                        {"clock_sm_mhz", MetricValue(1395)},
                                        {"power_limit_enforced_w", MetricValue(350.0)},
                                        {"memory_copy_util_pct", MetricValue(21)}}));
  EXPECT_EQ(metric_keys(first), METRIC_KEYS);
  EXPECT_EQ(meta_keys(first), META_KEYS);
  // Meta goes through to_dict, which is its wire form. Here cuda 12040 becomes "12.4", and mig=1
  // with mig_pending=0 becomes "enabled (pending disabled)".
  EXPECT_EQ(first.to_dict().find("meta")->as_map(),
            (Map{{"name", "NVIDIA A100-SXM4-80GB"},
                 {"uuid", "GPU-0a1b"},
                 {"index", 0},
                 {"driver_version", "550.54.15"},
                 {"cuda_version", "12.4"},
                 {"pcie_gen", 4},
                 {"pcie_width", 16},
                 {"mig_mode", "enabled (pending disabled)"}}));
  // index and the PCIe values must be integers, not their text form.
  for (const char* key : {"index", "pcie_gen", "pcie_width"}) EXPECT_TRUE(first.meta_value(key)->is_int()) << key;

  const Sample& second = samples[1];
  EXPECT_EQ(second.resource_key(), "GPU-2c3d");
  EXPECT_EQ(second.collected_at(), TICK_TIME);
  // The second GPU gets index 1 and its own readings. Its power of 60000 mW becomes 60.0 W.
  EXPECT_EQ(*second.meta_value("index"), Value(1));
  EXPECT_EQ(*second.metric("clock_graphics_mhz"), MetricValue(210));
  EXPECT_EQ(*second.metric("power_draw_w"), MetricValue(60.0));
  // A fully healthy tick logs nothing, not even at DEBUG.
  EXPECT_THAT(take_log(), IsEmpty());
}

// A single GPU keeps the expected call list short enough to spell out in full.
TEST_F(GpuOnFakeNvml, CallsNvmlInTheStatedOrderAndNeverShutsItDown) {
  script("gpu uuid=GPU-1\n");
  GpuCollector gpu = collector();
  // Expected order: init and count, then the GPU's handle, UUID and required readings, then name
  // and the system versions, then the PCIe maxima. Event set creation and registration come next,
  // then the drain of the set, then the health queries, with MIG mode last.
  const std::vector<std::string> one_tick = {
      "nvmlInit_v2",
      "nvmlDeviceGetCount_v2",
      "nvmlDeviceGetHandleByIndex_v2 0",
      "nvmlDeviceGetUUID 0",
      "nvmlDeviceGetUtilizationRates 0",
      "nvmlDeviceGetMemoryInfo 0",
      "nvmlDeviceGetTemperature 0 0",
      "nvmlDeviceGetPowerUsage 0",
      "nvmlDeviceGetPowerManagementLimit 0",
      "nvmlDeviceGetFanSpeed 0",
      "nvmlDeviceGetClockInfo 0 0",
      "nvmlDeviceGetClockInfo 0 2",
      "nvmlDeviceGetTotalEccErrors 0 0 0",
      "nvmlDeviceGetName 0",
      "nvmlSystemGetDriverVersion",
      "nvmlSystemGetCudaDriverVersion",
      "nvmlDeviceGetMaxPcieLinkGeneration 0",
      "nvmlDeviceGetMaxPcieLinkWidth 0",
      "nvmlEventSetCreate",
      "nvmlDeviceRegisterEvents 0 8",
      "nvmlEventSetWait_v2 0",
      "nvmlDeviceGetTotalEccErrors 0 1 0",
      "nvmlDeviceGetTotalEccErrors 0 1 1",
      "nvmlDeviceGetRemappedRows 0",
      "nvmlDeviceGetCurrentClocksEventReasons 0",
      "nvmlDeviceGetCurrPcieLinkGeneration 0",
      "nvmlDeviceGetCurrPcieLinkWidth 0",
      "nvmlDeviceGetPcieReplayCounter 0",
      "nvmlDeviceGetTotalEnergyConsumption 0",
      "nvmlDeviceGetClockInfo 0 1",
      "nvmlDeviceGetEnforcedPowerLimit 0",
      "nvmlDeviceGetMigMode 0",
  };
  // First tick, where the event set is created and the GPU is registered.
  EXPECT_EQ(gpu.collect().size(), 1u);
  EXPECT_EQ(take_calls(), one_tick);
  // NVML is initialised again at every tick, and never shut down; the GPU is
  // registered for events once, and its event set drained at every tick.
  std::vector<std::string> later_tick = one_tick;
  // A later tick must be the first tick's calls with exactly these two removed and nothing else
  // changed.
  later_tick.erase(std::find(later_tick.begin(), later_tick.end(), "nvmlEventSetCreate"));
  later_tick.erase(std::find(later_tick.begin(), later_tick.end(), "nvmlDeviceRegisterEvents 0 8"));
  EXPECT_EQ(gpu.collect().size(), 1u);
  EXPECT_EQ(take_calls(), later_tick);
}

// Each case makes one required call fail on GPU 0 only. GPU 0 must then be dropped, while GPU 1 is
// still sampled.
TEST_F(GpuOnFakeNvml, FailedRequiredCallDropsOnlyThatGpuAndStopsItsCalls) {
  struct Case {
    const char* function;
    const char* last_call;  // the failing call, after which GPU 0 has no further call
  };
  const Case cases[] = {
      {"nvmlDeviceGetHandleByIndex", "nvmlDeviceGetHandleByIndex_v2 0"},
      {"nvmlDeviceGetUUID", "nvmlDeviceGetUUID 0"},
      {"nvmlDeviceGetUtilizationRates", "nvmlDeviceGetUtilizationRates 0"},
      {"nvmlDeviceGetMemoryInfo", "nvmlDeviceGetMemoryInfo 0"},
      {"nvmlDeviceGetTemperature", "nvmlDeviceGetTemperature 0 0"},
      {"nvmlDeviceGetPowerUsage", "nvmlDeviceGetPowerUsage 0"},
      {"nvmlDeviceGetPowerManagementLimit", "nvmlDeviceGetPowerManagementLimit 0"},
      {"nvmlDeviceGetName", "nvmlDeviceGetName 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The trailing 0 aims the failure at GPU 0. The test expects code 999 to read as "Unknown
    // Error".
    script(TWO_GPUS + "fail " + c.function + " 999 0\n");
    GpuCollector gpu = collector();
    // Only GPU 1 remains.
    EXPECT_EQ(resource_keys(gpu.collect()), std::vector<std::string>{"GPU-2c3d"});
    // The failure gives exactly one WARNING, naming the GPU's index and the NVML message.
    EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 sample failed: Unknown Error")));
    std::vector<std::string> calls = take_calls();
    // The call just before GPU 1's handle call is the last one made for GPU 0. It must be the
    // failing call, which shows that no later call was made for GPU 0.
    const auto first_of_gpu_1 = std::find(calls.begin(), calls.end(), "nvmlDeviceGetHandleByIndex_v2 1");
    ASSERT_NE(first_of_gpu_1, calls.end());
    EXPECT_EQ(*(first_of_gpu_1 - 1), c.last_call);

    // Not latched: the GPU is sampled again at the next tick.
    script(TWO_GPUS);
    // With the failure gone, the same collector samples both GPUs again.
    EXPECT_EQ(resource_keys(gpu.collect()), (std::vector<std::string>{"GPU-0a1b", "GPU-2c3d"}));
    // A failure of a single GPU never marks the whole collector unavailable.
    EXPECT_FALSE(gpu.unavailable());
    take_calls();
  }
}

TEST_F(GpuOnFakeNvml, FailedDriverVersionDropsEveryGpuOfThatTick) {
  // No GPU index is given, and the driver version is asked for each GPU. With this code every
  // sample fails, each with its own WARNING.
  script(TWO_GPUS + "fail nvmlSystemGetDriverVersion 4\n");
  GpuCollector gpu = collector();
  EXPECT_THAT(gpu.collect(), IsEmpty());
  EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 sample failed: Insufficient Permissions"),
                                      warning_line("gpu 1 sample failed: Insufficient Permissions")));
  // Nothing is latched, so the next tick succeeds.
  script(TWO_GPUS);
  EXPECT_EQ(gpu.collect().size(), 2u);
  EXPECT_THAT(take_log(), IsEmpty());
}

TEST_F(GpuOnFakeNvml, FailedOptionalCallGivesNullAndKeepsTheSample) {
  struct Case {
    const char* function;
    std::vector<std::string> null_metrics;
    std::vector<std::string> null_meta;
  };
  const Case cases[] = {
      {"nvmlDeviceGetFanSpeed", {"fan_speed_pct"}, {}},
      {"nvmlDeviceGetClockInfo", {"clock_graphics_mhz", "clock_memory_mhz", "clock_sm_mhz"}, {}},
      {"nvmlDeviceGetTotalEccErrors", {"ecc_errors_total", "ecc_uncorrected_volatile", "ecc_uncorrected_aggregate"},
       {}},
      {"nvmlDeviceGetMaxPcieLinkGeneration", {}, {"pcie_gen"}},
      {"nvmlDeviceGetMaxPcieLinkWidth", {}, {"pcie_width"}},
      {"nvmlSystemGetCudaDriverVersion", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Code 3 with no GPU index fails every call to that function. Each case checks that the sample
    // is kept, with only that call's keys set to null.
    script(TWO_GPUS + "fail " + c.function + " 3\n");
    GpuCollector gpu = collector();
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(samples.size(), 2u);
    const Sample& sample = samples[0];
    EXPECT_EQ(metric_keys(sample), METRIC_KEYS);
    EXPECT_EQ(meta_keys(sample), META_KEYS);
    for (const auto& [key, value] : sample.metrics()) {
      // A key must be null exactly when the failing call feeds it, or when it is null on any
      // healthy GPU of the fake.
      const bool expected_null = std::count(c.null_metrics.begin(), c.null_metrics.end(), key) > 0 ||
                                 std::count(NULL_WHEN_HEALTHY.begin(), NULL_WHEN_HEALTHY.end(), key) > 0;
      EXPECT_EQ(value.is_null(), expected_null) << key;
    }
    // Only the PCIe meta values can turn null here. The other meta values come from required
    // calls.
    for (const char* key : {"pcie_gen", "pcie_width"}) {
      const bool expected_null = std::count(c.null_meta.begin(), c.null_meta.end(), key) > 0;
      EXPECT_EQ(sample.meta_value(key)->is_null(), expected_null) << key;
    }
    const bool cuda_fails = std::string(c.function) == "nvmlSystemGetCudaDriverVersion";
    // A CUDA version that cannot be read gives an empty string, not a null.
    EXPECT_EQ(*sample.meta_value("cuda_version"), Value(cuda_fails ? "" : "12.4"));
    // Optional failures log nothing.
    EXPECT_THAT(take_log(), IsEmpty());
  }
}

TEST_F(GpuOnFakeNvml, EmptyUuidIsKeyedByIndex) {
  // An empty UUID is keyed as "gpu:<index>", so GPU 0 and GPU 2 stay apart while GPU 1 keeps its
  // own UUID.
  script("gpu uuid= name=first\ngpu uuid=GPU-b\ngpu uuid=\n");
  GpuCollector gpu = collector();
  const std::vector<Sample> samples = gpu.collect();
  EXPECT_EQ(resource_keys(samples), (std::vector<std::string>{"gpu:0", "GPU-b", "gpu:2"}));
  // The empty UUID is still reported in meta as it stands.
  EXPECT_EQ(*samples[0].meta_value("uuid"), Value(""));
  EXPECT_EQ(*samples[2].meta_value("index"), Value(2));
}

TEST_F(GpuOnFakeNvml, PowerReadingsInWatts) {
  // Minimal values: 500 mW and a limit of 0.
  script("gpu power=500 limit=0\n");
  GpuCollector gpu = collector();
  const Sample sample = gpu.collect().at(0);
  EXPECT_EQ(*sample.metric("power_draw_w"), MetricValue(0.5));
  EXPECT_EQ(*sample.metric("power_limit_w"), MetricValue(0.0));
  // A limit of 0 must still be a real value, not an integer 0.
  EXPECT_TRUE(sample.metric("power_limit_w")->is_real());
}

TEST_F(GpuOnFakeNvml, NamesWithInvalidUtf8AreRepaired) {
  // %XX in the script stands for a raw byte. C0 AF and FF are invalid, and E2 82 is a cut-off
  // sequence.
  script("driver 550.%C0%AF1\ngpu name=Tesla%20T4%FF%E2%82 uuid=GPU-%FFx\n");
  GpuCollector gpu = collector();
  const Sample sample = gpu.collect().at(0);
  // Each invalid sequence becomes one U+FFFD (EF BF BD). FF gives one and the cut-off E2 82 gives
  // one, making two after "Tesla T4".
  EXPECT_EQ(*sample.meta_value("name"), Value("Tesla T4\xEF\xBF\xBD\xEF\xBF\xBD"));
  // C0 AF gives two replacements, and the "1" after them is kept.
  EXPECT_EQ(*sample.meta_value("driver_version"), Value("550.\xEF\xBF\xBD\xEF\xBF\xBD" "1"));
  // The resource key is repaired too: FF becomes one U+FFFD before the "x".
  EXPECT_EQ(sample.resource_key(), "GPU-\xEF\xBF\xBDx");
}

TEST_F(GpuOnFakeNvml, CudaVersionIsMajorDotMinor) {
  struct Case {
    int nvml;
    const char* text;
  };
  // The cases fit major = n / 1000 and minor = (n % 1000) / 10. For example, 12040 gives 12 and
  // 40/10 = 4, so "12.4". 12100 gives "12.10", showing the minor part is not cut to one digit.
  const Case cases[] = {{12040, "12.4"}, {11080, "11.8"}, {12000, "12.0"}, {10010, "10.1"},
                        {9020, "9.2"},   {12090, "12.9"}, {12100, "12.10"}};
  // One collector is shared by every case, so the version must be read again at each tick rather
  // than kept from the first.
  GpuCollector gpu = collector();
  for (const Case& c : cases) {
    script("cuda " + std::to_string(c.nvml) + "\ngpu\n");  // read by the fake at the tick's nvmlInit
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(*samples[0].meta_value("cuda_version"), Value(c.text)) << c.nvml;
    // _cuda_version holds the value from the latest tick.
    EXPECT_EQ(gpu._cuda_version(), c.text) << c.nvml;
  }
  // A failed read resets the stored version to empty, rather than keeping the previous one.
  script("fail nvmlSystemGetCudaDriverVersion 999\ngpu\n");
  ASSERT_EQ(gpu.collect().size(), 1u);
  EXPECT_EQ(gpu._cuda_version(), "");
}

// ---------------------------------------------------------------- availability

TEST_F(GpuOnFakeNvml, NoGpusMeansNoSamplesNoLineAndAnotherInitNextTick) {
  // An empty script means zero GPUs.
  script("");
  GpuCollector gpu = collector();
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_THAT(gpu.collect(), IsEmpty());
    // Zero devices is not a failure. Every tick does a new init and count, and nothing else.
    EXPECT_THAT(take_calls(), ElementsAre("nvmlInit_v2", "nvmlDeviceGetCount_v2"));
  }
  EXPECT_THAT(take_log(), IsEmpty());
  // Zero GPUs never latches the collector off, so a GPU that appears later is sampled.
  EXPECT_FALSE(gpu.unavailable());
  script("gpu\n");
  EXPECT_EQ(gpu.collect().size(), 1u);
}

// The agent's tick runs the NVML calls on the worker pool. One that does not
// return costs that tick's samples with one WARNING; later ticks make no NVML
// call while it is out; when it returns, one INFO and samples again.
TEST_F(GpuOnFakeNvml, AStuckNvmlCallSkipsTicksWithOneWarningAndNoNewCall) {
  // The flag file controls the hang: the temperature call blocks while the file exists.
  const std::string flag = dir_.file("temperature-hangs");
  script("gpu uuid=GPU-a temp=40\nhang nvmlDeviceGetTemperature " + flag + "\n");
  // Two workers, so a stuck call does not take the whole pool.
  auto pool = std::make_shared<WorkerPool>(2);
  const std::string path = DORVANE_FAKE_NVML_PATH;
  // The trailing 0.2 is the time in seconds a tick waits for its NVML calls. It appears in the
  // WARNING text.
  GpuCollector gpu([path] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{path}); },
                   [] { return TICK_TIME; }, pool, 0.2);
  // Runs first: the collector must outlive the call its worker is in.
  struct Release {
    std::string flag;
    WorkerPool& pool;
    // Removes the flag so the stuck call returns, then waits for the pool to go idle. Since
    // release is declared after gpu, this runs before gpu is destroyed, so no worker is still
    // inside it.
    ~Release() {
      std::filesystem::remove(flag);
      testing::eventually([&] { return pool.busy() == 0; });
    }
  } release{flag, *pool};

  // The first tick runs while the flag is absent, so it succeeds.
  EXPECT_EQ(testing::run_task(gpu.collect_async()).size(), 1u);
  take_calls();
  // From here on, the temperature call blocks.
  dir_.write("temperature-hangs", "");
  // After 0.2 s the tick gives up and returns no samples, while the call stays out on its worker.
  EXPECT_THAT(testing::run_task(gpu.collect_async()), IsEmpty());
  const auto calls = take_calls();
  ASSERT_FALSE(calls.empty());
  // The stuck call is the last one recorded for that tick.
  EXPECT_EQ(calls.back(), "nvmlDeviceGetTemperature 0 0");
  for (int tick = 0; tick < 2; ++tick) {
    EXPECT_THAT(testing::run_task(gpu.collect_async()), IsEmpty());
    // While a call is still out, a tick makes no new NVML call at all. That keeps stuck calls from
    // piling up on the workers.
    EXPECT_THAT(take_calls(), IsEmpty()) << "a new NVML call while one is out";
  }
  // A single WARNING covers the tick that timed out and the two skipped ones.
  EXPECT_THAT(take_log(), ElementsAre("WARNING dorvane_agent.collectors.gpu: NVML calls did not return within 0.2s; "
                                      "GPU samples are skipped until they return"));

  // Releasing the hang lets the stuck call return. The wait for an idle pool makes sure it has.
  std::filesystem::remove(flag);
  ASSERT_TRUE(testing::eventually([&] { return pool->busy() == 0; }));
  const auto samples = testing::run_task(gpu.collect_async());
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].resource_key(), "GPU-a");
  const auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  // The INFO line gives how long the calls were out, which varies, so only its start and end are
  // checked.
  EXPECT_THAT(log[0], StartsWith("INFO dorvane_agent.collectors.gpu: NVML calls returned after "));
  EXPECT_THAT(log[0], ::testing::EndsWith("s; GPU samples resume"));
  EXPECT_FALSE(gpu.unavailable());
}

TEST_F(GpuOnFakeNvml, WhenEveryWorkerIsHeldTheGpuTickIsSkippedWithOneWarning) {
  script("gpu uuid=GPU-a\n");
  // A pool with one worker, held below, leaves no worker for the collector.
  auto pool = std::make_shared<WorkerPool>(1);
  testing::Gate gate;
  // A non-null result means the gate task was accepted. It blocks until the gate opens.
  ASSERT_NE(pool->try_submit<int>([gate] { gate.wait(); return 0; }), nullptr);
  // Waits until the task is actually running, so the worker is held before the first tick.
  ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));
  const std::string path = DORVANE_FAKE_NVML_PATH;
  GpuCollector gpu([path] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{path}); },
                   [] { return TICK_TIME; }, pool, 0.2);
  // Both ticks are skipped without any NVML call.
  for (int tick = 0; tick < 2; ++tick) EXPECT_THAT(testing::run_task(gpu.collect_async()), IsEmpty());
  EXPECT_THAT(take_calls(), IsEmpty());
  // Only the first skip logs a WARNING, and the second tick adds no line.
  EXPECT_THAT(take_log(), ElementsAre("WARNING dorvane_agent.collectors.gpu: gpu collect skipped: all 1 worker "
                                      "threads are held by calls that have not returned"));
  // Opening the gate frees the worker, and the next tick samples again.
  gate.open();
  ASSERT_TRUE(testing::eventually([&] { return pool->busy() == 0; }));
  EXPECT_EQ(testing::run_task(gpu.collect_async()).size(), 1u);
}

TEST_F(GpuOnFakeNvml, InitOrCountFailureLatchesOffWithOneInfoLine) {
  struct Case {
    const char* script;
    std::vector<std::string> calls;
    const char* reason;
  };
  // The test expects init code 9 to read as "Driver Not Loaded" and count code 4 as "Insufficient
  // Permissions". The third case has no GPU line at all, yet init still fails.
  const Case cases[] = {
      {"init 9\ngpu\n", {"nvmlInit_v2"}, "NVML unavailable: Driver Not Loaded"},
      {"gpu\nfail nvmlDeviceGetCount 4\n", {"nvmlInit_v2", "nvmlDeviceGetCount_v2"},
       "NVML unavailable: Insufficient Permissions"},
      {"init 999\n", {"nvmlInit_v2"}, "NVML unavailable: Unknown Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    GpuCollector gpu = collector();
    EXPECT_THAT(gpu.collect(), IsEmpty());
    // Nothing is called after the failing init or count.
    EXPECT_EQ(take_calls(), c.calls);
    // The latch logs one INFO line, not a WARNING.
    EXPECT_THAT(take_log(), ElementsAre(info_line(std::string("GPU collector inactive: ") + c.reason)));
    EXPECT_TRUE(gpu.unavailable());

    // Even once NVML would work, an inactive collector makes no call and no line.
    script(TWO_GPUS);
    // A working script no longer matters. The latched collector makes no call, writes no line, and
    // does not read the clock.
    for (int tick = 0; tick < 2; ++tick) EXPECT_THAT(gpu.collect(), IsEmpty());
    EXPECT_THAT(take_calls(), IsEmpty());
    EXPECT_THAT(take_log(), IsEmpty());
    EXPECT_EQ(clock_readings_, 0);
  }
}

// A binding that cannot be had (no library, a library without NVML, a loader
// that fails) is one info line naming why, then silence: the loader is not
// tried again and nothing more is called or logged.
TEST_F(GpuOnFakeNvml, BindingThatCannotBeLoadedLatchesOffWithOneInfoLineThenSilence) {
  // A path inside a directory that does not exist, so dlopen fails with "No such file or
  // directory".
  const std::string missing = dir_.file("nowhere/libnvidia-ml.so.1");
  // Builds a loader over one library path.
  const auto library = [](const std::string& path) -> GpuBackendLoader {
    return [path] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{path}); };
  };
  struct Case {
    const char* name;
    GpuBackendLoader load;
    std::string line;
  };
  // The cases are: dlopen fails, dlopen succeeds on a library without any init entry point, and
  // the loader itself throws.
  const Case cases[] = {
      {"missing library", library(missing),
       "GPU collector inactive: NVML unavailable: " + missing +
           ": cannot open shared object file: No such file or directory"},
      {"library without NVML entry points", library("libc.so.6"),
       "GPU collector inactive: NVML unavailable: libc.so.6: no entry point nvmlInit_v2 or nvmlInit"},
      {"loader that fails",
       []() -> std::unique_ptr<GpuBackend> { throw std::runtime_error("symbol table damaged"); },
       "GPU collector inactive: loading the NVML binding failed: symbol table damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int loads = 0;
    int clock_readings = 0;
    // Counts loads as well as clock reads, to show the loader is tried only once.
    GpuCollector gpu(
        [&] {
          ++loads;
          return c.load();
        },
        [&] {
          ++clock_readings;
          return TICK_TIME;
        },
        std::make_shared<WorkerPool>());
    EXPECT_THAT(gpu.collect(), IsEmpty());
    EXPECT_THAT(take_log(), ElementsAre(info_line(c.line)));
    EXPECT_TRUE(gpu.unavailable());
    for (int tick = 0; tick < 3; ++tick) EXPECT_THAT(gpu.collect(), IsEmpty());
    // The first failed load is final, so three more ticks never call the loader.
    EXPECT_EQ(loads, 1);
    EXPECT_THAT(take_log(), IsEmpty());
    EXPECT_THAT(take_calls(), IsEmpty());
    EXPECT_EQ(clock_readings, 0);
  }
}

// ---------------------------------------------------------------- the binding

TEST_F(GpuOnFakeNvml, BindingTriesTheNextNameWhenOneDoesNotOpen) {
  script("gpu uuid=GPU-next\n");
  // The first name does not open, so the binding goes on to the second.
  NvmlLibrary nvml({dir_.file("absent.so"), DORVANE_FAKE_NVML_PATH});
  nvml.init();
  EXPECT_EQ(nvml.device_get_count(), 1u);
  EXPECT_EQ(nvml.device_get_uuid(nvml.device_get_handle_by_index(0)), "GPU-next");
}

TEST_F(GpuOnFakeNvml, BindingReportsTheFirstNameWhenNoneOpens) {
  // Neither name opens. The error must report the first name and the not-found code.
  NvmlLibrary nvml({dir_.file("first.so"), dir_.file("second.so")});
  try {
    nvml.init();
    FAIL() << "init succeeded without a library";
  } catch (const NvmlError& e) {
    EXPECT_EQ(e.code(), NVML_ERROR_LIBRARY_NOT_FOUND);
    EXPECT_THAT(e.what(), StartsWith(dir_.file("first.so") + ": cannot open shared object file"));
  }
}

// Before init, the binding fails its calls itself. The fake records nothing.
TEST_F(GpuOnFakeNvml, BindingCallsBeforeInitFailWithoutTouchingTheLibrary) {
  NvmlLibrary nvml({DORVANE_FAKE_NVML_PATH});
  EXPECT_THROW(nvml.device_get_count(), NvmlError);
  EXPECT_THROW(nvml.system_get_driver_version(), NvmlError);
  EXPECT_THAT(take_calls(), IsEmpty());
}

TEST_F(GpuOnFakeNvml, BindingFallsBackToUnversionedEntryPointsOfAnOldLibrary) {
  // The old library is a separate file with its own call record. Its calls are read through this
  // object, not through fake_.
  FakeLibrary legacy(DORVANE_FAKE_NVML_LEGACY_PATH);
  script("cuda 12040\ngpu uuid=GPU-old pcie_gen=3 pcie_width=8\n");
  // A collector over the old library, whose init and count exist only without their version
  // suffixes.
  GpuCollector gpu = collector(DORVANE_FAKE_NVML_LEGACY_PATH);
  const std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 1u);
  // The old library lacks the CUDA version and PCIe queries: optional readings.
  EXPECT_EQ(*samples[0].meta_value("cuda_version"), Value(""));
  EXPECT_TRUE(samples[0].meta_value("pcie_gen")->is_null());
  EXPECT_TRUE(samples[0].meta_value("pcie_width")->is_null());
  // The unversioned entry points were called.
  EXPECT_THAT(legacy.take_calls(), ::testing::IsSupersetOf({"nvmlInit", "nvmlDeviceGetCount",
                                                            "nvmlDeviceGetHandleByIndex 0"}));
  EXPECT_THAT(take_log(), IsEmpty());

  // An entry point missing from the library fails with FUNCTION_NOT_FOUND and that code's message,
  // rather than crashing on a null pointer.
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

// ---------------------------------------------------------------- health readings

// The kind each health key must have on the wire, checked on GPUs whose
// readings are all distinct from their neighbours' bits and units.
TEST_F(GpuOnFakeNvml, HealthKeysHaveTheirKindsAndUnits) {
  enum class Kind { Int, Real, Bool };
  struct Case {
    const char* key;
    Kind kind;
  };
  const Case cases[] = {
      {"xid_errors", Kind::Int},           {"ecc_uncorrected_volatile", Kind::Int},
      {"ecc_uncorrected_aggregate", Kind::Int}, {"remapped_rows_correctable", Kind::Int},
      {"remapped_rows_uncorrectable", Kind::Int}, {"row_remap_pending", Kind::Bool},
      {"row_remap_failed", Kind::Bool},    {"clock_event_reasons", Kind::Int},
      {"throttle_hw_slowdown", Kind::Bool}, {"throttle_hw_thermal", Kind::Bool},
      {"throttle_hw_power_brake", Kind::Bool}, {"throttle_sw_power_cap", Kind::Bool},
      {"throttle_sw_thermal", Kind::Bool}, {"pcie_link_gen", Kind::Int},
      {"pcie_link_width", Kind::Int},      {"pcie_replay_errors", Kind::Int},
      {"energy_mj", Kind::Int},            {"clock_sm_mhz", Kind::Int},
      {"power_limit_enforced_w", Kind::Real}, {"memory_copy_util_pct", Kind::Int},
  };
  // TWO_GPUS chooses values whose kinds are unambiguous: flags are 0 or 1, and milliwatt readings
  // are not whole watts.
  script(TWO_GPUS);
  GpuCollector gpu = collector();
  const std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const MetricValue* value = samples[0].metric(c.key);
    ASSERT_NE(value, nullptr);
    // Exactly one of the three kinds must hold for each key.
    EXPECT_EQ(value->is_int(), c.kind == Kind::Int);
    EXPECT_EQ(value->is_real(), c.kind == Kind::Real);
    EXPECT_EQ(value->is_bool(), c.kind == Kind::Bool);
    // The JSON form keeps the kind: true/false, not 1/0.
    const Value json = value->to_value();
    EXPECT_EQ(json.is_bool(), c.kind == Kind::Bool);
  }
  // Enforced limit in watts from milliwatts, like today's power readings.
  EXPECT_EQ(*samples[0].metric("power_limit_enforced_w"), MetricValue(350.0));
}

TEST_F(GpuOnFakeNvml, ThrottleFlagsComeFromTheirOwnBitOfTheMask) {
  struct Case {
    unsigned long long mask;
    std::vector<std::string> set;  // the throttle keys that are true
  };
  // Each mask sets one bit, or none, or all eight. The 0x1 case shows a bit with no throttle key
  // of its own sets none of them.
  const Case cases[] = {
      {0x0, {}},
      {0x1, {}},  // idle is no throttle
      {0x4, {"throttle_sw_power_cap"}},
      {0x8, {"throttle_hw_slowdown"}},
      {0x20, {"throttle_sw_thermal"}},
      {0x40, {"throttle_hw_thermal"}},
      {0x80, {"throttle_hw_power_brake"}},
      {0xFF, {"throttle_hw_slowdown", "throttle_hw_thermal", "throttle_hw_power_brake", "throttle_sw_power_cap",
              "throttle_sw_thermal"}},
  };
  const char* throttle_keys[] = {"throttle_hw_slowdown", "throttle_hw_thermal", "throttle_hw_power_brake",
                                 "throttle_sw_power_cap", "throttle_sw_thermal"};
  // One collector for every mask, to show the flags are worked out fresh at each tick.
  GpuCollector gpu = collector();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    script("gpu clock_reasons=" + std::to_string(c.mask) + "\n");
    const Sample sample = gpu.collect().at(0);
    // The whole mask is reported unchanged as an integer.
    EXPECT_EQ(*sample.metric("clock_event_reasons"), MetricValue(static_cast<std::int64_t>(c.mask)));
    for (const char* key : throttle_keys) {
      const bool expected = std::count(c.set.begin(), c.set.end(), key) > 0;
      EXPECT_EQ(*sample.metric(key), MetricValue(expected)) << key;
    }
  }
}

// Each health reading has its own call: one that is not supported (or fails
// otherwise) is null for its keys only, with no log line and the sample kept.
TEST_F(GpuOnFakeNvml, UnsupportedHealthReadingGivesNullForItsKeysOnly) {
  struct Case {
    const char* function;
    nvmlReturn_t code;
    std::vector<std::string> null_keys;
    // Some failures make a reading appear that is null on a healthy GPU, such as retired pages
    // when rows cannot be remapped.
    const char* read_instead = "";  // a key null on a healthy GPU that this failure makes read
  };
  const Case cases[] = {
      {"nvmlDeviceRegisterEvents", NVML_ERROR_NOT_SUPPORTED, {"xid_errors"}},
      {"nvmlDeviceGetRemappedRows", NVML_ERROR_NOT_SUPPORTED,
       {"remapped_rows_correctable", "remapped_rows_uncorrectable", "row_remap_pending", "row_remap_failed"},
       "retired_pages_pending"},
      {"nvmlDeviceGetCurrentClocksEventReasons", NVML_ERROR_NOT_SUPPORTED,
       {"clock_event_reasons", "throttle_hw_slowdown", "throttle_hw_thermal", "throttle_hw_power_brake",
        "throttle_sw_power_cap", "throttle_sw_thermal"}},
      {"nvmlDeviceGetCurrPcieLinkGeneration", NVML_ERROR_NOT_SUPPORTED, {"pcie_link_gen"}},
      {"nvmlDeviceGetCurrPcieLinkWidth", NVML_ERROR_NO_PERMISSION, {"pcie_link_width"}},
      {"nvmlDeviceGetPcieReplayCounter", NVML_ERROR_NOT_SUPPORTED, {"pcie_replay_errors"}},
      {"nvmlDeviceGetTotalEnergyConsumption", NVML_ERROR_NOT_SUPPORTED, {"energy_mj"}},
      {"nvmlDeviceGetEnforcedPowerLimit", NVML_ERROR_NOT_SUPPORTED, {"power_limit_enforced_w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The code is given explicitly, and GPU 0 is targeted. One case uses NO_PERMISSION, to show
    // that not only Not Supported is treated as optional.
    script(TWO_GPUS + "fail " + c.function + " " + std::to_string(c.code) + " 0\n");
    GpuCollector gpu = collector();
    const std::vector<Sample> samples = gpu.collect();
    // Both GPUs remain, because health failures never drop a sample.
    ASSERT_EQ(resource_keys(samples), (std::vector<std::string>{"GPU-0a1b", "GPU-2c3d"}));
    EXPECT_EQ(metric_keys(samples[0]), METRIC_KEYS);
    for (const auto& [key, value] : samples[0].metrics()) {
      // A key is null if the failing call feeds it, or if it is null when healthy, except for the
      // key this failure makes readable.
      const bool expected_null = std::count(c.null_keys.begin(), c.null_keys.end(), key) > 0 ||
                                 (std::count(NULL_WHEN_HEALTHY.begin(), NULL_WHEN_HEALTHY.end(), key) > 0 &&
                                  key != c.read_instead);
      EXPECT_EQ(value.is_null(), expected_null) << key;
    }
    // The other GPU is untouched.
    for (const std::string& key : c.null_keys) EXPECT_FALSE(samples[1].metric(key)->is_null()) << key;
    EXPECT_THAT(take_log(), IsEmpty());
  }
}

TEST_F(GpuOnFakeNvml, RetiredPagesAreReadOnlyWhereRowsAreNotRemapped) {
  GpuCollector gpu = collector();
  // Rows remap on this GPU, so retired pages are never asked for, even when the fake has pages
  // pending.
  script("gpu retired_pending=1\n");
  EXPECT_TRUE(gpu.collect().at(0).metric("retired_pages_pending")->is_null());
  EXPECT_THAT(take_calls(), ::testing::Not(::testing::Contains("nvmlDeviceGetRetiredPagesPendingStatus 0")));

  struct Case {
    const char* script;
    MetricValue pending;
  };
  // Remapped rows fails, so retired pages are read: default false, 1 gives true, and a failure of
  // that read too gives null.
  const Case cases[] = {
      {"gpu\nfail nvmlDeviceGetRemappedRows 3\n", MetricValue(false)},
      {"gpu retired_pending=1\nfail nvmlDeviceGetRemappedRows 3\n", MetricValue(true)},
      {"gpu retired_pending=1\nfail nvmlDeviceGetRemappedRows 3\nfail nvmlDeviceGetRetiredPagesPendingStatus 3\n",
       MetricValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    const Sample sample = gpu.collect().at(0);
    EXPECT_EQ(*sample.metric("retired_pages_pending"), c.pending);
    // Remap keys stay null whenever remapped rows fails.
    EXPECT_TRUE(sample.metric("row_remap_pending")->is_null());
  }
}

TEST_F(GpuOnFakeNvml, XidQueuedBetweenTicksIsCountedOnceAndLoggedOnce) {
  const std::string gpus = "gpu uuid=GPU-a\ngpu uuid=GPU-b\n";
  // An XID from before the agent registered is not the agent's to count.
  script(gpus + "xid 0 31\n");
  GpuCollector gpu = collector();
  std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 2u);
  // The first tick counts nothing, since the events queued before registration are not read.
  EXPECT_EQ(*samples[0].metric("xid_errors"), MetricValue(0));
  EXPECT_TRUE(samples[0].metric("last_xid")->is_null());
  EXPECT_THAT(take_log(), IsEmpty());

  // Only 79 is new. Every tick the script still lists 31, which must not be counted.
  script(gpus + "xid 0 31\nxid 0 79\n");
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    samples = gpu.collect();
    ASSERT_EQ(samples.size(), 2u);
    // xid_errors counts since registration and stays at 1 over the following ticks. last_xid holds
    // the latest code.
    EXPECT_EQ(*samples[0].metric("xid_errors"), MetricValue(1));
    EXPECT_EQ(*samples[0].metric("last_xid"), MetricValue(79));
    EXPECT_EQ(*samples[1].metric("xid_errors"), MetricValue(0)) << "an XID of GPU 0 counted on GPU 1";
    EXPECT_TRUE(samples[1].metric("last_xid")->is_null());
    if (tick == 0) {
      // Only the tick that drains a new XID logs it, as a WARNING with index and UUID.
      EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 ('GPU-a') reported XID 79")));
    } else {
      EXPECT_THAT(take_log(), IsEmpty());
    }
  }

  // Two at once on GPU 1: both counted and logged, the later one is last.
  script(gpus + "xid 0 31\nxid 0 79\nxid 1 48\nxid 1 63\n");
  samples = gpu.collect();
  // Both are counted, and the later one, 63, is last_xid.
  EXPECT_EQ(*samples[1].metric("xid_errors"), MetricValue(2));
  EXPECT_EQ(*samples[1].metric("last_xid"), MetricValue(63));
  // GPU 0's count carries over from earlier ticks.
  EXPECT_EQ(*samples[0].metric("xid_errors"), MetricValue(1));
  EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 1 ('GPU-b') reported XID 48"),
                                      warning_line("gpu 1 ('GPU-b') reported XID 63")));
}

TEST_F(GpuOnFakeNvml, GpuWithoutEventsIsRegisteredOnceAndKeepsXidKeysNull) {
  // Registration fails on GPU 0, while an XID for it is still queued.
  script("gpu uuid=GPU-a\nxid 0 79\nfail nvmlDeviceRegisterEvents 3\n");
  GpuCollector gpu = collector();
  for (int tick = 0; tick < 3; ++tick) {
    const Sample sample = gpu.collect().at(0);
    EXPECT_TRUE(sample.metric("xid_errors")->is_null());
    EXPECT_TRUE(sample.metric("last_xid")->is_null());
  }
  const std::vector<std::string> calls = take_calls();
  // Registration is tried once per collector, not once per tick, and the set is never drained.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlDeviceRegisterEvents 0 8"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetWait_v2 0"), 0);
  // The set that could not be registered is given back at once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetFree"), 1);
  // A GPU without events logs nothing, and its XID keys stay null.
  EXPECT_THAT(take_log(), IsEmpty());
}

TEST_F(GpuOnFakeNvml, EventSetsAreFreedWithTheCollector) {
  script("gpu uuid=GPU-a\ngpu uuid=GPU-b\n");
  {
    // The inner scope destroys the collector before the final check.
    GpuCollector gpu = collector();
    EXPECT_EQ(gpu.collect().size(), 2u);
    gpu.collect();
    const std::vector<std::string> calls = take_calls();
    // One event set per GPU, created at the first tick only.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetCreate"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetFree"), 0);
  }
  // Destroying the collector frees each set once. Those are the only calls made on destruction.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"nvmlEventSetFree", "nvmlEventSetFree"}));
}

TEST_F(GpuOnFakeNvml, MigModeIsShownWithItsPendingChange) {
  struct Case {
    const char* gpu;
    const char* text;  // nullptr: no mig_mode member
  };
  // The mode is shown alone when the pending value matches it, and with "(pending …)" when they
  // differ.
  const Case cases[] = {
      {"gpu mig=0 mig_pending=0\n", "disabled"},
      {"gpu mig=1 mig_pending=1\n", "enabled"},
      {"gpu mig=1 mig_pending=0\n", "enabled (pending disabled)"},
      {"gpu mig=0 mig_pending=1\n", "disabled (pending enabled)"},
      {"gpu\nfail nvmlDeviceGetMigMode 3\n", nullptr},
  };
  // One collector over every case, to show mig_mode is read fresh at each tick.
  GpuCollector gpu = collector();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpu);
    script(c.gpu);
    const Sample sample = gpu.collect().at(0);
    if (c.text == nullptr) {
      // A failed MIG query leaves out the mig_mode key entirely, rather than giving it null.
      EXPECT_EQ(meta_keys(sample), BASIC_META_KEYS);
    } else {
      EXPECT_EQ(meta_keys(sample), META_KEYS);
      EXPECT_EQ(*sample.meta_value("mig_mode"), Value(c.text));
    }
  }
}

// In MIG mode NVML answers some required readings with "Not Supported": the
// GPU is still reported, with null for those keys; name and UUID stay required.
TEST_F(GpuOnFakeNvml, NotSupportedRequiredReadingGivesNullInsteadOfDroppingTheGpu) {
  struct Case {
    const char* function;
    std::vector<std::string> null_metrics;
    bool driver_version_null;
  };
  const Case cases[] = {
      {"nvmlDeviceGetUtilizationRates", {"utilization_pct", "memory_copy_util_pct"}, false},
      {"nvmlDeviceGetMemoryInfo", {"memory_used_bytes", "memory_free_bytes", "memory_total_bytes"}, false},
      {"nvmlDeviceGetTemperature", {"temperature_c"}, false},
      {"nvmlDeviceGetPowerUsage", {"power_draw_w"}, false},
      {"nvmlDeviceGetPowerManagementLimit", {"power_limit_w"}, false},
      {"nvmlSystemGetDriverVersion", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Code 3 with no GPU index hits every GPU. No WARNING is expected, and both GPUs are kept.
    script(TWO_GPUS + "fail " + c.function + " 3\n");
    GpuCollector gpu = collector();
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_THAT(take_log(), IsEmpty());
    const Sample& sample = samples[0];
    EXPECT_EQ(metric_keys(sample), METRIC_KEYS);
    for (const auto& [key, value] : sample.metrics()) {
      const bool expected_null = std::count(c.null_metrics.begin(), c.null_metrics.end(), key) > 0 ||
                                 std::count(NULL_WHEN_HEALTHY.begin(), NULL_WHEN_HEALTHY.end(), key) > 0;
      EXPECT_EQ(value.is_null(), expected_null) << key;
    }
    // The driver version becomes null with this code, whereas the code in
    // FailedDriverVersionDropsEveryGpuOfThatTick dropped every GPU.
    EXPECT_EQ(sample.meta_value("driver_version")->is_null(), c.driver_version_null);
  }

  // Identity is not mended: without a name or UUID the GPU is still dropped.
  for (const char* identity : {"nvmlDeviceGetUUID", "nvmlDeviceGetName"}) {
    SCOPED_TRACE(identity);
    // The trailing 0 limits the identity failure to GPU 0. Only that GPU is dropped, with a
    // WARNING.
    script(TWO_GPUS + "fail " + std::string(identity) + " 3 0\n");
    GpuCollector gpu = collector();
    EXPECT_EQ(resource_keys(gpu.collect()), std::vector<std::string>{"GPU-2c3d"});
    EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 sample failed: Not Supported")));
  }
}

TEST_F(GpuOnFakeNvml, LostGpuGivesOneErrorPerEpisodeAndAGpuLostSample) {
  // The episode's single ERROR line, naming the index and the UUID last seen.
  const std::string error = std::string("ERROR ") + LOGGER +
                            ": gpu 0 ('GPU-0a1b') is lost: it fell off the bus or its driver died";
  GpuCollector gpu = collector();
  script(TWO_GPUS);
  // This healthy tick records GPU 0's name and UUID. A later lost sample reuses them.
  ASSERT_EQ(gpu.collect().size(), 2u);

  // Lost from the handle on: the identity is the one last seen.
  script(TWO_GPUS + "lost 0\n");
  // Three ticks of the same episode.
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(resource_keys(samples), (std::vector<std::string>{"GPU-0a1b", "GPU-2c3d"}));
    // A lost GPU's sample holds only gpu_lost, set to true.
    EXPECT_EQ(samples[0].metrics(), (MetricMap{{"gpu_lost", MetricValue(true)}}));
    EXPECT_EQ(samples[0].to_dict().find("meta")->as_map(),
              (Map{{"name", "NVIDIA A100-SXM4-80GB"}, {"uuid", "GPU-0a1b"}, {"index", 0}}));
    EXPECT_EQ(samples[0].collected_at(), TICK_TIME);
    // GPU 1 still gives its full sample.
    EXPECT_EQ(metric_keys(samples[1]), METRIC_KEYS);
    if (tick == 0) {
      EXPECT_THAT(take_log(), ElementsAre(error));
    } else {
      EXPECT_THAT(take_log(), IsEmpty()) << "a second line in one episode";
    }
  }

  // Back: a full sample; lost again: a new episode, a new line.
  script(TWO_GPUS);
  // A full sample ends the episode.
  EXPECT_EQ(metric_keys(gpu.collect().at(0)), METRIC_KEYS);
  // The test expects code 15 on a reading of GPU 0 to count as lost too. It starts a new episode
  // with a new ERROR line.
  script(TWO_GPUS + "fail nvmlDeviceGetUtilizationRates 15 0\n");
  EXPECT_EQ(*gpu.collect().at(0).metric("gpu_lost"), MetricValue(true));
  EXPECT_THAT(take_log(), ElementsAre(error));
  // Lost GPUs never latch the collector off.
  EXPECT_FALSE(gpu.unavailable());
}

TEST_F(GpuOnFakeNvml, GpuLostBeforeItWasEverSeenIsKeyedByIndex) {
  // GPU 1 is lost at the first tick, before any name or UUID was read for it.
  script("gpu uuid=GPU-a\ngpu uuid=GPU-b\nlost 1\n");
  GpuCollector gpu = collector();
  const std::vector<Sample> samples = gpu.collect();
  // With no identity seen, the lost GPU is keyed by index.
  EXPECT_EQ(resource_keys(samples), (std::vector<std::string>{"GPU-a", "gpu:1"}));
  // Name and UUID come through as empty strings.
  EXPECT_EQ(samples[1].to_dict().find("meta")->as_map(), (Map{{"name", ""}, {"uuid", ""}, {"index", 1}}));
  EXPECT_THAT(take_log(), ElementsAre(std::string("ERROR ") + LOGGER +
                                      ": gpu 1 ('') is lost: it fell off the bus or its driver died"));
}

TEST_F(GpuOnFakeNvml, OldLibraryGivesTodaysKeysAndNullHealthReadings) {
  FakeLibrary legacy(DORVANE_FAKE_NVML_LEGACY_PATH);
  // The queued XID cannot be counted, since the old library has no event entry points.
  script(TWO_GPUS + "xid 0 79\n");
  GpuCollector gpu = collector(DORVANE_FAKE_NVML_LEGACY_PATH);
  const std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 2u);
  const Sample& sample = samples[0];
  EXPECT_EQ(metric_keys(sample), METRIC_KEYS);
  // The metric keys stay the same, so null values fill in for the readings that are missing. Meta
  // leaves out mig_mode instead.
  EXPECT_EQ(meta_keys(sample), BASIC_META_KEYS) << "no MIG mode without its query";
  // Today's keys keep their values.
  EXPECT_EQ(*sample.metric("utilization_pct"), MetricValue(37));
  EXPECT_EQ(*sample.metric("power_limit_w"), MetricValue(400.0));
  EXPECT_EQ(*sample.metric("ecc_errors_total"), MetricValue(3));
  // Readings served by entry points the old library has are still read.
  const std::vector<std::string> still_read = {"ecc_uncorrected_volatile", "ecc_uncorrected_aggregate",
                                               "clock_sm_mhz", "memory_copy_util_pct"};
  // Health keys are null except the ones served by calls the old library has.
  for (const std::string& key : HEALTH_METRIC_KEYS) {
    const bool read = std::count(still_read.begin(), still_read.end(), key) > 0;
    EXPECT_EQ(sample.metric(key)->is_null(), !read) << key;
  }
  EXPECT_THAT(take_log(), IsEmpty());

  NvmlLibrary nvml({DORVANE_FAKE_NVML_LEGACY_PATH});
  nvml.init();
  // The binding reports which optional entry points it could not resolve.
  EXPECT_THAT(nvml.missing_optional_entry_points(),
              ::testing::IsSupersetOf({"nvmlEventSetCreate", "nvmlDeviceRegisterEvents", "nvmlEventSetWait_v2",
                                       "nvmlDeviceGetRemappedRows", "nvmlDeviceGetRetiredPagesPendingStatus",
                                       "nvmlDeviceGetCurrentClocksEventReasons",
                                       "nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetCurrPcieLinkWidth",
                                       "nvmlDeviceGetPcieReplayCounter", "nvmlDeviceGetTotalEnergyConsumption",
                                       "nvmlDeviceGetEnforcedPowerLimit", "nvmlDeviceGetMigMode"}));
  try {
    // A handle from the old library, used on a query the library lacks.
    nvml.device_get_mig_mode(nvml.device_get_handle_by_index(0));
    FAIL() << "an entry point the library lacks answered";
  } catch (const NvmlError& e) {
    EXPECT_EQ(e.code(), NVML_ERROR_FUNCTION_NOT_FOUND);
  }
}

TEST_F(GpuOnFakeNvml, ClockEventReasonsFallBackToTheirOlderName) {
  // A library that has the clock reason query only under its older name.
  FakeLibrary older(DORVANE_FAKE_NVML_THROTTLE_NAME_PATH);
  script("gpu clock_reasons=4\n");
  GpuCollector gpu = collector(DORVANE_FAKE_NVML_THROTTLE_NAME_PATH);
  const Sample sample = gpu.collect().at(0);
  // The value is read through the older name. Mask 4 sets throttle_sw_power_cap.
  EXPECT_EQ(*sample.metric("clock_event_reasons"), MetricValue(4));
  EXPECT_EQ(*sample.metric("throttle_sw_power_cap"), MetricValue(true));
  EXPECT_THAT(older.take_calls(), ::testing::Contains("nvmlDeviceGetCurrentClocksThrottleReasons 0"));

  // The full fake resolves every optional entry point. The legacy checks above rely on it as the
  // baseline.
  NvmlLibrary full({DORVANE_FAKE_NVML_PATH});
  full.init();
  EXPECT_THAT(full.missing_optional_entry_points(), IsEmpty());
}

// ---------------------------------------------------------------- enabled_collectors

TEST(GpuEnabledCollectors, GpuIsBuiltLastAndOnlyWhenSwitchedOn) {
  // Collector names, in the order enabled_collectors builds them, for a given set of switches.
  const auto names = [](Collectors flags) {
    Config config;
    config.collectors = flags;
    std::vector<std::string> out;
    for (const auto& collector : enabled_collectors(config, production_collaborators())) out.push_back(collector->name());
    return out;
  };
  // A default Collectors switches all six on, with gpu built last.
  EXPECT_EQ(names(Collectors{}), (std::vector<std::string>{"cpu", "memory", "os", "disk", "network", "gpu"}));
  EXPECT_EQ(names(Collectors{.gpu = true, .cpu = true, .memory = false, .network = false, .disk = false,
                             .os = false}),
            (std::vector<std::string>{"cpu", "gpu"}));
  // With gpu off, no GPU collector is built at all.
  EXPECT_EQ(names(Collectors{.gpu = false, .cpu = true, .memory = false, .network = false, .disk = false,
                             .os = false}),
            std::vector<std::string>{"cpu"});
}

// What show-inventory does with only the gpu collector on: the production
// binding, by its default library name, finds the fake (already loaded under
// the soname libnvidia-ml.so.1) and lists each GPU by name and resource key.
TEST_F(GpuOnFakeNvml, InventoryWithOnlyGpuOnUsesTheDefaultLibraryName) {
  // The production wiring is used, without a test loader. It finds the fake through the soname
  // already loaded by the fixture.
  script(TWO_GPUS);
  Config config;
  config.collectors = Collectors{.gpu = true, .cpu = false, .memory = false, .network = false, .disk = false,
                                 .os = false};
  std::vector<Sample> samples;
  for (const auto& collector : enabled_collectors(config, production_collaborators())) {
    for (Sample& sample : collector->collect()) samples.push_back(std::move(sample));
  }
  std::vector<std::string> lines;
  for (const Sample& sample : samples) {
    EXPECT_EQ(sample.collector(), "gpu");
    // Each line is built the way the inventory lists a GPU: name, then resource key in brackets.
    lines.push_back("  - " + sample.meta_value("name")->as_str() + " [" + sample.resource_key() + "]");
  }
  EXPECT_THAT(lines, ElementsAre("  - NVIDIA A100-SXM4-80GB [GPU-0a1b]", "  - NVIDIA A100-SXM4-80GB [GPU-2c3d]"));
  EXPECT_THAT(take_calls(), ::testing::Contains("nvmlInit_v2"));
  EXPECT_THAT(take_log(), IsEmpty());
}

// ---------------------------------------------------------------- the whole agent

// `dorvane-agent run` with only the gpu collector on finds the fake as
// libnvidia-ml.so.1 through LD_LIBRARY_PATH, as it would find the real one,
// and its samples reach the development backend in metrics frames.
TEST(GpuEndToEnd, AgentRunSendsGpuSamplesInMetricsFrames) {
  testing::TempDir dir;
  // The script file the agent's fake will read, passed to it through the environment.
  const std::string script = dir.write("script", TWO_GPUS);
  constexpr const char* KEY = "e2e-key-7";

  boost::asio::io_context io;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Value> gpu_samples;
  devbackend::BackendOptions options;
  // Port 0 lets the backend pick a free port, which backend.port() reports later.
  options.port = 0;
  options.api_key = KEY;
  // Keeps the samples of metrics frames only. Other frame types are ignored.
  options.on_frame = [&](const Value& frame) {
    if (frame.find("type")->as_str() != "metrics") return;
    const std::lock_guard lock(mutex);
    for (const Value& sample : frame.find("samples")->as_list()) gpu_samples.push_back(sample);
    // Wakes the waiting test thread, which checks the count again under the lock.
    arrived.notify_all();
  };
  devbackend::Backend backend(io, options);
  backend.start();
  // The backend runs its io_context on its own thread, while the test thread waits.
  std::thread server([&] { io.run(); });

  // Only gpu is switched on, with a 0.2 s interval and a buffer file inside the temp directory.
  const std::string config = dir.write(
      "agent.yaml", "agent:\n  id: gpu-e2e\nauthentication:\n  api_key: " + std::string(KEY) +
                        "\nserver:\n  url: ws://127.0.0.1:" + std::to_string(backend.port()) +
                        "/ws/agent\nintervals:\n  gpu: 0.2\ncollectors: {gpu: true, cpu: false, memory: false, "
                        "network: false, disk: false, os: false}\nbuffer:\n  path: " + dir.file("buffer.sqlite") + "\n");
  const std::string agent_log = dir.file("agent.log");
  std::vector<std::string> argv_text = {DORVANE_AGENT_BINARY, "run", "--config", config};
  // A minimal environment. LD_LIBRARY_PATH points at the fake's directory, so the agent finds it
  // under the default soname.
  std::vector<std::string> env_text = {
      "LD_LIBRARY_PATH=" + std::filesystem::path(DORVANE_FAKE_NVML_PATH).parent_path().string(),
      "DORVANE_FAKE_NVML_SCRIPT=" + script, "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  // argv and envp must end with a null pointer for execve.
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t agent = ::fork();
  if (agent == 0) {
    // In the child, stdout and stderr go to the log file, which is shown on failure. If execve
    // fails, the child exits with 127.
    const int out = ::open(agent_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(agent, 0);

  {
    std::unique_lock lock(mutex);
    // Waits up to 20 s for at least two samples, one per GPU at best. The checks below report a
    // shortfall.
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return gpu_samples.size() >= 2; });
  }
  ::kill(agent, SIGTERM);
  int status = -1;
  ::waitpid(agent, &status, 0);
  // backend.stop is posted to run on the io thread. Then the loop stops and the thread is joined.
  boost::asio::post(io, [&] { backend.stop(); });
  io.stop();
  server.join();

  const std::string log = testing::read_file(agent_log);
  // SIGTERM must lead to a clean exit with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  // No line from the GPU logger at all: no failure, latch or XID during the run.
  EXPECT_EQ(log.find("dorvane_agent.collectors.gpu"), std::string::npos) << log;
  const std::lock_guard lock(mutex);
  ASSERT_GE(gpu_samples.size(), 2u) << log;
  const auto keys_of = [](const Value& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.as_map()) keys.push_back(key.as_str());
    return keys;
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const Value& sample = gpu_samples[i];
    EXPECT_EQ(*sample.find("collector"), Value("gpu"));
    // Samples keep the fake's GPU order.
    EXPECT_EQ(*sample.find("resource_key"), Value(i == 0 ? "GPU-0a1b" : "GPU-2c3d"));
    EXPECT_EQ(keys_of(*sample.find("metrics")), METRIC_KEYS);
    EXPECT_EQ(keys_of(*sample.find("meta")), META_KEYS);
  }
  const Value& first = gpu_samples[0];
  // Watts survive the JSON frame as a real value.
  EXPECT_EQ(*first.find("metrics")->find("power_draw_w"), Value(312.456));
  EXPECT_TRUE(first.find("metrics")->find("power_limit_w")->is_real());
  EXPECT_EQ(*first.find("meta")->find("cuda_version"), Value("12.4"));
  EXPECT_EQ(*first.find("meta")->find("name"), Value("NVIDIA A100-SXM4-80GB"));
}

// ---------------------------------------------------------------- NVIDIA's own library (opt-in)

// Run by scripts/test-real-nvml, which fetches Debian's libnvidia-ml1 into the
// build tree and names its libnvidia-ml.so.1 in DORVANE_REAL_NVML_LIBRARY.
// The fake library is built from our own declarations; only the vendor's
// library shows that every entry point we resolve exists under that name.
TEST(RealNvml, BindingResolvesEveryEntryPointAndReportsNoDriverOnce) {
  const char* path = std::getenv("DORVANE_REAL_NVML_LIBRARY");
  // Skipped unless the variable names NVIDIA's library.
  if (path == nullptr) GTEST_SKIP() << "opt-in: scripts/test-real-nvml fetches NVIDIA's library and runs this test";

  NvmlLibrary nvml({path});
  bool driver_loaded = true;
  try {
    // Without a driver, init fails. Any other code than these two means no driver, not a broken
    // binding.
    nvml.init();
  } catch (const NvmlError& e) {
    // A missing required entry point or a library that does not load would
    // fail here too, with these codes.
    ASSERT_NE(e.code(), NVML_ERROR_FUNCTION_NOT_FOUND) << e.what();
    ASSERT_NE(e.code(), NVML_ERROR_LIBRARY_NOT_FOUND) << e.what();
    driver_loaded = false;
  }
  // Every optional entry point exists in the vendor's library under the name it is resolved by.
  EXPECT_THAT(nvml.missing_optional_entry_points(), IsEmpty());
  // The message must come from the vendor's error string function.
  EXPECT_EQ(nvml.error_string(NVML_ERROR_GPU_IS_LOST), "GPU is lost") << "not the vendor's nvmlErrorString";
  // The no-driver check below can only run on a machine without a driver.
  if (driver_loaded) GTEST_SKIP() << "an NVIDIA driver is loaded here: the no-driver case cannot be shown";

  std::ostringstream log;
  configure_logging(DEBUG, &log);
  const std::string library = path;
  // Three ticks over the real library without a driver.
  GpuCollector gpu([library] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{library}); },
                   [] { return TICK_TIME; }, std::make_shared<WorkerPool>());
  for (int tick = 0; tick < 3; ++tick) EXPECT_THAT(gpu.collect(), IsEmpty());
  configure_logging(INFO, nullptr);
  std::vector<std::string> lines;
  // The same time stamp stripping as take_log, on a local stream.
  for (const std::string& line : split_lines(log.str())) {
    const auto after_date = line.find(' ');
    lines.push_back(line.substr(line.find(' ', after_date + 1) + 1));
  }
  // The whole run logs exactly one line: the INFO line of the latch.
  EXPECT_THAT(lines, ElementsAre(StartsWith(info_line("GPU collector inactive: NVML unavailable: "))));
  EXPECT_TRUE(gpu.unavailable());
}

}  // namespace
}  // namespace dorvane
