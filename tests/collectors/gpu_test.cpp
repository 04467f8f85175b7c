// The GPU collector, driven through the fake libnvidia-ml
// (support/fake_nvml_fixture.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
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

#include "collectors/gpu.h"
#include "collectors/kinds.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/worker_pool.h"
#include "platform/nvml.h"
#include "fake_nvml_fixture.h"
#include "test_support.h"
#include "utf8_cases.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---------------------------------------------------------------- helpers

TEST(GpuCollectorHelpers, MilliwattsBecomeRealWatts) {
  // Each case pairs a reading in milliwatts with the watts it must become. The last case, with
  // both sides null, checks that a missing reading stays null instead of turning into 0.0.
  struct Case {
    MetricValue milliwatts;
    MetricValue watts;
  };
  const Case cases[] = {
      {MetricValue(500), MetricValue(0.5)},        {MetricValue(0), MetricValue(0.0)},
      {MetricValue(250000), MetricValue(250.0)},   {MetricValue(1), MetricValue(0.001)},
      {MetricValue(), MetricValue()},
  };
  // Both the value and its kind are checked. Every non-null input, 0 and 1 included, must come
  // back as a real, and null must stay null, which is not a real.
  for (const Case& c : cases) {
    const MetricValue watts = GpuCollector::mw_to_w(c.milliwatts);
    EXPECT_EQ(watts, c.watts);
    EXPECT_EQ(watts.is_real(), !c.milliwatts.is_null());
  }
}

// The sample built from readings alone: every key in its order on the wire,
// each value converted by its unit (an int and a real of the same number are
// not equal here, so a whole number of watts must stay a real), for a GPU
// whose readings are all there (distinct, one beyond the signed 64-bit range)
// and for one with none.
TEST(GpuSampleFromReadings, KeysInWireOrderAndValuesConverted) {
  // Every reading is set, each to a value that appears nowhere else in the expected map, so a
  // reading routed to the wrong key fails the comparison.
  GpuReadings full;
  full.index = 2;
  full.uuid = "GPU-5e6f";
  full.name = "NVIDIA H100 80GB HBM3";
  full.utilization = nvmlUtilization_t{87, 41};
  // The expected map shows how the members are read: the first, 85520809984, is
  // memory_total_bytes; the second, 1520809984, is memory_free_bytes; the third, 84000000000, is
  // memory_used_bytes.
  full.memory = nvmlMemory_t{85520809984, 1520809984, 84000000000};
  full.temperature_c = 71;
  // 612345 mW becomes 612.345 W. 700000 mW below becomes 700.0, which is a real and not the int
  // 700.
  full.power_usage_mw = 612345;
  full.power_limit_mw = 700000;
  full.driver_version = "550.54.15";
  full.fan_speed_pct = 33;
  full.clock_graphics_mhz = 1980;
  full.clock_memory_mhz = 2619;
  full.ecc_corrected_volatile = 6;
  full.cuda_version = "12.4";
  full.max_pcie_link_generation = 5;
  full.max_pcie_link_width = 16;
  full.xid_errors = 2;
  // This is the largest unsigned 64-bit value. The expected last_xid is INT64_MAX, so the
  // conversion clamps it to the signed range and does not wrap it to a negative number.
  full.last_xid = 18446744073709551615ull;
  full.ecc_uncorrected_volatile = 4;
  full.ecc_uncorrected_aggregate = 9;
  // The members are, in order, the correctable row count (12), the uncorrectable row count (1),
  // pending (false) and failed (true).
  full.remapped_rows = RemappedRows{12, 1, false, true};
  full.retired_pages_pending = true;
  full.clock_event_reasons = 0x44;  // software power cap and hardware thermal slowdown
  full.pcie_link_generation = 3;
  full.pcie_link_width = 8;
  full.pcie_replay_errors = 17;
  full.energy_mj = 987654321098;
  full.clock_sm_mhz = 1755;
  // 650500 mW becomes power_limit_enforced_w 650.5.
  full.enforced_power_limit_mw = 650500;
  // The current mode comes first and the pending one second, which yields the meta text "disabled
  // (pending enabled)".
  full.mig_mode = MigMode{NVML_DEVICE_MIG_DISABLE, NVML_DEVICE_MIG_ENABLE};
  // The members map, in order, to links active (17), links down (1), CRC flit errors (5), CRC data
  // errors (6), replay errors (nullopt, so null), recovery errors (8), tx bytes and rx bytes.
  // gpu_sample passes the byte counts through unscaled: 9<<40 and 10.
  full.nvlink = NvLinkReadings{17, 1, 5, 6, std::nullopt, 8, 9ull << 40, 10};
  // The state is completed but the status is an error, so fabric_ok is 0. Health mask 0x11 sets
  // both health conditions, and they are joined with a comma in fabric_health.
  full.fabric = GpuFabricInfo{GPU_FABRIC_STATE_COMPLETED, NVML_ERROR_UNKNOWN, 0x11u};

  // Only the index is set. The sample falls back to the resource key "gpu:3", and every metric is
  // null.
  GpuReadings none;
  none.index = 3;

  // The expected all-null map is built from METRIC_KEYS so that it has the same keys in the same
  // order, each holding a null value.
  MetricMap all_null;
  for (const std::string& key : METRIC_KEYS) all_null.emplace_back(key, MetricValue());

  struct Case {
    const char* name;
    // The cases hold references to `full` and `none`, which outlive the loop that reads them.
    const GpuReadings& readings;
    const char* resource_key;
    MetricMap metrics;
    Map meta;
  };
  // In the second case name, uuid and cuda_version are empty strings, while driver_version and the
  // PCIe maximums are null. mig_mode and the fabric members are absent altogether, not null.
  const Case cases[] = {
      {"every reading",
       full,
       "GPU-5e6f",
       {{"utilization_pct", MetricValue(87)},
        {"memory_used_bytes", MetricValue(std::int64_t{84000000000})},
        {"memory_free_bytes", MetricValue(std::int64_t{1520809984})},
        {"memory_total_bytes", MetricValue(std::int64_t{85520809984})},
        {"temperature_c", MetricValue(71)},
        {"power_draw_w", MetricValue(612.345)},
        {"power_limit_w", MetricValue(700.0)},
        {"fan_speed_pct", MetricValue(33)},
        {"clock_graphics_mhz", MetricValue(1980)},
        {"clock_memory_mhz", MetricValue(2619)},
        {"ecc_errors_total", MetricValue(6)},
        {"xid_errors", MetricValue(2)},
        {"last_xid", MetricValue(INT64_MAX)},
        {"ecc_uncorrected_volatile", MetricValue(4)},
        {"ecc_uncorrected_aggregate", MetricValue(9)},
        {"remapped_rows_correctable", MetricValue(12)},
        {"remapped_rows_uncorrectable", MetricValue(1)},
        {"row_remap_pending", MetricValue(false)},
        {"row_remap_failed", MetricValue(true)},
        {"retired_pages_pending", MetricValue(true)},
        {"clock_event_reasons", MetricValue(0x44)},
        {"throttle_hw_slowdown", MetricValue(false)},
        {"throttle_hw_thermal", MetricValue(true)},
        {"throttle_hw_power_brake", MetricValue(false)},
        {"throttle_sw_power_cap", MetricValue(true)},
        {"throttle_sw_thermal", MetricValue(false)},
        {"pcie_link_gen", MetricValue(3)},
        {"pcie_link_width", MetricValue(8)},
        {"pcie_replay_errors", MetricValue(17)},
        {"energy_mj", MetricValue(std::int64_t{987654321098})},
        {"clock_sm_mhz", MetricValue(1755)},
        {"power_limit_enforced_w", MetricValue(650.5)},
        {"memory_copy_util_pct", MetricValue(41)},
        {"nvlink_links_active", MetricValue(17)},
        {"nvlink_links_down", MetricValue(1)},
        {"nvlink_crc_flit_errors", MetricValue(5)},
        {"nvlink_crc_data_errors", MetricValue(6)},
        {"nvlink_replay_errors", MetricValue()},
        {"nvlink_recovery_errors", MetricValue(8)},
        {"nvlink_tx_bytes", MetricValue(std::int64_t{9} << 40)},
        {"nvlink_rx_bytes", MetricValue(10)},
        {"fabric_ok", MetricValue(0)}},
       {{"name", "NVIDIA H100 80GB HBM3"},
        {"uuid", "GPU-5e6f"},
        {"index", 2},
        {"driver_version", "550.54.15"},
        {"cuda_version", "12.4"},
        {"pcie_gen", 5},
        {"pcie_width", 16},
        {"mig_mode", "disabled (pending enabled)"},
        {"fabric_state", "completed"},
        {"fabric_health", "degraded bandwidth, route unhealthy"}}},
      {"no reading",
       none,
       "gpu:3",
       all_null,
       {{"name", ""},
        {"uuid", ""},
        {"index", 3},
        {"driver_version", Value()},
        {"cuda_version", ""},
        {"pcie_gen", Value()},
        {"pcie_width", Value()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gpu_sample needs only the readings and a time, so this test makes no NVML call and uses no
    // fixture.
    const Sample sample = gpu_sample(c.readings, TICK_TIME);
    EXPECT_EQ(sample.collector(), "gpu");
    EXPECT_EQ(sample.collected_at(), TICK_TIME);
    EXPECT_EQ(sample.resource_key(), c.resource_key);
    // Key order is checked on its own, so an ordering fault shows up separately from a value
    // fault.
    EXPECT_EQ(metric_keys(sample), METRIC_KEYS);
    EXPECT_EQ(sample.metrics(), c.metrics);
    // Meta is read through to_dict, the wire form, so a missing member and a null member count as
    // different.
    EXPECT_EQ(sample.to_dict().find("meta")->as_map(), c.meta);
  }
}

// ---------------------------------------------------------------- sampling

TEST_F(GpuOnFakeNvml, EveryGpuGivesOneFullSampleWithTheTickTime) {
  // TWO_GPUS is the fixture's script for two healthy GPUs, GPU-0a1b and GPU-2c3d.
  script(TWO_GPUS);
  GpuCollector gpu = collector();
  const std::vector<Sample> samples = gpu.collect();

  ASSERT_EQ(samples.size(), 2u);
  // The wall clock is read once per tick, and that reading is shared by both samples.
  EXPECT_EQ(clock_readings_, 1) << "one wall-clock reading per tick";
  const Sample& first = samples[0];
  EXPECT_EQ(first.collector(), "gpu");
  EXPECT_EQ(first.collected_at(), TICK_TIME);
  EXPECT_EQ(first.resource_key(), "GPU-0a1b");
  // clock_event_reasons 72 is 0x48, which is bits 0x40 and 0x08. By the throttle test's table
  // these map to throttle_hw_thermal and throttle_hw_slowdown, the only throttle keys that are
  // true here.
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
                                        {"memory_copy_util_pct", MetricValue(21)},
                                        {"nvlink_links_active", MetricValue()},
                                        {"nvlink_links_down", MetricValue()},
                                        {"nvlink_crc_flit_errors", MetricValue()},
                                        {"nvlink_crc_data_errors", MetricValue()},
                                        {"nvlink_replay_errors", MetricValue()},
                                        {"nvlink_recovery_errors", MetricValue()},
                                        {"nvlink_tx_bytes", MetricValue()},
                                        {"nvlink_rx_bytes", MetricValue()},
                                        {"fabric_ok", MetricValue()}}));
  EXPECT_EQ(metric_keys(first), METRIC_KEYS);
  EXPECT_EQ(meta_keys(first), META_KEYS);
  EXPECT_EQ(first.to_dict().find("meta")->as_map(),
            (Map{{"name", "NVIDIA A100-SXM4-80GB"},
                 {"uuid", "GPU-0a1b"},
                 {"index", 0},
                 {"driver_version", "550.54.15"},
                 {"cuda_version", "12.4"},
                 {"pcie_gen", 4},
                 {"pcie_width", 16},
                 {"mig_mode", "enabled (pending disabled)"}}));
  // The meta numbers must stay ints. A real such as 4.0 would compare unequal in the map check
  // above and would also fail here.
  for (const char* key : {"index", "pcie_gen", "pcie_width"}) EXPECT_TRUE(first.meta_value(key)->is_int()) << key;

  const Sample& second = samples[1];
  EXPECT_EQ(second.resource_key(), "GPU-2c3d");
  EXPECT_EQ(second.collected_at(), TICK_TIME);
  EXPECT_EQ(*second.meta_value("index"), Value(1));
  EXPECT_EQ(*second.metric("clock_graphics_mhz"), MetricValue(210));
  EXPECT_EQ(*second.metric("power_draw_w"), MetricValue(60.0));
  // A healthy tick writes no log line at all.
  EXPECT_THAT(take_log(), IsEmpty());
}

TEST_F(GpuOnFakeNvml, CallsNvmlInTheStatedOrderAndNeverShutsItDown) {
  script("gpu uuid=GPU-1\n");
  GpuCollector gpu = collector();
  // The exact sequence for one GPU on a first tick: init, count, handle, then the readings in wire
  // order, then the event set, which is created and registered once before being drained. After
  // that come the health readings, then the NVLink and fabric queries.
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
      "nvmlDeviceGetFieldValues 0 1",  // the link count: none, so no link is asked for
      "nvmlDeviceGetGpuFabricInfoV 0",
  };
  EXPECT_EQ(gpu.collect().size(), 1u);
  // take_calls also clears the record, so the next tick's calls are compared on their own.
  EXPECT_EQ(take_calls(), one_tick);
  // NVML is initialised once, and never shut down; the GPU is registered for
  // events once, and its event set drained at every tick.
  std::vector<std::string> later_tick = one_tick;
  // Each of the three names appears exactly once in one_tick, so erasing the first match leaves
  // the sequence a later tick must produce.
  later_tick.erase(std::find(later_tick.begin(), later_tick.end(), "nvmlInit_v2"));
  later_tick.erase(std::find(later_tick.begin(), later_tick.end(), "nvmlEventSetCreate"));
  later_tick.erase(std::find(later_tick.begin(), later_tick.end(), "nvmlDeviceRegisterEvents 0 8"));
  EXPECT_EQ(gpu.collect().size(), 1u);
  EXPECT_EQ(take_calls(), later_tick);
}

// A failure in any of these calls drops GPU 0 for this tick only. Its remaining calls are skipped,
// and GPU 1 is still sampled.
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
    // Code 999 is the one the log shows as "Unknown Error". The trailing 0 limits the failure to
    // GPU 0, as the surviving GPU-2c3d shows.
    script(TWO_GPUS + "fail " + c.function + " 999 0\n");
    GpuCollector gpu = collector();
    EXPECT_EQ(resource_keys(gpu.collect()), std::vector<std::string>{"GPU-2c3d"});
    EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 sample failed: Unknown Error")));
    std::vector<std::string> calls = take_calls();
    // The call just before GPU 1's first call must be the failing one. That proves GPU 0 made no
    // further call after the failure.
    const auto first_of_gpu_1 = std::find(calls.begin(), calls.end(), "nvmlDeviceGetHandleByIndex_v2 1");
    ASSERT_NE(first_of_gpu_1, calls.end());
    EXPECT_EQ(*(first_of_gpu_1 - 1), c.last_call);

    // Not latched: the GPU is sampled again at the next tick.
    script(TWO_GPUS);
    EXPECT_EQ(resource_keys(gpu.collect()), (std::vector<std::string>{"GPU-0a1b", "GPU-2c3d"}));
    EXPECT_FALSE(gpu.unavailable());
    // The calls are drained so that the next case starts with an empty record.
    take_calls();
  }
}

TEST_F(GpuOnFakeNvml, FailedDriverVersionDropsEveryGpuOfThatTick) {
  // The driver version is a system-wide call with no GPU index. Failing it with code 4, logged as
  // "Insufficient Permissions", fails every GPU's sample, each with its own warning.
  script(TWO_GPUS + "fail nvmlSystemGetDriverVersion 4\n");
  GpuCollector gpu = collector();
  EXPECT_THAT(gpu.collect(), IsEmpty());
  EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 sample failed: Insufficient Permissions"),
                                      warning_line("gpu 1 sample failed: Insufficient Permissions")));
  // The next tick recovers without a log line, so this failure is not latched either.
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
    // With no GPU index the failure hits both GPUs. Code 3 makes an optional reading null, and
    // only GPU 0's sample is inspected.
    script(TWO_GPUS + "fail " + c.function + " 3\n");
    GpuCollector gpu = collector();
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(samples.size(), 2u);
    const Sample& sample = samples[0];
    EXPECT_EQ(metric_keys(sample), METRIC_KEYS);
    EXPECT_EQ(meta_keys(sample), META_KEYS);
    for (const auto& [key, value] : sample.metrics()) {
      // The keys expected to be null are the failing call's keys plus those the fixture leaves
      // null even on a healthy GPU.
      const bool expected_null = std::count(c.null_metrics.begin(), c.null_metrics.end(), key) > 0 ||
                                 std::count(NULL_WHEN_HEALTHY.begin(), NULL_WHEN_HEALTHY.end(), key) > 0;
      EXPECT_EQ(value.is_null(), expected_null) << key;
    }
    for (const char* key : {"pcie_gen", "pcie_width"}) {
      const bool expected_null = std::count(c.null_meta.begin(), c.null_meta.end(), key) > 0;
      EXPECT_EQ(sample.meta_value(key)->is_null(), expected_null) << key;
    }
    // A failed CUDA version call gives an empty string, not null.
    const bool cuda_fails = std::string(c.function) == "nvmlSystemGetCudaDriverVersion";
    EXPECT_EQ(*sample.meta_value("cuda_version"), Value(cuda_fails ? "" : "12.4"));
    EXPECT_THAT(take_log(), IsEmpty());
  }
}

TEST_F(GpuOnFakeNvml, EmptyUuidIsKeyedByIndex) {
  // The first and third GPUs have empty UUIDs, and the first also sets a name.
  script("gpu uuid= name=first\ngpu uuid=GPU-b\ngpu uuid=\n");
  GpuCollector gpu = collector();
  const std::vector<Sample> samples = gpu.collect();
  // A GPU with an empty UUID is keyed as "gpu:<index>", while its uuid meta stays "".
  EXPECT_EQ(resource_keys(samples), (std::vector<std::string>{"gpu:0", "GPU-b", "gpu:2"}));
  EXPECT_EQ(*samples[0].meta_value("uuid"), Value(""));
  EXPECT_EQ(*samples[2].meta_value("index"), Value(2));
}

TEST_F(GpuOnFakeNvml, PowerReadingsInWatts) {
  // 500 mW and 0 mW become 0.5 W and 0.0 W, read through the fake library instead of gpu_sample.
  script("gpu power=500 limit=0\n");
  GpuCollector gpu = collector();
  const Sample sample = gpu.collect().at(0);
  EXPECT_EQ(*sample.metric("power_draw_w"), MetricValue(0.5));
  EXPECT_EQ(*sample.metric("power_limit_w"), MetricValue(0.0));
  // A zero limit must still be a real, not the int 0.
  EXPECT_TRUE(sample.metric("power_limit_w")->is_real());
}

TEST_F(GpuOnFakeNvml, NamesWithInvalidUtf8AreRepaired) {
  // The %XX escapes put raw bytes into the fake's strings, so the driver version, name and UUID
  // all carry ill-formed UTF-8.
  script("driver 550.%C0%AF1\ngpu name=Tesla%20T4%FF%E2%82 uuid=GPU-%FFx\n");
  GpuCollector gpu = collector();
  const Sample sample = gpu.collect().at(0);
  // Each ill-formed run is replaced by U+FFFD, encoded as EF BF BD, and the valid text around it
  // is kept.
  EXPECT_EQ(*sample.meta_value("name"), Value("Tesla T4\xEF\xBF\xBD\xEF\xBF\xBD"));
  // The literal is split so that the "1" is not read as part of the \xBD hex escape.
  EXPECT_EQ(*sample.meta_value("driver_version"), Value("550.\xEF\xBF\xBD\xEF\xBF\xBD" "1"));
  // The resource key is repaired as well, so it is built from the repaired UUID.
  EXPECT_EQ(sample.resource_key(), "GPU-\xEF\xBF\xBDx");
}

TEST_F(GpuOnFakeNvml, CudaVersionIsMajorDotMinor) {
  struct Case {
    int nvml;
    const char* text;
  };
  // The expected texts fit major = n / 1000 and minor = (n % 1000) / 10. For example, 12100 gives
  // 12 and 10, which is "12.10" and not "13.0".
  const Case cases[] = {{12040, "12.4"}, {11080, "11.8"}, {12000, "12.0"}, {10010, "10.1"},
                        {9020, "9.2"},   {12090, "12.9"}, {12100, "12.10"}};
  // One collector serves every case, so the CUDA version is read again at each tick and not kept
  // from the first.
  GpuCollector gpu = collector();
  for (const Case& c : cases) {
    script("cuda " + std::to_string(c.nvml) + "\ngpu\n");  // read by the fake once it changed
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(*samples[0].meta_value("cuda_version"), Value(c.text)) << c.nvml;
  }
  // A failure on this system-wide call leaves the GPU's sample in place, with "" as its CUDA
  // version.
  script("fail nvmlSystemGetCudaDriverVersion 999\ngpu\n");
  const std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(*samples[0].meta_value("cuda_version"), Value(""));
}

// ---------------------------------------------------------------- availability

TEST_F(GpuOnFakeNvml, NoGpusMeansNoSamplesNoLineAndAnotherCountNextTick) {
  // An empty script gives a count of zero GPUs.
  script("");
  GpuCollector gpu = collector();
  EXPECT_THAT(gpu.collect(), IsEmpty());
  // The first tick initialises NVML and counts the GPUs. With none found, no further call is made.
  EXPECT_THAT(take_calls(), ElementsAre("nvmlInit_v2", "nvmlDeviceGetCount_v2"));
  for (int tick = 0; tick < 2; ++tick) {
    EXPECT_THAT(gpu.collect(), IsEmpty());
    // Later ticks only count again: init is not repeated, and zero GPUs is no error.
    EXPECT_THAT(take_calls(), ElementsAre("nvmlDeviceGetCount_v2"));
  }
  EXPECT_THAT(take_log(), IsEmpty());
  // No GPUs is not a latched-off state, so a GPU that appears later is sampled, as the next two
  // lines check.
  EXPECT_FALSE(gpu.unavailable());
  script("gpu\n");
  EXPECT_EQ(gpu.collect().size(), 1u);
}

// The agent's tick runs the NVML calls on the worker pool. One that does not
// return costs that tick's samples with one WARNING; later ticks make no NVML
// call while it is out; when it returns, one INFO and samples again.
TEST_F(GpuOnFakeNvml, AStuckNvmlCallSkipsTicksWithOneWarningAndNoNewCall) {
  const std::string flag = dir_.file("temperature-hangs");
  // While the flag file exists, the fake's temperature call does not return. The first tick runs
  // before the file is written.
  script("gpu uuid=GPU-a temp=40\nhang nvmlDeviceGetTemperature " + flag + "\n");
  // Two workers are used, so a single hung call does not by itself take every worker.
  auto pool = std::make_shared<WorkerPool>(2);
  const std::string path = DORVANE_FAKE_NVML_PATH;
  // The third argument is the deadline in seconds, 0.2, which is the figure the warning text
  // names.
  GpuCollector gpu(testing::gpu_probe(testing::nvml_at(path), pool), [] { return TICK_TIME; }, 0.2);
  // Runs first: the collector must outlive the call its worker is in.
  struct Release {
    std::string flag;
    WorkerPool& pool;
    ~Release() {
      std::filesystem::remove(flag);
      testing::eventually([&] { return pool.busy() == 0; });
    }
  } release{flag, *pool};

  EXPECT_EQ(testing::run_task(gpu.collect_async()).size(), 1u);
  take_calls();
  dir_.write("temperature-hangs", "");
  // run_task waits for the tick, which comes back empty once the deadline passes with the
  // temperature call still out.
  EXPECT_THAT(testing::run_task(gpu.collect_async()), IsEmpty());
  const auto calls = take_calls();
  ASSERT_FALSE(calls.empty());
  // The last recorded call is the one still hanging, so nothing was called after it.
  EXPECT_EQ(calls.back(), "nvmlDeviceGetTemperature 0 0");
  // While that call is out, ticks return no samples and make no NVML call, so no second worker
  // gets stuck.
  for (int tick = 0; tick < 2; ++tick) {
    EXPECT_THAT(testing::run_task(gpu.collect_async()), IsEmpty());
    EXPECT_THAT(take_calls(), IsEmpty()) << "a new NVML call while one is out";
  }
  // The whole outage produces exactly one warning, not one per skipped tick.
  EXPECT_THAT(take_log(), ElementsAre("WARNING dorvane_agent.collectors.gpu: NVML calls did not return within 0.2s; "
                                      "GPU samples are skipped until they return"));

  std::filesystem::remove(flag);
  // Waiting until no worker is busy ensures the hung call has really returned before the next
  // tick.
  ASSERT_TRUE(testing::eventually([&] { return pool->busy() == 0; }));
  const auto samples = testing::run_task(gpu.collect_async());
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].resource_key(), "GPU-a");
  const auto log = take_log();
  ASSERT_EQ(log.size(), 1u);
  // The elapsed time varies between runs, so only the start and end of the INFO line are matched.
  EXPECT_THAT(log[0], StartsWith("INFO dorvane_agent.collectors.gpu: NVML calls returned after "));
  EXPECT_THAT(log[0], ::testing::EndsWith("s; GPU samples resume"));
  EXPECT_FALSE(gpu.unavailable());
}

TEST_F(GpuOnFakeNvml, WhenEveryWorkerIsHeldTheGpuTickIsSkippedWithOneWarning) {
  script("gpu uuid=GPU-a\n");
  auto pool = std::make_shared<WorkerPool>(1);
  testing::Gate gate;
  // The only worker is occupied by a task that blocks until the gate opens.
  ASSERT_NE(pool->try_submit<int>([gate] { gate.wait(); return 0; }), nullptr);
  // The test waits until the worker is inside that task, so the collector sees every worker held.
  ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));
  const std::string path = DORVANE_FAKE_NVML_PATH;
  GpuCollector gpu(testing::gpu_probe(testing::nvml_at(path), pool), [] { return TICK_TIME; }, 0.2);
  // Both ticks are skipped without an NVML call, and the two ticks together give one warning.
  for (int tick = 0; tick < 2; ++tick) EXPECT_THAT(testing::run_task(gpu.collect_async()), IsEmpty());
  EXPECT_THAT(take_calls(), IsEmpty());
  EXPECT_THAT(take_log(), ElementsAre("WARNING dorvane_agent.collectors.gpu: gpu collect skipped: all 1 worker "
                                      "threads are held by calls that have not returned"));
  // Once the gate opens and the worker is free, the next tick samples normally.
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
  // Init failing with 9 is "Driver Not Loaded" and with 999 "Unknown Error". The count failing
  // with 4, after a successful init, is "Insufficient Permissions".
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
    EXPECT_EQ(take_calls(), c.calls);
    // Each failure gives one INFO line with the reason and marks the collector unavailable.
    EXPECT_THAT(take_log(), ElementsAre(info_line(std::string("GPU collector inactive: ") + c.reason)));
    EXPECT_TRUE(gpu.unavailable());

    // Even once NVML would work, an inactive collector makes no call and no line.
    script(TWO_GPUS);
    for (int tick = 0; tick < 2; ++tick) EXPECT_THAT(gpu.collect(), IsEmpty());
    EXPECT_THAT(take_calls(), IsEmpty());
    EXPECT_THAT(take_log(), IsEmpty());
    // None of this case's ticks reads the wall clock, not even the failed first one.
    EXPECT_EQ(clock_readings_, 0);
  }
}

// A binding that cannot be had (no library, a library without NVML, a loader
// that fails) is one info line naming why, then silence: the loader is not
// tried again and nothing more is called or logged.
TEST_F(GpuOnFakeNvml, BindingThatCannotBeLoadedLatchesOffWithOneInfoLineThenSilence) {
  // The path lies in a directory that was never made, so the library cannot be opened.
  const std::string missing = dir_.file("nowhere/libnvidia-ml.so.1");
  // The loader is built here but runs only when the probe calls it, so each call opens the library
  // again.
  const auto library = [](const std::string& path) -> GpuBackendLoader {
    return [path] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{path}); };
  };
  struct Case {
    const char* name;
    GpuBackendLoader load;
    std::string line;
  };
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
    // The loader and the clock are wrapped so the test can count how many times each runs.
    GpuCollector gpu(testing::gpu_probe([&] {
                       ++loads;
                       return c.load();
                     }),
                     [&] {
                       ++clock_readings;
                       return TICK_TIME;
                     });
    EXPECT_THAT(gpu.collect(), IsEmpty());
    EXPECT_THAT(take_log(), ElementsAre(info_line(c.line)));
    EXPECT_TRUE(gpu.unavailable());
    for (int tick = 0; tick < 3; ++tick) EXPECT_THAT(gpu.collect(), IsEmpty());
    // The loader ran once across four ticks. After the first failure, no tick loads again or reads
    // the clock.
    EXPECT_EQ(loads, 1);
    EXPECT_THAT(take_log(), IsEmpty());
    EXPECT_THAT(take_calls(), IsEmpty());
    EXPECT_EQ(clock_readings, 0);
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
  // Only samples[0] is checked. Its fixture readings make every kind below distinguishable.
  script(TWO_GPUS);
  GpuCollector gpu = collector();
  const std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const MetricValue* value = samples[0].metric(c.key);
    ASSERT_NE(value, nullptr);
    // Exactly one of is_int, is_real and is_bool holds, and it must be the one the case names.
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
  // Each single-bit case sets at most one key, so a bit wired to the wrong key shows up. 0x1 and
  // 0x0 set none, and 0xFF sets all five.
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
  // One collector serves every mask, so the flags must be worked out again each tick and not stay
  // set from an earlier one.
  GpuCollector gpu = collector();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    script("gpu clock_reasons=" + std::to_string(c.mask) + "\n");
    const Sample sample = gpu.collect().at(0);
    // The raw mask passes through unchanged as an int, next to the flags taken from it.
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
    // An empty string matches no key, so by default no key is taken off the healthy-null list.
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
    // The trailing 0 limits the failure to GPU 0, and the code is chosen per case. For the link
    // width it is a permission error rather than "Not Supported".
    script(TWO_GPUS + "fail " + c.function + " " + std::to_string(c.code) + " 0\n");
    GpuCollector gpu = collector();
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(resource_keys(samples), (std::vector<std::string>{"GPU-0a1b", "GPU-2c3d"}));
    EXPECT_EQ(metric_keys(samples[0]), METRIC_KEYS);
    for (const auto& [key, value] : samples[0].metrics()) {
      // The keys expected to be null are the failing call's keys plus the healthy-null keys, minus
      // the one key this failure causes to be read instead.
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
  // Remapped rows answer here, so the retired-pages call is never made even though the fake has a
  // pending value.
  script("gpu retired_pending=1\n");
  EXPECT_TRUE(gpu.collect().at(0).metric("retired_pages_pending")->is_null());
  EXPECT_THAT(take_calls(), ::testing::Not(::testing::Contains("nvmlDeviceGetRetiredPagesPendingStatus 0")));

  struct Case {
    const char* script;
    MetricValue pending;
  };
  // Once remapped rows fail, retired pages are read. The result is false with none pending, true
  // with pending, and null when that call fails too.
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
    // The row-remap keys stay null in every case, because their call failed.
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
  EXPECT_EQ(*samples[0].metric("xid_errors"), MetricValue(0));
  EXPECT_TRUE(samples[0].metric("last_xid")->is_null());
  EXPECT_THAT(take_log(), IsEmpty());

  // The script repeats 31 and adds 79. Only 79 is new to the collector.
  script(gpus + "xid 0 31\nxid 0 79\n");
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    samples = gpu.collect();
    ASSERT_EQ(samples.size(), 2u);
    // The count is cumulative and stays 1 over three ticks with the same script. The warning
    // appears on the first tick only.
    EXPECT_EQ(*samples[0].metric("xid_errors"), MetricValue(1));
    EXPECT_EQ(*samples[0].metric("last_xid"), MetricValue(79));
    // An XID is counted only on the GPU it was reported for.
    EXPECT_EQ(*samples[1].metric("xid_errors"), MetricValue(0)) << "an XID of GPU 0 counted on GPU 1";
    EXPECT_TRUE(samples[1].metric("last_xid")->is_null());
    if (tick == 0) {
      EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 ('GPU-a') reported XID 79")));
    } else {
      EXPECT_THAT(take_log(), IsEmpty());
    }
  }

  // Two at once on GPU 1: both counted and logged, the later one is last.
  script(gpus + "xid 0 31\nxid 0 79\nxid 1 48\nxid 1 63\n");
  samples = gpu.collect();
  EXPECT_EQ(*samples[1].metric("xid_errors"), MetricValue(2));
  EXPECT_EQ(*samples[1].metric("last_xid"), MetricValue(63));
  EXPECT_EQ(*samples[0].metric("xid_errors"), MetricValue(1));
  EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 1 ('GPU-b') reported XID 48"),
                                      warning_line("gpu 1 ('GPU-b') reported XID 63")));
}

TEST_F(GpuOnFakeNvml, GpuWithoutEventsIsRegisteredOnceAndKeepsXidKeysNull) {
  // Registration fails with code 3 at the first tick.
  script("gpu uuid=GPU-a\nxid 0 79\nfail nvmlDeviceRegisterEvents 3\n");
  GpuCollector gpu = collector();
  for (int tick = 0; tick < 3; ++tick) {
    const Sample sample = gpu.collect().at(0);
    EXPECT_TRUE(sample.metric("xid_errors")->is_null());
    EXPECT_TRUE(sample.metric("last_xid")->is_null());
  }
  const std::vector<std::string> calls = take_calls();
  // Registration is tried only once in three ticks, and with no registered set there is nothing to
  // wait on.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlDeviceRegisterEvents 0 8"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetWait_v2 0"), 0);
  // The set that could not be registered is given back at once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetFree"), 1);
  EXPECT_THAT(take_log(), IsEmpty());
}

TEST_F(GpuOnFakeNvml, EventSetsAreFreedWithTheCollector) {
  script("gpu uuid=GPU-a\ngpu uuid=GPU-b\n");
  {
    // The inner scope ends the collector's life at the closing brace, before the final check.
    GpuCollector gpu = collector();
    EXPECT_EQ(gpu.collect().size(), 2u);
    gpu.collect();
    const std::vector<std::string> calls = take_calls();
    // One event set per GPU, created on the first tick only, and none freed while the collector
    // lives.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetCreate"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlEventSetFree"), 0);
  }
  // Destroying the collector frees both sets, one per GPU.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"nvmlEventSetFree", "nvmlEventSetFree"}));
}

TEST_F(GpuOnFakeNvml, MigModeIsShownWithItsPendingChange) {
  struct Case {
    const char* gpu;
    const char* text;  // nullptr: no mig_mode member
  };
  const Case cases[] = {
      {"gpu mig=0 mig_pending=0\n", "disabled"},
      {"gpu mig=1 mig_pending=1\n", "enabled"},
      {"gpu mig=1 mig_pending=0\n", "enabled (pending disabled)"},
      {"gpu mig=0 mig_pending=1\n", "disabled (pending enabled)"},
      {"gpu\nfail nvmlDeviceGetMigMode 3\n", nullptr},
  };
  // One collector reads the mode afresh at every tick.
  GpuCollector gpu = collector();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpu);
    script(c.gpu);
    const Sample sample = gpu.collect().at(0);
    if (c.text == nullptr) {
      // When the MIG query fails, the meta keys are the shorter basic list, which has no mig_mode
      // member at all, not even a null one.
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
    // Code 3 is "Not Supported". For these calls it gives nulls and keeps both GPUs, with no log
    // line.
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
    // A driver version that is not supported is null in the meta.
    EXPECT_EQ(sample.meta_value("driver_version")->is_null(), c.driver_version_null);
  }

  // Identity is not mended: without a name or UUID the GPU is still dropped.
  for (const char* identity : {"nvmlDeviceGetUUID", "nvmlDeviceGetName"}) {
    SCOPED_TRACE(identity);
    // For name or UUID, the same code on GPU 0 still drops that GPU with a warning.
    script(TWO_GPUS + "fail " + std::string(identity) + " 3 0\n");
    GpuCollector gpu = collector();
    EXPECT_EQ(resource_keys(gpu.collect()), std::vector<std::string>{"GPU-2c3d"});
    EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 sample failed: Not Supported")));
  }
}

TEST_F(GpuOnFakeNvml, LostGpuGivesOneErrorPerEpisodeAndAGpuLostSample) {
  // The same text is expected at both episodes' starts, so the identity in it is the one last
  // seen.
  const std::string error = std::string("ERROR ") + LOGGER +
                            ": gpu 0 ('GPU-0a1b') is lost: it fell off the bus or its driver died";
  GpuCollector gpu = collector();
  script(TWO_GPUS);
  // A healthy tick first, so the collector has seen GPU 0's name and UUID.
  ASSERT_EQ(gpu.collect().size(), 2u);

  // Lost from the handle on: the identity is the one last seen.
  script(TWO_GPUS + "lost 0\n");
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    const std::vector<Sample> samples = gpu.collect();
    ASSERT_EQ(resource_keys(samples), (std::vector<std::string>{"GPU-0a1b", "GPU-2c3d"}));
    EXPECT_EQ(samples[0].metrics(), (MetricMap{{"gpu_lost", MetricValue(true)}}));
    EXPECT_EQ(samples[0].to_dict().find("meta")->as_map(),
              (Map{{"name", "NVIDIA A100-SXM4-80GB"}, {"uuid", "GPU-0a1b"}, {"index", 0}}));
    EXPECT_EQ(samples[0].collected_at(), TICK_TIME);
    EXPECT_EQ(metric_keys(samples[1]), METRIC_KEYS);
    // The ERROR is written on the first lost tick only, not on the next two.
    if (tick == 0) {
      EXPECT_THAT(take_log(), ElementsAre(error));
    } else {
      EXPECT_THAT(take_log(), IsEmpty()) << "a second line in one episode";
    }
  }

  // Back: a full sample; lost again: a new episode, a new line.
  script(TWO_GPUS);
  // The GPU comes back with a full sample, which ends the episode.
  EXPECT_EQ(metric_keys(gpu.collect().at(0)), METRIC_KEYS);
  // Utilisation failing with 15 on GPU 0 is also treated as lost, and since it is a new episode
  // the ERROR is written again.
  script(TWO_GPUS + "fail nvmlDeviceGetUtilizationRates 15 0\n");
  EXPECT_EQ(*gpu.collect().at(0).metric("gpu_lost"), MetricValue(true));
  EXPECT_THAT(take_log(), ElementsAre(error));
  // A lost GPU does not latch the whole collector off.
  EXPECT_FALSE(gpu.unavailable());
}

TEST_F(GpuOnFakeNvml, GpuLostBeforeItWasEverSeenIsKeyedByIndex) {
  // GPU 1 is lost on the very first tick, before its identity was ever read.
  script("gpu uuid=GPU-a\ngpu uuid=GPU-b\nlost 1\n");
  GpuCollector gpu = collector();
  const std::vector<Sample> samples = gpu.collect();
  // With no identity seen, the lost GPU is keyed by index and its name and UUID are empty.
  EXPECT_EQ(resource_keys(samples), (std::vector<std::string>{"GPU-a", "gpu:1"}));
  EXPECT_EQ(samples[1].to_dict().find("meta")->as_map(), (Map{{"name", ""}, {"uuid", ""}, {"index", 1}}));
  EXPECT_THAT(take_log(), ElementsAre(std::string("ERROR ") + LOGGER +
                                      ": gpu 1 ('') is lost: it fell off the bus or its driver died"));
}

TEST_F(GpuOnFakeNvml, OldLibraryGivesTodaysKeysAndNullHealthReadings) {
  // `legacy` gives access to the legacy fake library, which lacks many of the optional entry
  // points.
  FakeLibrary legacy(DORVANE_FAKE_NVML_LEGACY_PATH);
  script(TWO_GPUS + "xid 0 79\n");
  GpuCollector gpu = collector(DORVANE_FAKE_NVML_LEGACY_PATH);
  const std::vector<Sample> samples = gpu.collect();
  ASSERT_EQ(samples.size(), 2u);
  const Sample& sample = samples[0];
  EXPECT_EQ(metric_keys(sample), METRIC_KEYS);
  // Without the MIG query the meta has no mig_mode member.
  EXPECT_EQ(meta_keys(sample), BASIC_META_KEYS) << "no MIG mode without its query";
  // Today's keys keep their values.
  EXPECT_EQ(*sample.metric("utilization_pct"), MetricValue(37));
  EXPECT_EQ(*sample.metric("power_limit_w"), MetricValue(400.0));
  EXPECT_EQ(*sample.metric("ecc_errors_total"), MetricValue(3));
  // Readings served by entry points the old library has are still read.
  const std::vector<std::string> still_read = {"ecc_uncorrected_volatile", "ecc_uncorrected_aggregate",
                                               "clock_sm_mhz", "memory_copy_util_pct"};
  // Among the health keys, only those served by entry points the old library still has get a
  // value. The rest are null.
  for (const std::string& key : HEALTH_METRIC_KEYS) {
    const bool read = std::count(still_read.begin(), still_read.end(), key) > 0;
    EXPECT_EQ(sample.metric(key)->is_null(), !read) << key;
  }
  for (const std::string& key : NVLINK_METRIC_KEYS) EXPECT_TRUE(sample.metric(key)->is_null()) << key;
  // The queries it lacks are named once, at DEBUG, and never again.
  EXPECT_EQ(take_log(), MISSING_NVLINK_QUERY_LINES);
  EXPECT_EQ(gpu.collect().size(), 2u);
  EXPECT_THAT(take_log(), IsEmpty());

  // The binding is checked directly: init succeeds, and the absent entry points are reported by
  // name.
  NvmlLibrary nvml({DORVANE_FAKE_NVML_LEGACY_PATH});
  nvml.init();
  EXPECT_THAT(nvml.missing_optional_entry_points(),
              ::testing::IsSupersetOf({"nvmlEventSetCreate", "nvmlDeviceRegisterEvents", "nvmlEventSetWait_v2",
                                       "nvmlDeviceGetRemappedRows", "nvmlDeviceGetRetiredPagesPendingStatus",
                                       "nvmlDeviceGetCurrentClocksEventReasons",
                                       "nvmlDeviceGetCurrPcieLinkGeneration", "nvmlDeviceGetCurrPcieLinkWidth",
                                       "nvmlDeviceGetPcieReplayCounter", "nvmlDeviceGetTotalEnergyConsumption",
                                       "nvmlDeviceGetEnforcedPowerLimit", "nvmlDeviceGetMigMode"}));
  // Calling an absent entry point throws NvmlError with FUNCTION_NOT_FOUND instead of answering.
  // FAIL flags the case where it answers.
  try {
    nvml.device_get_mig_mode(nvml.device_get_handle_by_index(0));
    FAIL() << "an entry point the library lacks answered";
  } catch (const NvmlError& e) {
    EXPECT_EQ(e.code(), NVML_ERROR_FUNCTION_NOT_FOUND);
  }
}

TEST_F(GpuOnFakeNvml, ClockEventReasonsFallBackToTheirOlderName) {
  FakeLibrary older(DORVANE_FAKE_NVML_THROTTLE_NAME_PATH);
  script("gpu clock_reasons=4\n");
  // This fake library has clock reasons only under the older entry-point name.
  GpuCollector gpu = collector(DORVANE_FAKE_NVML_THROTTLE_NAME_PATH);
  const Sample sample = gpu.collect().at(0);
  EXPECT_EQ(*sample.metric("clock_event_reasons"), MetricValue(4));
  EXPECT_EQ(*sample.metric("throttle_sw_power_cap"), MetricValue(true));
  // The call is recorded by this library's FakeLibrary, which shows the older name really was
  // used.
  EXPECT_THAT(older.take_calls(), ::testing::Contains("nvmlDeviceGetCurrentClocksThrottleReasons 0"));

  // The full fake library has every optional entry point, so none is missing.
  NvmlLibrary full({DORVANE_FAKE_NVML_PATH});
  full.init();
  EXPECT_THAT(full.missing_optional_entry_points(), IsEmpty());
}

}  // namespace
// ---------------------------------------------------------------- NVLink and fabric

namespace {

// A GPU with `count` links, all up, each with the given counters.
std::string links_up(unsigned count, const std::string& counters) {
  // Builds one "link 0 <n> up <counters>" line for each of links 0 to count−1, all on GPU 0.
  std::string lines;
  for (unsigned link = 0; link < count; ++link) {
    lines += "link 0 " + std::to_string(link) + " up " + counters + "\n";
  }
  return lines;
}

// Dereferences the metric and reads it as an int, so the key must exist and hold an int.
std::int64_t metric_int(const Sample& sample, const char* key) { return sample.metric(key)->as_int(); }

}  // namespace

TEST_F(GpuOnFakeNvml, NvLinkCountersAreSummedOverTheLinksAndALinkGoingDownIsOneWarning) {
  const std::string gpu = "gpu uuid=GPU-nv\n";
  // Link 17 is already down at the first reading: not news, and not counted as down.
  const std::string start = links_up(17, "replay=1 recovery=2 crc_flit=3 crc_data=4 tx=10 rx=20") + "link 0 17 down\n";
  script(gpu + start);
  GpuCollector collector_under_test = collector();
  Sample sample = collector_under_test.collect().at(0);
  EXPECT_EQ(metric_int(sample, "nvlink_links_active"), 17);
  EXPECT_EQ(metric_int(sample, "nvlink_links_down"), 0);
  // Each sum is 17 links times that link's counter: replay 17×1, recovery 17×2 = 34, flit 17×3 =
  // 51, data 17×4 = 68.
  EXPECT_EQ(metric_int(sample, "nvlink_replay_errors"), 17);
  EXPECT_EQ(metric_int(sample, "nvlink_recovery_errors"), 34);
  EXPECT_EQ(metric_int(sample, "nvlink_crc_flit_errors"), 51);
  EXPECT_EQ(metric_int(sample, "nvlink_crc_data_errors"), 68);
  // The fake's tx and rx figures reach the sample multiplied by 1024: 17 × 10 × 1024.
  EXPECT_EQ(metric_int(sample, "nvlink_tx_bytes"), 17 * 10 * 1024);
  EXPECT_EQ(metric_int(sample, "nvlink_rx_bytes"), 17 * 20 * 1024);
  EXPECT_THAT(take_log(), IsEmpty()) << "counters already nonzero at the start are not news";
  // The loop is bounded by the GPU's link count: no link past 17 is asked for.
  const std::vector<std::string> calls = take_calls();
  // Link 17, the highest of the 18 counted, is asked for once, and no index beyond it is asked
  // for.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlDeviceGetNvLinkState 0 17"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlDeviceGetNvLinkState 0 18"), 0);

  // Link 3 goes down, and link 5's recovery counter rises: one WARNING each,
  // not repeated while they stay so.
  std::string changed;
  // Same counters as before, except that link 3 is down and link 5's recovery counter is 9.
  for (unsigned link = 0; link < 17; ++link) {
    const std::string recovery = link == 5 ? "9" : "2";
    changed += "link 0 " + std::to_string(link) + (link == 3 ? " down" : " up") +
               " replay=1 recovery=" + recovery + " crc_flit=3 crc_data=4 tx=10 rx=20\n";
  }
  script(gpu + changed + "link 0 17 down\n");
  sample = collector_under_test.collect().at(0);
  EXPECT_EQ(metric_int(sample, "nvlink_links_active"), 16);
  EXPECT_EQ(metric_int(sample, "nvlink_links_down"), 1);
  // 41 is sixteen links at 2 plus link 5 at 9, so link 3's counter still counts while it is down.
  EXPECT_EQ(metric_int(sample, "nvlink_recovery_errors"), 34 + 7);
  EXPECT_THAT(take_log(), ElementsAre(warning_line("gpu 0 ('GPU-nv') NVLink 3 is down"),
                                      warning_line("gpu 0 ('GPU-nv') NVLink 5 recovery errors rose from 2 to 9")));
  // The same state again gives no new line.
  sample = collector_under_test.collect().at(0);
  EXPECT_EQ(metric_int(sample, "nvlink_links_down"), 1);
  EXPECT_THAT(take_log(), IsEmpty());

  // Back up: the count of down links returns to 0, with one INFO line.
  script(gpu + start);
  sample = collector_under_test.collect().at(0);
  EXPECT_EQ(metric_int(sample, "nvlink_links_down"), 0);
  EXPECT_THAT(take_log(), ElementsAre(info_line("gpu 0 ('GPU-nv') NVLink 3 is up again")));
}

TEST_F(GpuOnFakeNvml, NvLinkReadingsWhereTheDriverAnswersDifferently) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::pair<const char*, std::optional<std::int64_t>>> expected;
    int state_calls;
  };
  // state_calls is the number of nvmlDeviceGetNvLinkState calls expected.
  const std::vector<Case> cases = {
      {"no NVLink: every key null, no link asked for",
       "gpu\n",
       {{"nvlink_links_active", std::nullopt}, {"nvlink_links_down", std::nullopt}, {"nvlink_tx_bytes", std::nullopt}},
       0},
      {"link count not supported: links probed up to the first invalid index",
       "gpu\nnvlink 0 link_count_na\n" + links_up(4, "replay=1 tx=1"),
       {{"nvlink_links_active", 4}, {"nvlink_replay_errors", 4}, {"nvlink_tx_bytes", 4 * 1024}},
       5},
      {"link count not supported and no NVLink: null, not 0, after one probe",
       "gpu\nnvlink 0 link_count_na\n",
       {{"nvlink_links_active", std::nullopt}, {"nvlink_crc_flit_errors", std::nullopt}},
       1},
      {"a newer generation: its counters as field values, no replay counter",
       "gpu\nnvlink 0 fields_only\n" + links_up(2, "replay=5 recovery=1 crc_flit=2 crc_data=3"),
       {{"nvlink_links_active", 2},
        {"nvlink_replay_errors", std::nullopt},
        {"nvlink_recovery_errors", 2},
        {"nvlink_crc_flit_errors", 4},
        {"nvlink_crc_data_errors", 6}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    GpuCollector gpu = collector();
    const Sample sample = gpu.collect().at(0);
    for (const auto& [key, value] : c.expected) {
      if (value) {
        EXPECT_EQ(*sample.metric(key), MetricValue(*value)) << key;
      } else {
        EXPECT_TRUE(sample.metric(key)->is_null()) << key;
      }
    }
    const std::vector<std::string> calls = take_calls();
    // 5 calls for the probe: links 0–3 answer and index 4 is the first invalid one. 1 call when
    // even index 0 is invalid. 2 calls with a known count of two links.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.starts_with("nvmlDeviceGetNvLinkState"); }),
              c.state_calls);
    EXPECT_THAT(take_log(), IsEmpty());
  }
}

TEST_F(GpuOnFakeNvml, FabricStateHealthAndOneWarningPerFailedRegistration) {
  struct Tick {
    std::string fabric;  // the script's fabric line; empty: none
    std::optional<std::int64_t> ok;
    const char* state;   // nullptr: no fabric_state member
    const char* health;  // nullptr: no fabric_health member
    std::vector<std::string> log;
  };
  // Degraded bandwidth true (1 at shift 0), route unhealthy false (2 at shift 4).
  const unsigned mask = 0x1 | (0x2 << 4);
  // The ticks run in order on one collector. 1: no fabric line, no members. 2: in progress,
  // fabric_ok null. 3: completed with status 999, shown as Unknown Error, so fabric_ok 0 and a
  // warning. 4: the same failure, no repeat. 5: success, so fabric_ok 1 and an INFO line. 6: the
  // newer call fails with 25 and the older call answers, without health.
  const std::vector<Tick> ticks = {
      {"", std::nullopt, nullptr, nullptr, {}},
      {"fabric 0 2 0 0", std::nullopt, "in_progress", "healthy", {}},
      {"fabric 0 3 999 " + std::to_string(mask), 0, "completed", "degraded bandwidth",
       {warning_line("gpu 0 ('GPU-f') fabric registration failed: Unknown Error")}},
      {"fabric 0 3 999 0", 0, "completed", "healthy", {}},
      {"fabric 0 3 0 0", 1, "completed", "healthy", {info_line("gpu 0 ('GPU-f') fabric registration completed again")}},
      // A driver that knows another version of the newer call's structure:
      // the older call answers, without a health mask.
      {"fabric 0 3 0 0\nfail nvmlDeviceGetGpuFabricInfoV 25", 1, "completed", nullptr, {}},
  };
  GpuCollector gpu = collector();
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    const Tick& tick = ticks[i];
    // An empty fabric line still ends the script with a newline.
    script("gpu uuid=GPU-f\n" + tick.fabric + "\n");
    const Sample sample = gpu.collect().at(0);
    if (tick.ok) {
      EXPECT_EQ(*sample.metric("fabric_ok"), MetricValue(*tick.ok));
    } else {
      EXPECT_TRUE(sample.metric("fabric_ok")->is_null());
    }
    const Value* state = sample.meta_value("fabric_state");
    const Value* health = sample.meta_value("fabric_health");
    // "(none)" stands for an absent member on both sides, so absent and present members compare in
    // one EXPECT.
    EXPECT_EQ(state ? state->as_str() : "(none)", tick.state ? tick.state : "(none)");
    EXPECT_EQ(health ? health->as_str() : "(none)", tick.health ? tick.health : "(none)");
    EXPECT_EQ(take_log(), tick.log);
  }
}


// ---------------------------------------------------------------- GPU processes

namespace {

// A GPU collector that reads processes every `interval` seconds, on a wall
// clock the test moves, and who runs them from this machine's /proc.
GpuCollector process_collector(double interval, const double& now) {
  // The clock lambda captures `now` by reference, so the caller's variable must outlive the
  // collector. The test moves time by changing it.
  return GpuCollector(testing::gpu_probe(testing::nvml_at(DORVANE_FAKE_NVML_PATH)), [&now] { return now; },
                      GpuCollector::NVML_DEADLINE_SEC, GpuProcessReading{interval});
}

// Keeps the samples of one collector name, in their original order.
std::vector<Sample> of_collector(const std::vector<Sample>& samples, std::string_view collector) {
  std::vector<Sample> found;
  for (const Sample& sample : samples) {
    if (sample.collector() == collector) found.push_back(sample);
  }
  return found;
}

// A process of this machine that has ended and been reaped: its pid names no process.
int ended_pid() {
  // The child exits at once. _exit skips atexit handlers and stdio flushing inherited from the
  // test process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // After waitpid has reaped the child, its pid names no running process.
  return child;
}

}  // namespace

TEST_F(GpuOnFakeNvml, GpuProcessesFromEveryListWithTheirNewestUtilisationAndWhoRunsThem) {
  const int self = ::getpid();
  const int gone = ended_pid();
  const std::string pids = std::to_string(self) + " " + std::to_string(gone);
  // Memory 1000 is listed on both the compute and the graphics list. "na" gives the ended process
  // no memory figure, and the trailing "3 1" gives the MIG GPU's process its instance ids.
  const std::string gpus =
      "gpu uuid=GPU-a\n"
      "gpu uuid=GPU-mig mig=1\n"
      // This test process is in two lists: one process of kind both, its memory counted once.
      "process 0 compute " + std::to_string(self) + " 1000\n"
      "process 0 graphics " + std::to_string(self) + " 1000\n"
      "process 0 mps " + std::to_string(gone) + " na\n"
      "process 1 compute " + std::to_string(self) + " 2048 3 1\n";
  // Two utilisation samples for this process on GPU 0, at times 100 and 200. Only the newer one,
  // 50/51/52/53, may be used. The GPU 1 line is never read.
  const std::string utilization = "putil 0 " + std::to_string(self) + " 100 10 11 12 13\n" +
                                  "putil 0 " + std::to_string(self) + " 200 50 51 52 53\n" +
                                  "putil 1 " + std::to_string(self) + " 200 99 99 99 99\n";
  script(gpus + utilization);
  double now = TICK_TIME;
  GpuCollector gpu = process_collector(2.0, now);
  std::vector<Sample> samples = gpu.collect();
  // The process companion runs on the first tick.
  EXPECT_EQ(gpu.companions_ticked(), std::vector<std::string>{"gpu_processes"});
  ASSERT_EQ(of_collector(samples, "gpu").size(), 2u);
  std::vector<Sample> processes = of_collector(samples, "gpu_processes");
  // Three processes: this one on GPU 0 (kind both), the ended one on GPU 0, and this one on GPU 1.
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(samples.back().collector(), "gpu_processes") << "the GPUs' samples come first";

  const passwd* user = ::getpwuid(::getuid());
  const Sample& both = processes[0];  // pids in order on each GPU; the ended one is higher or lower
  // The ended pid may sort before or after this one, so the two GPU 0 samples are told apart by
  // pid.
  const Sample& mine = both.meta_value("pid")->as_int() == self ? both : processes[1];
  const Sample& ended = &mine == &processes[0] ? processes[1] : processes[0];
  EXPECT_EQ(mine.resource_key(), "GPU-a/" + std::to_string(self));
  EXPECT_EQ(mine.metrics(), (MetricMap{{"used_memory_bytes", MetricValue(1000)},
                                       {"sm_util_pct", MetricValue(50)},
                                       {"memory_util_pct", MetricValue(51)},
                                       {"encoder_util_pct", MetricValue(52)},
                                       {"decoder_util_pct", MetricValue(53)}}));
  EXPECT_EQ(meta_keys(mine), (std::vector<std::string>{"gpu_index", "gpu_uuid", "pid", "name", "user", "kind",
                                                       "container_id", "pod_uid", "slurm_job_id", "systemd_unit",
                                                       "cgroup"}));
  EXPECT_EQ(*mine.meta_value("kind"), Value("both"));
  // The name is cut to 15 characters, the length of a process name in /proc.
  EXPECT_EQ(*mine.meta_value("name"), Value(std::string(program_invocation_short_name).substr(0, 15)));
  // The user is the passwd name, or the uid as a number when there is no entry.
  EXPECT_EQ(*mine.meta_value("user"), Value(user ? user->pw_name : std::to_string(::getuid())));
  EXPECT_FALSE(mine.meta_value("cgroup")->as_str().empty()) << "read from this machine's /proc";

  // Ended between NVML's list and the /proc read: its NVML figures, no one's name.
  EXPECT_EQ(*ended.meta_value("kind"), Value("mps"));
  EXPECT_TRUE(ended.metric("used_memory_bytes")->is_null()) << "memory NVML could not give";
  EXPECT_TRUE(ended.metric("sm_util_pct")->is_null());
  for (const char* key : {"name", "user", "container_id", "cgroup"}) {
    EXPECT_EQ(*ended.meta_value(key), Value("")) << key;
  }

  // On MIG: the instance ids, and no per-process utilisation (not even asked for).
  const Sample& mig = processes[2];
  EXPECT_EQ(mig.resource_key(), "GPU-mig/" + std::to_string(self));
  EXPECT_EQ(*mig.meta_value("gpu_instance_id"), Value(3));
  EXPECT_EQ(*mig.meta_value("compute_instance_id"), Value(1));
  EXPECT_TRUE(mig.metric("sm_util_pct")->is_null());
  const std::vector<std::string> calls = take_calls();
  // GPU 0 is asked twice with 0 as the newest time seen, once for the count and once for the
  // samples. The MIG GPU is never asked.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlDeviceGetProcessUtilization 0 0"), 2)
      << "asked for the count of samples, then for them";
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("nvmlDeviceGetProcessUtilization 1"); }),
            0);

  // The next reading asks for samples newer than the newest seen: none, so null.
  now += 2.0;
  samples = gpu.collect();
  processes = of_collector(samples, "gpu_processes");
  ASSERT_EQ(processes.size(), 3u);
  for (const Sample& process : processes) EXPECT_TRUE(process.metric("sm_util_pct")->is_null());
  EXPECT_THAT(take_calls(), ::testing::Contains("nvmlDeviceGetProcessUtilization 0 200"));
  EXPECT_THAT(take_log(), IsEmpty()) << "nothing is logged per process";
}

TEST_F(GpuOnFakeNvml, GpuProcessesAreReadOnTheirOwnIntervalAndTickAlsoWhenThereAreNone) {
  script("gpu uuid=GPU-a\n");
  double now = TICK_TIME;
  GpuCollector gpu = process_collector(6.0, now);
  ASSERT_EQ(gpu.companions().size(), 1u);
  EXPECT_EQ(gpu.companions()[0].name, "gpu_processes");
  EXPECT_EQ(gpu.companions()[0].interval, 6.0);
  // GPU ticks 2 s apart (a little more, as the scheduler spaces them): the
  // processes are read at the first, then once 6 s have passed.
  const std::vector<bool> expected = {true, false, false, true, false, false, true};
  for (std::size_t tick = 0; tick < expected.size(); ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(gpu.collect().size(), 1u) << "no process: the GPU's sample only";
    EXPECT_EQ(gpu.companions_ticked().size(), expected[tick] ? 1u : 0u);
    const std::vector<std::string> calls = take_calls();
    // With no process running, the count query is the only process call made on a reading tick.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlDeviceGetComputeRunningProcesses_v3 0"),
              expected[tick] ? 1 : 0)
        << "asked for the count, and no more with none running";
    now += 2.01;
  }
  // The default collector has no process reading, so it has no companions and makes no process
  // call.
  GpuCollector without = collector();
  EXPECT_THAT(without.companions(), IsEmpty());
  without.collect();
  EXPECT_THAT(without.companions_ticked(), IsEmpty());
  const std::vector<std::string> calls = take_calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.find("RunningProcesses") != std::string::npos; }),
            0)
      << "processes are read only when switched on";
}

}  // namespace dorvane
