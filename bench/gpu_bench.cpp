// One GPU tick over the fake NVML library (tests/fake_nvml) with 8 GPUs,
// against the bare cost of the same NVML calls made straight through dlsym'd
// entry points. The fake answers at once, so the difference per GPU is the
// collector's own overhead on top of NVML: binding, error checks, text
// repair and building the sample.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "collectors/gpu.h"
#include "core/logging.h"
#include "platform/nvml.h"

namespace {

using namespace dorvane;

#ifdef DORVANE_FAKE_NVML_PATH

constexpr int GPUS = 8;

// Writes the script of 8 busy GPUs (no call record, read once) and points the
// fake at it.
class FakeHost {
 public:
  FakeHost() {
    path_ = (std::filesystem::temp_directory_path() / ("dorvane-gpu-bench-" + std::to_string(::getpid()))).string();
    std::ofstream out(path_);
    out << "record off\nreload off\ndriver 550.54.15\ncuda 12040\n";
    for (int i = 0; i < GPUS; ++i) {
      out << "gpu uuid=GPU-" << i << "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 name=NVIDIA%20H100%2080GB%20HBM3 util=87 "
          << "mem_total=85520809984 mem_free=1520809984 mem_used=84000000000 temp=71 power=612345 limit=700000 "
          << "fan=0 clock_graphics=1980 clock_mem=2619 ecc=0 pcie_gen=5 pcie_width=16\n";
    }
    ::setenv("DORVANE_FAKE_NVML_SCRIPT", path_.c_str(), 1);
  }
  ~FakeHost() { std::filesystem::remove(path_); }

 private:
  std::string path_;
};

void per_gpu_counters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * GPUS);
  state.counters["time_per_gpu"] = benchmark::Counter(GPUS, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

void BM_GpuTick(benchmark::State& state) {
  FakeHost host;
  configure_logging(WARNING);
  GpuCollector collector([] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{DORVANE_FAKE_NVML_PATH}); });
  if (collector.collect().size() != GPUS) {
    state.SkipWithError("the fake library did not give 8 GPUs");
    return;
  }
  for (auto _ : state) {
    auto samples = collector.collect();
    benchmark::DoNotOptimize(samples);
  }
  per_gpu_counters(state);
}
BENCHMARK(BM_GpuTick);

template <typename Fn>
Fn symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

void BM_BareNvmlCalls(benchmark::State& state) {
  FakeHost host;
  void* library = ::dlopen(DORVANE_FAKE_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    state.SkipWithError("cannot load the fake library");
    return;
  }
  using UintFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned*);
  using TextFn = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned);
  const auto init = symbol<nvmlReturn_t (*)()>(library, "nvmlInit_v2");
  const auto count = symbol<nvmlReturn_t (*)(unsigned*)>(library, "nvmlDeviceGetCount_v2");
  const auto handle = symbol<nvmlReturn_t (*)(unsigned, nvmlDevice_t*)>(library, "nvmlDeviceGetHandleByIndex_v2");
  const auto uuid = symbol<TextFn>(library, "nvmlDeviceGetUUID");
  const auto utilization = symbol<nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t*)>(library, "nvmlDeviceGetUtilizationRates");
  const auto memory = symbol<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*)>(library, "nvmlDeviceGetMemoryInfo");
  const auto temperature = symbol<nvmlReturn_t (*)(nvmlDevice_t, int, unsigned*)>(library, "nvmlDeviceGetTemperature");
  const auto power = symbol<UintFn>(library, "nvmlDeviceGetPowerUsage");
  const auto limit = symbol<UintFn>(library, "nvmlDeviceGetPowerManagementLimit");
  const auto fan = symbol<UintFn>(library, "nvmlDeviceGetFanSpeed");
  const auto clock = symbol<nvmlReturn_t (*)(nvmlDevice_t, int, unsigned*)>(library, "nvmlDeviceGetClockInfo");
  const auto ecc = symbol<nvmlReturn_t (*)(nvmlDevice_t, int, int, unsigned long long*)>(library, "nvmlDeviceGetTotalEccErrors");
  const auto name = symbol<TextFn>(library, "nvmlDeviceGetName");
  const auto driver = symbol<nvmlReturn_t (*)(char*, unsigned)>(library, "nvmlSystemGetDriverVersion");
  const auto cuda = symbol<nvmlReturn_t (*)(int*)>(library, "nvmlSystemGetCudaDriverVersion");
  const auto pcie_gen = symbol<UintFn>(library, "nvmlDeviceGetMaxPcieLinkGeneration");
  const auto pcie_width = symbol<UintFn>(library, "nvmlDeviceGetMaxPcieLinkWidth");

  for (auto _ : state) {
    unsigned n = 0;
    init();
    count(&n);
    for (unsigned i = 0; i < n; ++i) {
      nvmlDevice_t device = nullptr;
      char text[96];
      unsigned value = 0;
      unsigned long long errors = 0;
      int version = 0;
      nvmlUtilization_t rates;
      nvmlMemory_t bytes;
      handle(i, &device);
      uuid(device, text, sizeof text);
      utilization(device, &rates);
      memory(device, &bytes);
      temperature(device, NVML_TEMPERATURE_GPU, &value);
      power(device, &value);
      limit(device, &value);
      fan(device, &value);
      clock(device, NVML_CLOCK_GRAPHICS, &value);
      clock(device, NVML_CLOCK_MEM, &value);
      ecc(device, NVML_SINGLE_BIT_ECC_ERROR, NVML_VOLATILE_ECC_ERROR, &errors);
      name(device, text, sizeof text);
      driver(text, sizeof text);
      cuda(&version);
      pcie_gen(device, &value);
      pcie_width(device, &value);
      benchmark::DoNotOptimize(text);
      benchmark::DoNotOptimize(value);
      benchmark::DoNotOptimize(errors);
      benchmark::DoNotOptimize(version);
      benchmark::DoNotOptimize(rates);
      benchmark::DoNotOptimize(bytes);
    }
  }
  per_gpu_counters(state);
}
BENCHMARK(BM_BareNvmlCalls);

#endif

}  // namespace
