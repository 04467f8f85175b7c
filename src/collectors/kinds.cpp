/*
 * Builds the fixed table of collector kinds: each entry pairs a name with a factory that picks,
 * from one shared CollectorSources, the collaborators its collector needs and constructs it. Every
 * collector gets the wall clock. Disk and network also get the monotonic clock, and disk and gpu
 * get the probe.
 */
#include "collectors/kinds.h"

#include "collectors/cpu.h"
#include "collectors/disk.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/os_info.h"

namespace dorvane {

namespace {

std::unique_ptr<Collector> make_cpu(const CollectorSources& sources) {
  return std::make_unique<CpuCollector>(sources.metrics, sources.wall_clock);
}

std::unique_ptr<Collector> make_memory(const CollectorSources& sources) {
  return std::make_unique<MemoryCollector>(sources.metrics, sources.wall_clock);
}

std::unique_ptr<Collector> make_os(const CollectorSources& sources) {
  return std::make_unique<OsCollector>(sources.metrics, sources.identity, sources.wall_clock);
}

std::unique_ptr<Collector> make_disk(const CollectorSources& sources) {
  return std::make_unique<DiskCollector>(sources.metrics, sources.monotonic_clock, sources.wall_clock, sources.probe);
}

std::unique_ptr<Collector> make_network(const CollectorSources& sources) {
  return std::make_unique<NetworkCollector>(sources.metrics, sources.monotonic_clock, sources.wall_clock);
}

std::unique_ptr<Collector> make_gpu(const CollectorSources& sources) {
  // The GPU collector also takes its own NVML deadline and the optional process reading, both
  // passed straight through.
  return std::make_unique<GpuCollector>(sources.probe, sources.wall_clock, GpuCollector::NVML_DEADLINE_SEC,
                                        sources.gpu_processes);
}

}  // namespace

// constinit makes the table constant-initialised, so it is ready before any dynamic initialiser
// runs; its six entries must stay in the order that kinds.h documents.
constinit const std::array<CollectorKind, 6> COLLECTOR_KINDS{{
    {"cpu", make_cpu},
    {"memory", make_memory},
    {"os", make_os},
    {"disk", make_disk},
    {"network", make_network},
    {"gpu", make_gpu},
}};

}  // namespace dorvane
