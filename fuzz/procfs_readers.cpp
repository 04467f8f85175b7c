// The /proc and /sys readers and the host collectors over a root directory
// whose files are filled from the input. Every reading either returns or
// fails with PlatformError or std::system_error; the collectors never fail
// outward, and every sample they return has a JSON form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <fuzzer/FuzzedDataProvider.h>

#include "collectors/cpu.h"
#include "collectors/disk.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/os_info.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "platform/host_identity.h"
#include "platform/procfs.h"

using namespace dorvane;

namespace {

// The files of the tree, in the order their texts are taken from the input.
constexpr const char* TREE_FILES[] = {
    "proc/stat",        "proc/meminfo",        "proc/net/dev",   "proc/self/mountinfo",
    "proc/filesystems", "proc/diskstats",      "proc/loadavg",   "proc/cpuinfo",
    "etc/os-release",   "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
};

template <typename Read>
void reading(Read read) {
  try {
    read();
  } catch (const PlatformError&) {
  } catch (const std::system_error&) {
  }
}

void every_sample_is_writable(Collector& collector) {
  for (int tick = 0; tick < 2; ++tick) {  // the second tick has rates
    for (const Sample& sample : collector.collect()) {
      try {
        to_json(sample.to_dict(), JsonStyle::Spaced);
      } catch (const JsonWriteError& e) {
        std::fprintf(stderr, "%s: %s\n", collector.name().c_str(), e.what());
        fuzz::broken("every sample of a collector has a JSON form");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir root;
  fuzz::quiet_logging();
  FuzzedDataProvider input(data, size);
  for (const char* file : TREE_FILES) root.write(file, input.ConsumeRandomLengthString());

  auto metrics = std::make_shared<ProcfsSystemMetrics>(root.path());
  reading([&] { metrics->cpu_percent(); });
  reading([&] { metrics->cpu_percent(); });
  reading([&] { metrics->load_average(); });
  reading([&] { metrics->cpu_freq_mhz(); });
  reading([&] { metrics->virtual_memory(); });
  reading([&] { metrics->swap_memory(); });
  reading([&] { metrics->boot_time(); });
  reading([&] { metrics->disk_partitions(); });
  reading([&] { metrics->disk_io_counters(); });
  reading([&] { metrics->net_io_counters(); });
  auto identity = std::make_shared<LinuxHostIdentity>(root.path());
  reading([&] { identity->os_release(); });

  double clock = 1700000000.0;
  const auto ticking = [&clock] { return clock += 1.0; };
  CpuCollector cpu(metrics, ticking);
  MemoryCollector memory(metrics, ticking);
  OsCollector os(metrics, identity, ticking);
  DiskCollector disk(metrics, ticking, ticking, std::make_shared<InProcessProbe>(metrics, nullptr));
  NetworkCollector network(metrics, ticking, ticking);
  for (Collector* collector : std::initializer_list<Collector*>{&cpu, &memory, &os, &disk, &network}) {
    every_sample_is_writable(*collector);
  }
  return 0;
}
