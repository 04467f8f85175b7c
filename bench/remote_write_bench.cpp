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

#include "core/json.h"
#include "export/remote_write.h"
#include "gpu_host.h"

namespace dorvane {
namespace {

constexpr std::size_t SAMPLES = 1000;
constexpr double INTERVAL = 10;

std::vector<Sample> one_tick(double at) {
  std::vector<Sample> tick;
  tick.push_back(bench::cpu_sample(at));
  tick.push_back(bench::memory_sample(at));
  tick.push_back(bench::os_sample(at));
  for (Sample& sample : bench::disk_samples(at)) tick.push_back(std::move(sample));
  for (Sample& sample : bench::network_samples(at)) tick.push_back(std::move(sample));
  for (Sample& sample : bench::gpu_samples(at, INTERVAL)) tick.push_back(std::move(sample));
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
    for (const std::string& row : rows) add_series(batch, *sample_from_json(row));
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
