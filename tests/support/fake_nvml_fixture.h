// The fake libnvidia-ml (tests/fake_nvml) as the GPU tests drive it: loaded by
// the same dlopen path production uses, its devices and failures come from a
// script file the test writes, and its call record shows which NVML entry
// points were called.
//
// Note: the fake is built with the soname libnvidia-ml.so.1, so while a test
// holds it loaded, a binding with the default library names finds it too.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "collectors/gpu.h"
#include "core/logging.h"
#include "core/worker_pool.h"
#include "local_probe.h"
#include "platform/nvml.h"
#include "test_support.h"

namespace dorvane {

inline constexpr double TICK_TIME = 1779163629.75;
inline constexpr const char* LOGGER = "dorvane_agent.collectors.gpu";

inline std::string info_line(const std::string& message) { return std::string("INFO ") + LOGGER + ": " + message; }
inline std::string warning_line(const std::string& message) { return std::string("WARNING ") + LOGGER + ": " + message; }

// What a library without the NVLink, field value and fabric queries makes the
// collector say, once each, at its first tick.
inline const std::vector<std::string> MISSING_NVLINK_QUERY_LINES = {
    std::string("DEBUG ") + LOGGER + ": NVML library lacks the entry point for field values: those readings stay null",
    std::string("DEBUG ") + LOGGER + ": NVML library lacks the entry point for NVLink state: those readings stay null",
    std::string("DEBUG ") + LOGGER + ": NVML library lacks the entry point for fabric info: those readings stay null"};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> metric_keys(const Sample& sample) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.metrics()) keys.push_back(key);
  return keys;
}

inline std::vector<std::string> meta_keys(const Sample& sample) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.meta()) keys.push_back(key);
  return keys;
}

inline std::vector<std::string> resource_keys(const std::vector<Sample>& samples) {
  std::vector<std::string> keys;
  for (const Sample& sample : samples) keys.push_back(sample.resource_key());
  return keys;
}

// The keys every GPU had before the health readings, in their order.
inline const std::vector<std::string> BASIC_METRIC_KEYS = {
    "utilization_pct", "memory_used_bytes", "memory_free_bytes",  "memory_total_bytes",
    "temperature_c",   "power_draw_w",      "power_limit_w",      "fan_speed_pct",
    "clock_graphics_mhz", "clock_memory_mhz", "ecc_errors_total"};
// The health readings, after them.
inline const std::vector<std::string> HEALTH_METRIC_KEYS = {
    "xid_errors", "last_xid", "ecc_uncorrected_volatile", "ecc_uncorrected_aggregate",
    "remapped_rows_correctable", "remapped_rows_uncorrectable", "row_remap_pending", "row_remap_failed",
    "retired_pages_pending", "clock_event_reasons", "throttle_hw_slowdown", "throttle_hw_thermal",
    "throttle_hw_power_brake", "throttle_sw_power_cap", "throttle_sw_thermal", "pcie_link_gen",
    "pcie_link_width", "pcie_replay_errors", "energy_mj", "clock_sm_mhz", "power_limit_enforced_w",
    "memory_copy_util_pct"};
// The NVLink and fabric readings, after those.
inline const std::vector<std::string> NVLINK_METRIC_KEYS = {
    "nvlink_links_active",    "nvlink_links_down",      "nvlink_crc_flit_errors", "nvlink_crc_data_errors",
    "nvlink_replay_errors",   "nvlink_recovery_errors", "nvlink_tx_bytes",        "nvlink_rx_bytes",
    "fabric_ok"};
inline const std::vector<std::string> METRIC_KEYS = [] {
  std::vector<std::string> keys = BASIC_METRIC_KEYS;
  keys.insert(keys.end(), HEALTH_METRIC_KEYS.begin(), HEALTH_METRIC_KEYS.end());
  keys.insert(keys.end(), NVLINK_METRIC_KEYS.begin(), NVLINK_METRIC_KEYS.end());
  return keys;
}();
// Meta of a library without the MIG mode query, then of one with it.
inline const std::vector<std::string> BASIC_META_KEYS = {"name",         "uuid",     "index",     "driver_version",
                                                  "cuda_version", "pcie_gen", "pcie_width"};
inline const std::vector<std::string> META_KEYS = {"name",     "uuid",       "index",   "driver_version", "cuda_version",
                                            "pcie_gen", "pcie_width", "mig_mode"};
// Null on a healthy GPU of the fake: no XID seen yet, a GPU that remaps
// rows does not report retired pages, and one without NVLink or fabric
// reports neither.
inline const std::vector<std::string> NULL_WHEN_HEALTHY = [] {
  std::vector<std::string> keys = {"last_xid", "retired_pages_pending"};
  keys.insert(keys.end(), NVLINK_METRIC_KEYS.begin(), NVLINK_METRIC_KEYS.end());
  return keys;
}();

// Two healthy GPUs with every reading distinct, so a swapped field shows.
inline const std::string TWO_GPUS =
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
  explicit FakeLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(::dlerror());
    calls_ = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "fake_nvml_calls"));
    clear_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "fake_nvml_clear_calls"));
    if (calls_ == nullptr || clear_ == nullptr) throw std::runtime_error("not the fake NVML library");
    clear_();
  }
  ~FakeLibrary() { ::dlclose(handle_); }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;

  // The calls since the last look, one "<entry point> <arguments>" each.
  std::vector<std::string> take_calls() {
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
  void SetUp() override {
    configure_logging(DEBUG, &log_);
    ::setenv("DORVANE_FAKE_NVML_SCRIPT", dir_.file("script").c_str(), 1);
    fake_ = std::make_unique<FakeLibrary>(DORVANE_FAKE_NVML_PATH);
  }
  void TearDown() override {
    ::unsetenv("DORVANE_FAKE_NVML_SCRIPT");
    configure_logging(INFO, nullptr);
  }

  void script(const std::string& text) { dir_.write("script", text); }

  // A collector over the library at `path` whose wall clock reads TICK_TIME
  // and counts its readings.
  GpuCollector collector(const std::string& path = DORVANE_FAKE_NVML_PATH) {
    return GpuCollector(testing::gpu_probe(testing::nvml_at(path)), [this] {
      ++clock_readings_;
      return TICK_TIME;
    });
  }

  std::vector<std::string> take_calls() { return fake_->take_calls(); }

  // Log lines without their time stamps: "LEVEL logger: message".
  std::vector<std::string> take_log() {
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(log_.str())) {
      const auto after_date = line.find(' ');
      const auto after_time = line.find(' ', after_date + 1);
      lines.push_back(line.substr(after_time + 1));
    }
    log_.str("");
    return lines;
  }

  testing::TempDir dir_;
  std::ostringstream log_;
  std::unique_ptr<FakeLibrary> fake_;
  int clock_readings_ = 0;
};

}  // namespace dorvane
