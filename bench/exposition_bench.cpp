// One scrape of a host with 8 GPUs, 20 mounts and 10 interfaces, rendered
// into a reused buffer in both formats: the time per scrape, its size
// (`bytes`) and the heap allocations a scrape makes once the buffer has
// grown (`allocs`, counted by this program's operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "collectors/gpu.h"
#include "export/exposition.h"
#include "gpu_readings.h"

namespace {
// Incremented by every call to the replacement operator new below, from any thread; relaxed
// ordering is enough because only the total is read, once before and once after the timed loop.
std::atomic<long> allocations{0};
}  // namespace

// Counts the allocation and then takes the memory from malloc; a zero-byte request is raised to
// one byte so that it still gets its own non-null pointer, and a failed malloc throws bad_alloc.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair of the operator new above: it takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so that sized deallocations of memory from the operator new
// above also go back to free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace dorvane {
namespace {

// Builds one fixed host: 1 cpu, 1 memory and 1 os sample, 20 disks, 10 interfaces and 8 GPUs, so
// 41 samples in all across six collectors.
LatestSamples big_host() {
  LatestSamples samples;
  // Each of the six collectors is tracked before any samples for it are delivered below.
  for (const char* collector : {"cpu", "memory", "os", "disk", "network", "gpu"}) samples.track(collector, 10);
  samples.deliver("cpu",
                  {Sample("cpu", 1.0, "cpu",
                          {{"utilization_pct", 12.5}, {"load_1", 0.5}, {"load_5", 1.25}, {"load_15", 2.0},
                           {"freq_mhz", 2100.0}})},
                  0);
  samples.deliver("memory",
                  {Sample("memory", 1.0, "memory",
                          {{"total_bytes", std::int64_t{540000000000}}, {"used_bytes", std::int64_t{120000000000}},
                           {"available_bytes", std::int64_t{400000000000}}, {"cached_bytes", std::int64_t{9000000}},
                           {"buffers_bytes", std::int64_t{800000}}, {"swap_total_bytes", std::int64_t{0}},
                           {"swap_used_bytes", std::int64_t{0}}})},
                  0);
  samples.deliver("os",
                  {Sample("os", 1.0, "gpu-node-7", {{"uptime_sec", 86400.5}},
                          {{"hostname", "gpu-node-7"}, {"kernel", "6.1.0-18-amd64"},
                           {"distribution", "Debian GNU/Linux 12 (bookworm)"}, {"architecture", "x86_64"},
                           {"boot_time", "2023-11-14T22:13:20Z"}})},
                  0);
  std::vector<Sample> disks;
  for (int i = 0; i < 20; ++i) {
    // The mountpoint is both the sample's resource key and a meta field, so each of the 20 disks
    // differs in both.
    const std::string mountpoint = "/mnt/volume-" + std::to_string(i);
    disks.emplace_back("disk", 1.0, mountpoint,
                       MetricMap{{"total_bytes", std::int64_t{4000000000000}}, {"used_bytes", std::int64_t{1000000000}},
                                 {"available_bytes", std::int64_t{2999000000000}}, {"read_bytes_per_sec", 1024.0},
                                 {"write_bytes_per_sec", 4096.0}},
                       MetaMap{{"fstype", "xfs"}, {"mountpoint", mountpoint},
                               {"device", "/dev/nvme" + std::to_string(i) + "n1p1"}});
  }
  samples.deliver("disk", std::move(disks), 0);
  std::vector<Sample> interfaces;
  for (int i = 0; i < 10; ++i) {
    interfaces.emplace_back("network", 1.0, "enp" + std::to_string(i) + "s0",
                            MetricMap{{"errors_in", std::int64_t{0}}, {"errors_out", std::int64_t{3}},
                                      {"bytes_recv_per_sec", 125000.0}, {"bytes_sent_per_sec", 98000.0},
                                      {"packets_recv_per_sec", 900.0}, {"packets_sent_per_sec", 700.0}});
  }
  samples.deliver("network", std::move(interfaces), 0);
  std::vector<Sample> gpus;
  for (unsigned i = 0; i < 8; ++i) {
    // Every reading is filled in, then the uuid is made unique per GPU: i = 3 gives
    // "GPU-5e6f0a1b-3".
    GpuReadings r = testing::every_gpu_reading(i);
    r.uuid = "GPU-5e6f0a1b-" + std::to_string(i);
    r.name = "NVIDIA H100 80GB HBM3";
    gpus.push_back(gpu_sample(r, 1.0));
  }
  samples.deliver("gpu", std::move(gpus), 0);
  return samples;
}

// Fixed agent health figures for the scrape, with one collector entry for each of the six
// collectors of big_host and a single command entry.
AgentHealthMetrics health() {
  AgentHealthMetrics h;
  h.version = "1.4.0";
  h.start_time = 1700000000;
  h.buffer_rows = 0;
  h.buffer_oldest_sample_age_sec = 0.0;
  h.samples_sent = 123456;
  h.connected = true;
  h.connection_attempts = 1;
  for (const char* c : {"cpu", "memory", "os", "disk", "network", "gpu"}) h.collectors.push_back({c, 0.002, 1.7e9});
  h.commands = {{"apt_check", "ok", 4}};
  return h;
}

// Inputs are built once, outside the timed loop, so each iteration times only render_exposition
// into the same string.
void scrape(benchmark::State& state, ExpositionFormat format) {
  const LatestSamples samples = big_host();
  const AgentHealthMetrics agent = health();
  const ProcessStats process = read_process_stats();
  std::string out;
  render_exposition(samples, agent, process, 1.0, format, out);  // the buffer grows once
  // Read after the warm-up render, so the buffer's growth is left out and only a steady-state
  // scrape's allocations are counted; kAvgIterations then divides the total by the iterations,
  // e.g. 3000 allocations over 1000 scrapes reports 3.
  const long before = allocations.load();
  for (auto _ : state) {
    render_exposition(samples, agent, process, 1.0, format, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The size of the last render, which is the same for every iteration because the inputs never
  // change.
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// The two benchmarks differ only in the exposition format passed to scrape.
void BM_ScrapeText(benchmark::State& state) { scrape(state, ExpositionFormat::text); }
void BM_ScrapeOpenMetrics(benchmark::State& state) { scrape(state, ExpositionFormat::openmetrics); }
BENCHMARK(BM_ScrapeText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrapeOpenMetrics)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dorvane
