// The samples of one GPU host, collector by collector: cpu, memory, os, 3
// mounts, 2 interfaces and 8 GPUs with every reading (the GPUs make most of
// the series). Values move with the collection time `at`, so that a series
// does not hold one value throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/base.h"
#include "collectors/gpu.h"
#include "gpu_readings.h"

namespace dorvane::bench {

// Number of disk samples per tick; disk_samples names mount 0 "/" and each later one
// "/mnt/volume-<i>".
inline constexpr int HOST_MOUNTS = 3;
inline constexpr int HOST_INTERFACES = 2;
// Unsigned to match the GPU index that gpu_samples passes to every_gpu_reading.
inline constexpr unsigned HOST_GPUS = 8;

// Every metric is fixed; only the timestamp moves with `at`.
inline Sample cpu_sample(double at) {
  return Sample("cpu", at, "cpu",
                MetricMap{{"utilization_pct", 12.5}, {"load_1", 0.5}, {"load_5", 1.25}, {"load_15", 2.0},
                          {"freq_mhz", 2100.0}});
}

// Sizes are fixed 64-bit integers and swap stays at zero, so only the timestamp changes from tick
// to tick.
inline Sample memory_sample(double at) {
  return Sample("memory", at, "memory",
                MetricMap{{"total_bytes", std::int64_t{540000000000}}, {"used_bytes", std::int64_t{120000000000}},
                          {"available_bytes", std::int64_t{400000000000}}, {"cached_bytes", std::int64_t{9000000}},
                          {"buffers_bytes", std::int64_t{800000}}, {"swap_total_bytes", std::int64_t{0}},
                          {"swap_used_bytes", std::int64_t{0}}});
}

inline Sample os_sample(double at) {
  // Uptime grows with the collection time: at 10 it is 86410.5.
  return Sample("os", at, "gpu-node-7", MetricMap{{"uptime_sec", 86400.5 + at}},
                MetaMap{{"hostname", "gpu-node-7"}, {"kernel", "6.1.0-18-amd64"},
                        {"distribution", "Debian GNU/Linux 12 (bookworm)"}, {"architecture", "x86_64"},
                        {"boot_time", "2023-11-14T22:13:20Z"}});
}

inline std::vector<Sample> disk_samples(double at) {
  std::vector<Sample> samples;
  for (int i = 0; i < HOST_MOUNTS; ++i) {
    // Mount 0 is "/" and mount 2 is "/mnt/volume-2", on /dev/nvme2n1p1.
    const std::string mountpoint = i == 0 ? "/" : "/mnt/volume-" + std::to_string(i);
    // used_bytes adds `at` truncated to whole seconds; the other metrics stay fixed.
    samples.emplace_back("disk", at, mountpoint,
                         MetricMap{{"total_bytes", std::int64_t{4000000000000}},
                                   {"used_bytes", std::int64_t{1000000000} + static_cast<std::int64_t>(at)},
                                   {"available_bytes", std::int64_t{2999000000000}}, {"read_bytes_per_sec", 1024.0},
                                   {"write_bytes_per_sec", 4096.0}},
                         MetaMap{{"fstype", "xfs"}, {"mountpoint", mountpoint},
                                 {"device", "/dev/nvme" + std::to_string(i) + "n1p1"}});
  }
  return samples;
}

inline std::vector<Sample> network_samples(double at) {
  std::vector<Sample> samples;
  for (int i = 0; i < HOST_INTERFACES; ++i) {
    // Interfaces are enp0s0 and enp1s0; only bytes_recv_per_sec moves with `at`.
    samples.emplace_back("network", at, "enp" + std::to_string(i) + "s0",
                         MetricMap{{"errors_in", std::int64_t{0}}, {"errors_out", std::int64_t{3}},
                                   {"bytes_recv_per_sec", 125000.0 + at}, {"bytes_sent_per_sec", 98000.0},
                                   {"packets_recv_per_sec", 900.0}, {"packets_sent_per_sec", 700.0}});
  }
  return samples;
}

// `step` turns the time into the temperature's slow walk (a step a tick).
inline std::vector<Sample> gpu_samples(double at, double step) {
  std::vector<Sample> samples;
  for (unsigned i = 0; i < HOST_GPUS; ++i) {
    // Starts from every reading of GPU i, then overrides the identity and the two readings that
    // change over time.
    GpuReadings r = testing::every_gpu_reading(i);
    r.uuid = "GPU-5e6f0a1b-" + std::to_string(i);
    r.name = "NVIDIA H100 80GB HBM3";
    // Stays within 60 to 79, rising one degree per step and wrapping every 20 steps; at 1700000030
    // with step 10, at/step is 170000003 and the remainder 3 gives 63.
    r.temperature_c = 60 + static_cast<unsigned>(at / step) % 20;
    // Grows by 700000 per second of `at`: at 10 adds 7000000.
    r.energy_mj = 987654321098 + static_cast<unsigned long long>(at) * 700000;
    samples.push_back(gpu_sample(r, at));
  }
  return samples;
}

}  // namespace dorvane::bench
