// Remote write of 1,000 samples of a GPU host (per 10 s tick: cpu, memory,
// os, 3 mounts, 2 interfaces and 8 GPUs with every reading, so the GPUs make
// half the samples and most of the series): the time per 1,000 samples from
// the queue's JSON to the compressed body, from samples to the body, and of
// encoding and compressing alone; the body's size (`bytes`), the protobuf's
// (`raw_bytes`) and the series points (`points`).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collectors/gpu.h"
#include "core/json.h"
#include "export/remote_write.h"
// The tests' GPU with every reading (bench/CMakeLists.txt gives only some
// programs the tests' support folder).
#include "../tests/support/gpu_readings.h"

namespace dorvane {
namespace {

constexpr std::size_t SAMPLES = 1000;
constexpr double INTERVAL = 10;

std::vector<Sample> one_tick(double at) {
  std::vector<Sample> tick;
  tick.emplace_back("cpu", at, "cpu",
                    MetricMap{{"utilization_pct", 12.5}, {"load_1", 0.5}, {"load_5", 1.25}, {"load_15", 2.0},
                              {"freq_mhz", 2100.0}});
  tick.emplace_back("memory", at, "memory",
                    MetricMap{{"total_bytes", std::int64_t{540000000000}}, {"used_bytes", std::int64_t{120000000000}},
                              {"available_bytes", std::int64_t{400000000000}}, {"cached_bytes", std::int64_t{9000000}},
                              {"buffers_bytes", std::int64_t{800000}}, {"swap_total_bytes", std::int64_t{0}},
                              {"swap_used_bytes", std::int64_t{0}}});
  tick.emplace_back("os", at, "gpu-node-7", MetricMap{{"uptime_sec", 86400.5 + at}},
                    MetaMap{{"hostname", "gpu-node-7"}, {"kernel", "6.1.0-18-amd64"},
                            {"distribution", "Debian GNU/Linux 12 (bookworm)"}, {"architecture", "x86_64"},
                            {"boot_time", "2023-11-14T22:13:20Z"}});
  for (int i = 0; i < 3; ++i) {
    const std::string mountpoint = i == 0 ? "/" : "/mnt/volume-" + std::to_string(i);
    tick.emplace_back("disk", at, mountpoint,
                      MetricMap{{"total_bytes", std::int64_t{4000000000000}},
                                {"used_bytes", std::int64_t{1000000000} + static_cast<std::int64_t>(at)},
                                {"available_bytes", std::int64_t{2999000000000}}, {"read_bytes_per_sec", 1024.0},
                                {"write_bytes_per_sec", 4096.0}},
                      MetaMap{{"fstype", "xfs"}, {"mountpoint", mountpoint},
                              {"device", "/dev/nvme" + std::to_string(i) + "n1p1"}});
  }
  for (int i = 0; i < 2; ++i) {
    tick.emplace_back("network", at, "enp" + std::to_string(i) + "s0",
                      MetricMap{{"errors_in", std::int64_t{0}}, {"errors_out", std::int64_t{3}},
                                {"bytes_recv_per_sec", 125000.0 + at}, {"bytes_sent_per_sec", 98000.0},
                                {"packets_recv_per_sec", 900.0}, {"packets_sent_per_sec", 700.0}});
  }
  for (unsigned i = 0; i < 8; ++i) {
    GpuReadings r = testing::every_gpu_reading(i);
    r.uuid = "GPU-5e6f0a1b-" + std::to_string(i);
    r.name = "NVIDIA H100 80GB HBM3";
    r.temperature_c = 60 + static_cast<unsigned>(at / INTERVAL) % 20;
    r.energy_mj = 987654321098 + static_cast<unsigned long long>(at) * 700000;
    tick.push_back(gpu_sample(r, at));
  }
  return tick;
}

std::vector<Sample> thousand_samples() {
  std::vector<Sample> samples;
  for (double at = 1700000000; samples.size() < SAMPLES; at += INTERVAL) {
    for (Sample& sample : one_tick(at)) {
      if (samples.size() < SAMPLES) samples.push_back(std::move(sample));
    }
  }
  return samples;
}

const LabelSet COMMON = {{"instance", "gpu-node-7"}, {"job", "dorvane-agent"}, {"cluster", "eu-train-2"}};

void add_series(WriteBatch& batch, const Sample& sample) {
  for (TimeSeries& series :
       sample_series(sample, static_cast<std::int64_t>(sample.collected_at() * 1000), COMMON)) {
    batch.add(std::move(series));
  }
}

void report(benchmark::State& state, const WriteBatch& batch, const std::string& body) {
  state.counters["bytes"] = static_cast<double>(body.size());
  state.counters["raw_bytes"] = static_cast<double>(encode_write_request(batch.series()).size());
  state.counters["points"] = static_cast<double>(batch.points());
}

// What the sender does with 1,000 rows of the queue: read each JSON form
// back, take its series into one request, encode and compress it.
void BM_QueueRowsToBody(benchmark::State& state) {
  std::vector<std::string> rows;
  for (const Sample& sample : thousand_samples()) rows.push_back(to_json(sample.to_dict(), JsonStyle::Spaced));
  WriteBatch batch;
  std::string body;
  for (auto _ : state) {
    batch.clear();
    for (const std::string& row : rows) add_series(batch, *sample_from_dict(parse_json(row)));
    body = batch.body();
    benchmark::DoNotOptimize(body.data());
  }
  report(state, batch, body);
}

void BM_SamplesToBody(benchmark::State& state) {
  const std::vector<Sample> samples = thousand_samples();
  WriteBatch batch;
  std::string body;
  for (auto _ : state) {
    batch.clear();
    for (const Sample& sample : samples) add_series(batch, sample);
    body = batch.body();
    benchmark::DoNotOptimize(body.data());
  }
  report(state, batch, body);
}

void BM_EncodeAndCompress(benchmark::State& state) {
  WriteBatch batch;
  for (const Sample& sample : thousand_samples()) add_series(batch, sample);
  std::string body;
  for (auto _ : state) {
    body = batch.body();
    benchmark::DoNotOptimize(body.data());
  }
  report(state, batch, body);
}

void BM_EncodeOnly(benchmark::State& state) {
  WriteBatch batch;
  for (const Sample& sample : thousand_samples()) add_series(batch, sample);
  std::string raw;
  for (auto _ : state) {
    raw = encode_write_request(batch.series());
    benchmark::DoNotOptimize(raw.data());
  }
  report(state, batch, batch.body());
}

BENCHMARK(BM_QueueRowsToBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplesToBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeAndCompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dorvane
