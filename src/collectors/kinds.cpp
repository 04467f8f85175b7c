#include "collectors/kinds.h"

#include "collectors/cpu.h"
#include "collectors/disk.h"
#include "collectors/gpu.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/os_info.h"

namespace dorvane {

namespace {

template <typename C>
std::unique_ptr<Collector> make() {
  return std::make_unique<C>();
}

}  // namespace

constinit const std::array<CollectorKind, 6> COLLECTOR_KINDS{{
    {collector_setting("cpu"), make<CpuCollector>},
    {collector_setting("memory"), make<MemoryCollector>},
    {collector_setting("os"), make<OsCollector>},
    {collector_setting("disk"), make<DiskCollector>},
    {collector_setting("network"), make<NetworkCollector>},
    {collector_setting("gpu"), make<GpuCollector>},
}};

std::vector<std::unique_ptr<Collector>> enabled_collectors(const Config& config) {
  std::vector<std::unique_ptr<Collector>> collectors;
  for (const auto& kind : COLLECTOR_KINDS) {
    if (kind.enabled_in(config)) collectors.push_back(kind.make());
  }
  return collectors;
}

std::vector<std::string> _enabled_names(const Config& config) {
  std::vector<std::string> names;
  for (const auto& kind : COLLECTOR_KINDS) {
    if (kind.enabled_in(config)) names.emplace_back(kind.name());
  }
  return names;
}

}  // namespace dorvane
