// One scrape's worth of everything: every collector delivering every key it
// has (a lost GPU beside the healthy ones), the agent's health with every
// member set and the process figures, with label values from a hostile host:
// double quotes, backslashes, line breaks, non-ASCII text and mount points
// with spaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/gpu.h"
#include "export/exposition.h"
#include "gpu_readings.h"

namespace dorvane::testing {

// Builds one delivery per collector. All six collectors are tracked first and each is then
// delivered exactly once with the last argument 0, so the result holds no collector without data.
// Every label value below that becomes a sample key or a meta value carries characters that
// exposition must escape or carry through unchanged.
inline LatestSamples every_collector_delivering() {
  LatestSamples samples;
  for (const char* collector : {"cpu", "memory", "os", "disk", "network", "gpu"}) samples.track(collector, 10);
  samples.deliver("cpu",
                  {Sample("cpu", 1.0, "cpu",
                          {{"utilization_pct", 12.5}, {"load_1", 0.5}, {"load_5", 1.25}, {"load_15", 2.0},
                           {"freq_mhz", 2100.0}})},
                  0);
  // Byte counts use std::int64_t, because the totals here exceed 32 bits. For example, the swap
  // total 1 << 33 is 8589934592.
  samples.deliver("memory",
                  {Sample("memory", 1.0, "memory",
                          {{"total_bytes", std::int64_t{540000000000}}, {"used_bytes", std::int64_t{120000000000}},
                           {"available_bytes", std::int64_t{400000000000}}, {"cached_bytes", std::int64_t{9000000}},
                           {"buffers_bytes", std::int64_t{800000}}, {"swap_total_bytes", std::int64_t{1} << 33},
                           {"swap_used_bytes", std::int64_t{4096}}})},
                  0);
  // The hostname is both the sample's key and its hostname meta. The distribution combines double
  // quotes, a backslash and a line break in one value, so every escape is checked in a single
  // label.
  samples.deliver("os",
                  {Sample("os", 1.0, "gpu-nöde \"7\"", {{"uptime_sec", 86400.5}},
                          {{"hostname", "gpu-nöde \"7\""}, {"kernel", "6.1.0-18-amd64 #1 SMP"},
                           {"distribution", "Odd \"Quoted\" Linux\\12\n(bookworm)"}, {"architecture", "x86_64"},
                           {"boot_time", "2023-11-14T22:13:20Z"}})},
                  0);
  // Each disk is its own Sample, keyed by its mount point. The same string is repeated in the
  // mountpoint meta, so escaping is checked both as a key and as a meta value.
  std::vector<Sample> disks;
  // There are seven mount points: plain root, a space, double quotes, backslashes (one of them
  // trailing), a line break, multibyte text, and a lone 0xE9 byte followed by '-'. That last byte
  // sequence is not valid UTF-8.
  const std::vector<std::string> mountpoints = {
      "/", "/mnt/with spaces", "/mnt/a \"quoted\" b", "/mnt/back\\slash\\", "/mnt/two\nlines", "/mnt/données/日本",
      "/mnt/latin\xe9-1"};
  // All seven disks share the same figures, so a difference in output can only come from the mount
  // point. The device meta also carries double quotes.
  for (const std::string& mountpoint : mountpoints) {
    disks.emplace_back("disk", 1.0, mountpoint,
                       MetricMap{{"total_bytes", std::int64_t{4000000000000}}, {"used_bytes", std::int64_t{1000000000}},
                                 {"available_bytes", std::int64_t{2999000000000}}, {"read_bytes_per_sec", 1024.0},
                                 {"write_bytes_per_sec", 4096.5}},
                       MetaMap{{"fstype", "fuse.sshfs"}, {"mountpoint", mountpoint}, {"device", "user@host:/\"x\""}});
  }
  samples.deliver("disk", std::move(disks), 0);
  // There are three interfaces with identical counters, one of them named with a non-ASCII
  // character. Error counters are integers, while the per-second rates are doubles.
  std::vector<Sample> interfaces;
  for (const char* device : {"eth0", "enp1s0f0", "wlan-ü"}) {
    interfaces.emplace_back("network", 1.0, device,
                            MetricMap{{"errors_in", std::int64_t{0}}, {"errors_out", std::int64_t{3}},
                                      {"bytes_recv_per_sec", 125000.0}, {"bytes_sent_per_sec", 98000.0},
                                      {"packets_recv_per_sec", 900.0}, {"packets_sent_per_sec", 700.0}});
  }
  samples.deliver("network", std::move(interfaces), 0);
  std::vector<Sample> gpus;
  // Two healthy GPUs share every reading from every_gpu_reading. The UUID is overwritten with an
  // index suffix ("-0", "-1") so that their keys differ. Both get a name containing double quotes
  // and a backslash.
  for (unsigned i = 0; i < 2; ++i) {
    GpuReadings r = every_gpu_reading(i);
    r.uuid = "GPU-5e6f0a1b-" + std::to_string(i);
    r.name = "NVIDIA \"H100\" 80GB\\HBM3";
    gpus.push_back(gpu_sample(r, 1.0));
  }
  // A third GPU with index 2 carries only gpu_lost set to true and no readings. It stands beside
  // the two healthy ones that used indices 0 and 1.
  gpus.emplace_back("gpu", 1.0, "GPU-lost", MetricMap{{"gpu_lost", MetricValue(true)}},
                    MetaMap{{"name", "NVIDIA H100"}, {"uuid", "GPU-lost"}, {"index", std::int64_t{2}}});
  samples.deliver("gpu", std::move(gpus), 0);
  return samples;
}

// Every member of the agent's health is set. samples_dropped carries two reasons so that a
// labelled, multi-value family is produced. commands mixes an "ok" and a "failed" result.
inline AgentHealthMetrics every_health_reading() {
  AgentHealthMetrics health;
  health.version = "1.4.0~rc1";
  // This is the same second as the process start_time in every_process_figure, which adds half a
  // second to it.
  health.start_time = 1700000000;
  health.buffer_rows = 12;
  health.buffer_oldest_sample_age_sec = 2.5;
  health.samples_sent = 123456;
  health.samples_dropped = {{"evicted", 5}, {"disk_full", 1}};
  health.connected = true;
  health.connection_attempts = 3;
  // Each of the six collectors delivered above gets one health entry with identical figures.
  for (const char* collector : {"cpu", "memory", "os", "disk", "network", "gpu"}) {
    health.collectors.push_back({collector, 0.002, 1.7e9});
  }
  health.commands = {{"apt_check", "ok", 4}, {"apt_upgrade", "failed", 1}};
  return health;
}

// Every process figure is set. The virtual size 104857600 is exactly 100 × 1048576 bytes.
inline ProcessStats every_process_figure() {
  ProcessStats process;
  process.cpu_seconds = 1.25;
  process.resident_bytes = 11218944;
  process.virtual_bytes = 104857600;
  process.start_time = 1700000000.5;
  process.open_fds = 12;
  process.max_fds = 1024;
  return process;
}

}  // namespace dorvane::testing
