// Writing and reading one full metrics frame: 100 disk samples of about 300
// bytes of JSON each, as the drain task sends them.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.h"
#include "net/protocol.h"

namespace {

using dorvane::List;
using dorvane::Map;
using dorvane::Value;

// Metrics shift with i so no two samples are alike; disk_read_iops is a null Value, and the device
// cycles over 8 partitions (i = 9 gives nvme0n1p1).
Value disk_sample(int i) {
  const std::string mount = "/srv/data" + std::to_string(i);
  return Map{
      {"collector", "disk"},
      {"collected_at", "2024-05-01T12:00:00Z"},
      {"resource_key", mount},
      {"metrics", Map{{"disk_total_bytes", std::int64_t{3'840'755'982'336}},
                      {"disk_used_bytes", std::int64_t{1'234'567'890'123} + i},
                      {"disk_free_bytes", std::int64_t{2'606'188'092'213} - i},
                      {"disk_used_percent", 32.1 + i * 0.01},
                      {"disk_read_bytes_per_sec", 1048576.5 + i},
                      {"disk_write_bytes_per_sec", 0.0},
                      {"disk_read_iops", Value()}}},
      {"meta", Map{{"device", "/dev/nvme0n1p" + std::to_string(i % 8)}, {"fstype", "ext4"}}},
  };
}

List samples() {
  List out;
  // Fills the frame to its maximum sample count.
  for (int i = 0; i < dorvane::MAX_SAMPLES_PER_FRAME; ++i) out.push_back(disk_sample(i));
  return out;
}

void BM_SerializeMetricsFrame(benchmark::State& state) {
  // Built once outside the loop, so only serialize is timed.
  const Value frame = dorvane::build_metrics("gpu-node-01", 42, samples(), true);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = dorvane::serialize(frame);
    // Summed over all iterations for the throughput that SetBytesProcessed reports.
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // An extra serialize after the timed loop, run only to record one frame's size.
  state.counters["frame_bytes"] = static_cast<double>(dorvane::serialize(frame).size());
}
BENCHMARK(BM_SerializeMetricsFrame);

void BM_ParseMetricsFrame(benchmark::State& state) {
  // Serialized once, so each iteration times parsing alone.
  const std::string text =
      dorvane::serialize(dorvane::build_metrics("gpu-node-01", 42, samples(), true));
  for (auto _ : state) {
    Value frame = dorvane::parse_message(text, false);
    benchmark::DoNotOptimize(frame);
  }
  // Each iteration parses the same text, so the bytes are iterations times its size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMetricsFrame);

// One sample as the runtime stores it in the buffer (spaced separators).
void BM_SamplePayloadSpaced(benchmark::State& state) {
  const Value sample = disk_sample(7);
  for (auto _ : state) {
    // DoNotOptimize keeps the returned string from being discarded unused.
    benchmark::DoNotOptimize(dorvane::to_json(sample, dorvane::JsonStyle::Spaced));
  }
  // Measured once after the loop, outside the timing.
  state.counters["payload_bytes"] =
      static_cast<double>(dorvane::to_json(sample, dorvane::JsonStyle::Spaced).size());
}
BENCHMARK(BM_SamplePayloadSpaced);

}  // namespace
