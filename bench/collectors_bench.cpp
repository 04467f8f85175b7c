// One collection round of the cpu, memory, os, disk and network collectors on
// this host, against the bare cost of the same kernel reads (the same files
// read into memory, the same directory listing, uname and statvfs calls,
// without any parsing). Compare with bench/psutil_round.py.
#include <benchmark/benchmark.h>

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collectors/cpu.h"
#include "collectors/disk.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/os_info.h"
#include "core/worker_pool.h"
#include "platform/host_identity.h"
#include "platform/procfs.h"

namespace {

using namespace dorvane;

void BM_CollectionRound(benchmark::State& state) {
  std::vector<std::unique_ptr<Collector>> collectors;
  // One facility for all, as in the agent.
  const auto metrics = std::make_shared<ProcfsSystemMetrics>();
  collectors.push_back(std::make_unique<CpuCollector>(metrics));
  collectors.push_back(std::make_unique<MemoryCollector>(metrics));
  collectors.push_back(std::make_unique<OsCollector>(metrics, std::make_shared<LinuxHostIdentity>()));
  collectors.push_back(std::make_unique<DiskCollector>(metrics, monotonic_now, wall_now,
                                                       std::make_shared<InProcessProbe>(metrics, nullptr)));
  collectors.push_back(std::make_unique<NetworkCollector>(metrics));
  std::size_t samples = 0;
  for (auto _ : state) {
    for (const auto& collector : collectors) {
      auto tick = collector->collect();
      samples += tick.size();
      benchmark::DoNotOptimize(tick);
    }
  }
  state.counters["samples_per_round"] = static_cast<double>(samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CollectionRound);

void BM_BareReads(benchmark::State& state) {
  std::vector<std::string> mountpoints;
  for (const auto& mount : ProcfsSystemMetrics().disk_partitions()) mountpoints.push_back(mount.mountpoint);
  const char* files_per_round[] = {
      "/proc/stat",     "/proc/loadavg",        "/proc/cpuinfo",     "/proc/meminfo", "/proc/meminfo",
      "/proc/stat",     "/etc/os-release",      "/proc/diskstats",   "/proc/filesystems",
      "/proc/self/mountinfo", "/proc/net/dev",
  };
  for (auto _ : state) {
    for (const char* file : files_per_round) benchmark::DoNotOptimize(read_text_file(file));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
      benchmark::DoNotOptimize(entry);
    }
    struct utsname names {};
    benchmark::DoNotOptimize(::uname(&names));
    for (const auto& mountpoint : mountpoints) {
      struct statvfs fs {};
      benchmark::DoNotOptimize(::statvfs(mountpoint.c_str(), &fs));
    }
  }
}
BENCHMARK(BM_BareReads);

}  // namespace
