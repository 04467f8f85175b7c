// One GPU tick over the fake NVML library (tests/fake_nvml) with 8 GPUs,
// every reading including the health ones (events drained, ECC, remapped
// rows, clock event reasons, current PCIe link, replays, energy, MIG mode),
// against the bare cost of the same NVML calls made straight through dlsym'd
// entry points. The fake answers at once, so the difference per GPU is the
// collector's own overhead on top of NVML: binding, error checks, text
// repair and building the sample.
//
// Then the same host with 18 NVLink links and a fabric registration on each
// GPU, and with 64 processes (8 on each GPU, real processes of this machine,
// so that who runs them is read from the real /proc): the agent's own work
// per GPU is BM_GpuTickNvlink - BM_BareNvmlCalls - BM_BareNvlinkCalls, and per
// process (BM_GpuTickNvlinkProcesses - BM_GpuTickNvlink - BM_BareProcessCalls
// - BM_ProcessIdentityReads) / 64, all per tick.
//
// And the same 8-GPU tick as the agent makes it, through its probe process
// (this program, started in probe mode): BM_GpuTickThroughProbeProcess
// against BM_GpuTickInThisProcess, which makes the reader's calls on a worker
// thread of this process as the agent once did. agent_cpu_us and probe_cpu_us
// are the CPU time (user and system) per tick of this process and of the
// probe process; their sum less BM_GpuTickInThisProcess's agent_cpu_us is
// the cost of crossing the process boundary.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "collectors/gpu.h"
#include "core/logging.h"
#include "platform/nvml.h"
#include "platform/process_identity.h"
#include "probe/child_probe.h"
#include "probe/probe_service.h"

namespace {

using namespace dorvane;

#ifdef DORVANE_FAKE_NVML_PATH

constexpr int GPUS = 8;
constexpr int LINKS = 18;
constexpr int PROCESSES_PER_GPU = 8;

// Processes of this machine that stand for the GPUs' processes.
class SleepingProcesses {
 public:
  explicit SleepingProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      char sleep[] = "sleep";
      char seconds[] = "600";
      char* argv[] = {sleep, seconds, nullptr};
      pid_t pid = 0;
      if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~SleepingProcesses() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// Writes the script of 8 busy GPUs (no call record, read once) and points the
// fake at it; with `links`, 18 NVLink links and a fabric registration each,
// and the given processes spread over the GPUs.
class FakeHost {
 public:
  explicit FakeHost(bool links = false, const std::vector<pid_t>& processes = {}) {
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
    for (int i = 0; links && i < GPUS; ++i) {
      for (int link = 0; link < LINKS; ++link) {
        out << "link " << i << " " << link << " up replay=1 recovery=2 crc_flit=3 crc_data=4 tx=123456 rx=654321\n";
      }
      out << "fabric " << i << " 3 0 0\n";
    }
    for (std::size_t p = 0; p < processes.size(); ++p) {
      const std::size_t gpu = p % GPUS;
      out << "process " << gpu << " compute " << processes[p] << " 1073741824\n";
      out << "putil " << gpu << " " << processes[p] << " 0 50 20 0 0\n";  // a new sample at every tick
    }
    ::setenv("DORVANE_FAKE_NVML_SCRIPT", path_.c_str(), 1);
    // The fake keeps the script it read first ("reload off"): shut it down so
    // that its next nvmlInit reads this one.
    if (void* library = ::dlopen(DORVANE_FAKE_NVML_PATH, RTLD_NOW | RTLD_LOCAL)) {
      if (auto shutdown = reinterpret_cast<nvmlReturn_t (*)()>(::dlsym(library, "nvmlShutdown"))) shutdown();
      ::dlclose(library);
    }
  }
  ~FakeHost() { std::filesystem::remove(path_); }

 private:
  std::string path_;
};

// CPU time in user mode of this thread, in seconds: the agent's own work and
// the fake library's, without the kernel's share of the /proc reads.
double user_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// Reports the user-mode CPU time per iteration since `started`.
void user_time_counter(benchmark::State& state, double started) {
  state.counters["user_us"] = (user_seconds() - started) * 1e6 / static_cast<double>(state.iterations());
}

// CPU time, user and system, of every thread of this process, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time, user and system, of another process, in seconds (0 when it is gone).
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The reader's calls on the calling thread: the collector's own work with
// nothing between it and NVML, as the figures per GPU want it.
class InlineProbe : public Probe {
 public:
  explicit InlineProbe(std::shared_ptr<GpuReader> reader) : reader_(std::move(reader)) {}
  std::shared_ptr<PendingCall<DiskUsage>> try_disk_usage(const std::string&) override {
    return unavailable_call<DiskUsage>("no disks here");
  }
  std::shared_ptr<PendingCall<GpuTick>> try_gpu_tick(bool with_processes) override {
    auto call = std::make_shared<PendingCall<GpuTick>>();
    call->succeed(reader_->read(with_processes));
    return call;
  }
  std::size_t max_runners() const override { return 1; }
  std::size_t overdue_calls() const override { return 0; }

 private:
  std::shared_ptr<GpuReader> reader_;
};

// Where a tick's NVML calls are made.
enum class Runner { CALLING_THREAD, WORKER_THREAD, PROBE_PROCESS };

std::shared_ptr<GpuReader> fake_reader() {
  return std::make_shared<GpuReader>(
      [] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{DORVANE_FAKE_NVML_PATH}); }, nullptr);
}

// One tick as the agent's scheduler makes it: the collector's coroutine on
// the event loop, to its end.
std::vector<Sample> tick(boost::asio::io_context& io, GpuCollector& collector) {
  std::optional<std::vector<Sample>> samples;
  boost::asio::co_spawn(io, collector.collect_async(),
                        [&](std::exception_ptr, std::vector<Sample> tick) { samples = std::move(tick); });
  io.restart();  // a loop that ran out of work stays stopped until then
  while (!samples) io.run_one();
  return std::move(*samples);
}

void per_gpu_counters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * GPUS);
  state.counters["time_per_gpu"] = benchmark::Counter(GPUS, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}

// Ticks of a GPU collector (reading processes when `with_processes`) over
// the host the fake shows, which gives `expected` samples a tick, with its
// NVML calls made by `runner`.
void run_ticks(benchmark::State& state, bool with_processes, std::size_t expected,
               Runner runner = Runner::CALLING_THREAD) {
  configure_logging(WARNING);
  std::optional<GpuProcessReading> processes;
  if (with_processes) processes = GpuProcessReading{0.001};
  boost::asio::io_context io;
  std::shared_ptr<Probe> probe;
  std::shared_ptr<ChildProbe> children;
  switch (runner) {
    case Runner::CALLING_THREAD: probe = std::make_shared<InlineProbe>(fake_reader()); break;
    case Runner::WORKER_THREAD: probe = std::make_shared<InProcessProbe>(nullptr, fake_reader()); break;
    case Runner::PROBE_PROCESS:
      // The probe process finds the fake by NVML's own name, as the agent finds the real library.
      ::setenv("LD_LIBRARY_PATH", std::filesystem::path(DORVANE_FAKE_NVML_PATH).parent_path().c_str(), 1);
      probe = children = std::make_shared<ChildProbe>(io.get_executor(), ChildProbe::Options{.command = ChildProbe::own_command()});
      break;
  }
  GpuCollector collector(probe, wall_now, GpuCollector::NVML_DEADLINE_SEC, processes);
  if (tick(io, collector).size() != expected) {
    state.SkipWithError("the fake library did not give the host's samples");
    return;
  }
  const pid_t child = children ? children->children().at(0) : 0;
  const double started = user_seconds();
  const double cpu_started = process_cpu_seconds();
  const double child_started = child > 0 ? cpu_seconds_of(child) : 0.0;
  for (auto _ : state) {
    auto samples = tick(io, collector);
    benchmark::DoNotOptimize(samples);
  }
  const auto per_tick = [&](double seconds) { return seconds * 1e6 / static_cast<double>(state.iterations()); };
  if (runner == Runner::CALLING_THREAD) user_time_counter(state, started);
  state.counters["agent_cpu_us"] = per_tick(process_cpu_seconds() - cpu_started);
  if (child > 0) state.counters["probe_cpu_us"] = per_tick(cpu_seconds_of(child) - child_started);
  per_gpu_counters(state);
}

void BM_GpuTick(benchmark::State& state) {
  FakeHost host;
  run_ticks(state, false, GPUS);
}
BENCHMARK(BM_GpuTick);

void BM_GpuTickInThisProcess(benchmark::State& state) {
  FakeHost host;
  run_ticks(state, false, GPUS, Runner::WORKER_THREAD);
}
BENCHMARK(BM_GpuTickInThisProcess)->UseRealTime();

void BM_GpuTickThroughProbeProcess(benchmark::State& state) {
  FakeHost host;
  run_ticks(state, false, GPUS, Runner::PROBE_PROCESS);
}
BENCHMARK(BM_GpuTickThroughProbeProcess)->UseRealTime();

// The fake library, for its entry points by name; null (the benchmark
// skipped) when it cannot be loaded.
void* fake_library(benchmark::State& state) {
  void* library = ::dlopen(DORVANE_FAKE_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) state.SkipWithError("cannot load the fake library");
  return library;
}

template <typename Fn>
Fn symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

void BM_BareNvmlCalls(benchmark::State& state) {
  FakeHost host;
  void* library = fake_library(state);
  if (library == nullptr) return;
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

  const double started = user_seconds();
  // NVML is initialised once, as the reader does (in registering the sets).
  for (auto _ : state) {
    unsigned n = 0;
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
  user_time_counter(state, started);
  per_gpu_counters(state);
}
BENCHMARK(BM_BareNvmlCalls);

void BM_GpuTickNvlink(benchmark::State& state) {
  FakeHost host(true);
  run_ticks(state, false, GPUS);
}
BENCHMARK(BM_GpuTickNvlink);

void BM_GpuTickNvlinkProcesses(benchmark::State& state) {
  SleepingProcesses processes(GPUS * PROCESSES_PER_GPU);
  FakeHost host(true, processes.pids());
  run_ticks(state, true, GPUS + processes.pids().size());
}
BENCHMARK(BM_GpuTickNvlinkProcesses);

// Who runs each process, from the real /proc: the reads the tick cannot avoid.
void BM_ProcessIdentityReads(benchmark::State& state) {
  SleepingProcesses processes(GPUS * PROCESSES_PER_GPU);
  ProcessIdentityReader reader;
  const double started = user_seconds();
  for (auto _ : state) {
    for (const pid_t pid : processes.pids()) benchmark::DoNotOptimize(reader.read(pid));
  }
  user_time_counter(state, started);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(processes.pids().size()));
}
BENCHMARK(BM_ProcessIdentityReads);

// The NVLink and fabric calls of one tick, bare: the link count, each link's
// state and four error counters, the throughput fields, the fabric.
void BM_BareNvlinkCalls(benchmark::State& state) {
  FakeHost host(true);
  void* library = fake_library(state);
  if (library == nullptr) return;
  const auto init = symbol<nvmlReturn_t (*)()>(library, "nvmlInit_v2");
  const auto handle = symbol<nvmlReturn_t (*)(unsigned, nvmlDevice_t*)>(library, "nvmlDeviceGetHandleByIndex_v2");
  const auto fields = symbol<nvmlReturn_t (*)(nvmlDevice_t, int, nvmlFieldValue_t*)>(library, "nvmlDeviceGetFieldValues");
  const auto link_state = symbol<nvmlReturn_t (*)(nvmlDevice_t, unsigned, nvmlEnableState_t*)>(library, "nvmlDeviceGetNvLinkState");
  const auto errors = symbol<nvmlReturn_t (*)(nvmlDevice_t, unsigned, int, unsigned long long*)>(
      library, "nvmlDeviceGetNvLinkErrorCounter");
  const auto fabric = symbol<nvmlReturn_t (*)(nvmlDevice_t, nvmlGpuFabricInfo_v2_t*)>(library, "nvmlDeviceGetGpuFabricInfoV");
  init();
  const double started = user_seconds();
  for (auto _ : state) {
    for (unsigned i = 0; i < GPUS; ++i) {
      nvmlDevice_t device = nullptr;
      handle(i, &device);
      nvmlFieldValue_t count{};
      count.fieldId = FI_DEV_NVLINK_LINK_COUNT;
      fields(device, 1, &count);
      nvmlFieldValue_t throughput[2 * LINKS] = {};
      for (unsigned link = 0; link < LINKS; ++link) {
        nvmlEnableState_t active;
        unsigned long long value = 0;
        link_state(device, link, &active);
        for (int counter = 0; counter < 4; ++counter) errors(device, link, counter, &value);
        throughput[2 * link] = {FI_DEV_NVLINK_THROUGHPUT_DATA_TX, link, 0, 0, 0, 0, {}};
        throughput[2 * link + 1] = {FI_DEV_NVLINK_THROUGHPUT_DATA_RX, link, 0, 0, 0, 0, {}};
        benchmark::DoNotOptimize(value);
      }
      fields(device, 2 * LINKS, throughput);
      nvmlGpuFabricInfo_v2_t info{};
      info.version = GPU_FABRIC_INFO_V2;
      fabric(device, &info);
      benchmark::DoNotOptimize(throughput);
      benchmark::DoNotOptimize(info);
    }
  }
  user_time_counter(state, started);
  per_gpu_counters(state);
}
BENCHMARK(BM_BareNvlinkCalls);

// The process calls of one tick, bare: three lists with their size
// handshake, and the utilisation samples with theirs.
void BM_BareProcessCalls(benchmark::State& state) {
  SleepingProcesses processes(GPUS * PROCESSES_PER_GPU);
  FakeHost host(true, processes.pids());
  void* library = fake_library(state);
  if (library == nullptr) return;
  using ListFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned*, nvmlProcessInfo_t*);
  const auto init = symbol<nvmlReturn_t (*)()>(library, "nvmlInit_v2");
  const auto handle = symbol<nvmlReturn_t (*)(unsigned, nvmlDevice_t*)>(library, "nvmlDeviceGetHandleByIndex_v2");
  const ListFn lists[] = {symbol<ListFn>(library, "nvmlDeviceGetComputeRunningProcesses_v3"),
                          symbol<ListFn>(library, "nvmlDeviceGetGraphicsRunningProcesses_v3"),
                          symbol<ListFn>(library, "nvmlDeviceGetMPSComputeRunningProcesses_v3")};
  const auto utilization = symbol<nvmlReturn_t (*)(nvmlDevice_t, nvmlProcessUtilizationSample_t*, unsigned*,
                                                   unsigned long long)>(library, "nvmlDeviceGetProcessUtilization");
  init();
  const double started = user_seconds();
  for (auto _ : state) {
    for (unsigned i = 0; i < GPUS; ++i) {
      nvmlDevice_t device = nullptr;
      handle(i, &device);
      for (const ListFn list : lists) {
        unsigned count = 0;
        if (list(device, &count, nullptr) == NVML_ERROR_INSUFFICIENT_SIZE) {
          std::vector<nvmlProcessInfo_t> infos(count + 8);
          count = static_cast<unsigned>(infos.size());
          list(device, &count, infos.data());
          benchmark::DoNotOptimize(infos);
        }
      }
      unsigned count = 0;
      if (utilization(device, nullptr, &count, 0) == NVML_ERROR_INSUFFICIENT_SIZE) {
        std::vector<nvmlProcessUtilizationSample_t> samples(count + 8);
        count = static_cast<unsigned>(samples.size());
        utilization(device, samples.data(), &count, 0);
        benchmark::DoNotOptimize(samples);
      }
    }
  }
  user_time_counter(state, started);
  per_gpu_counters(state);
}
BENCHMARK(BM_BareProcessCalls);

#endif

}  // namespace

int main(int argc, char** argv) {
  // The probe process of BM_GpuTickThroughProbeProcess is this program.
  if (argc == 3 && argv[1] == dorvane::PROBE_MODE_ARGUMENT) dorvane::run_probe_process(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
