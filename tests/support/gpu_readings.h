// A GPU whose every reading is there, for tests and benchmarks that need each
// key of the GPU sample.
#pragma once

#include "collectors/gpu.h"

namespace dorvane::testing {

// Builds one complete reading in which only the index comes from the caller. Every other member
// gets a fixed value, so two calls with the same index give identical fields.
inline GpuReadings every_gpu_reading(unsigned index) {
  GpuReadings readings;
  readings.index = index;
  readings.uuid = "GPU-1";
  readings.name = "GPU";
  readings.utilization = nvmlUtilization_t{87, 41};
  // nvmlMemory_t's order is total, free, used, so 4 free plus 4 used matches the total of 8.
  readings.memory = nvmlMemory_t{8, 4, 4};
  readings.temperature_c = 71;
  // Usage is below both this limit and the enforced limit of 650500.
  readings.power_usage_mw = 612345;
  readings.power_limit_mw = 700000;
  readings.driver_version = "550.54.15";
  readings.fan_speed_pct = 33;
  readings.clock_graphics_mhz = 1980;
  readings.clock_memory_mhz = 2619;
  readings.ecc_corrected_volatile = 6;
  readings.cuda_version = "12.4";
  readings.max_pcie_link_generation = 5;
  readings.max_pcie_link_width = 16;
  readings.xid_errors = 2;
  readings.last_xid = 79;
  readings.ecc_uncorrected_volatile = 4;
  readings.ecc_uncorrected_aggregate = 9;
  readings.remapped_rows = RemappedRows{12, 1, false, true};
  readings.retired_pages_pending = true;
  readings.clock_event_reasons = 0x44;
  readings.pcie_link_generation = 3;
  readings.pcie_link_width = 8;
  readings.pcie_replay_errors = 17;
  // The value is larger than 2^32 (4294967296), so any 32-bit truncation would change it.
  readings.energy_mj = 987654321098;
  readings.clock_sm_mhz = 1755;
  readings.enforced_power_limit_mw = 650500;
  readings.mig_mode = MigMode{NVML_DEVICE_MIG_DISABLE, NVML_DEVICE_MIG_ENABLE};
  // 5ull << 30 is 5368709120. The last two members are value-initialized.
  readings.nvlink = NvLinkReadings{18, 0, 1, 2, 3, 4, 5ull << 30, 6ull << 30, {}, {}};
  readings.fabric = GpuFabricInfo{GPU_FABRIC_STATE_COMPLETED, NVML_SUCCESS, 0x2u};
  return readings;
}

}  // namespace dorvane::testing
