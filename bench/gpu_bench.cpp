// One GPU tick over the fake NVML library (tests/fake_nvml) with 8 GPUs,
// every reading including the health ones (events drained, ECC, remapped
// rows, clock event reasons, current PCIe link, replays, energy, MIG mode),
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
#include <vector>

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
          << "fan=0 clock_graphics=1980 clock_mem=2619 ecc=0 pcie_gen=5 pcie_width=16 mem_util=41 "
          << "ecc_unc_volatile=0 ecc_unc_aggregate=1 remapped_corr=2 remapped_unc=0 clock_reasons=4 link_gen=5 "
          << "link_width=16 replay=3 energy=987654321098 clock_sm=1980 enforced_limit=700000 mig=0 mig_pending=0\n";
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
  GpuCollector collector([] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{DORVANE_FAKE_NVML_PATH}); },
                         wall_now, std::make_shared<WorkerPool>());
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
  using UllFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned long long*);
  const auto set_create = symbol<nvmlReturn_t (*)(nvmlEventSet_t*)>(library, "nvmlEventSetCreate");
  const auto register_events =
      symbol<nvmlReturn_t (*)(nvmlDevice_t, unsigned long long, nvmlEventSet_t)>(library, "nvmlDeviceRegisterEvents");
  const auto set_wait =
      symbol<nvmlReturn_t (*)(nvmlEventSet_t, nvmlEventData_t*, unsigned)>(library, "nvmlEventSetWait_v2");
  const auto remapped_rows = symbol<nvmlReturn_t (*)(nvmlDevice_t, unsigned*, unsigned*, unsigned*, unsigned*)>(
      library, "nvmlDeviceGetRemappedRows");
  const auto clock_reasons = symbol<UllFn>(library, "nvmlDeviceGetCurrentClocksEventReasons");
  const auto link_gen = symbol<UintFn>(library, "nvmlDeviceGetCurrPcieLinkGeneration");
  const auto link_width = symbol<UintFn>(library, "nvmlDeviceGetCurrPcieLinkWidth");
  const auto replay = symbol<UintFn>(library, "nvmlDeviceGetPcieReplayCounter");
  const auto energy = symbol<UllFn>(library, "nvmlDeviceGetTotalEnergyConsumption");
  const auto enforced_limit = symbol<UintFn>(library, "nvmlDeviceGetEnforcedPowerLimit");
  const auto mig_mode = symbol<nvmlReturn_t (*)(nvmlDevice_t, unsigned*, unsigned*)>(library, "nvmlDeviceGetMigMode");

  // Registered once, as the collector does.
  std::vector<nvmlEventSet_t> sets;
  {
    unsigned n = 0;
    init();
    count(&n);
    for (unsigned i = 0; i < n; ++i) {
      nvmlDevice_t device = nullptr;
      nvmlEventSet_t set = nullptr;
      handle(i, &device);
      set_create(&set);
      register_events(device, EVENT_TYPE_XID_CRITICAL_ERROR, set);
      sets.push_back(set);
    }
  }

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
      nvmlEventData_t event;
      while (set_wait(sets[i], &event, 0) == NVML_SUCCESS) {
      }
      unsigned rows[4];
      unsigned long long reasons = 0, millijoules = 0;
      unsigned modes[2];
      ecc(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC_ERROR, &errors);
      ecc(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC, &errors);
      remapped_rows(device, &rows[0], &rows[1], &rows[2], &rows[3]);
      clock_reasons(device, &reasons);
      link_gen(device, &value);
      link_width(device, &value);
      replay(device, &value);
      energy(device, &millijoules);
      clock(device, NVML_CLOCK_SM, &value);
      enforced_limit(device, &value);
      mig_mode(device, &modes[0], &modes[1]);
      benchmark::DoNotOptimize(rows);
      benchmark::DoNotOptimize(reasons);
      benchmark::DoNotOptimize(millijoules);
      benchmark::DoNotOptimize(modes);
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
