/*
 * Maps the configuration's per-kind switches to a list of newly built collectors, one per enabled
 * kind, each owned by the returned vector.
 */
#include "collectors/enabled.h"

#include "collectors/cpu.h"
#include "collectors/disk.h"
#include "collectors/gpu.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/os_info.h"

namespace dorvane {

std::vector<std::unique_ptr<Collector>> enabled_collectors(const Config& config) {
  // A kind switched off is simply absent; with every switch off the result is an empty vector.
  const Collectors& on = config.collectors;
  std::vector<std::unique_ptr<Collector>> collectors;
  if (on.cpu) collectors.push_back(std::make_unique<CpuCollector>());
  if (on.memory) collectors.push_back(std::make_unique<MemoryCollector>());
  if (on.os) collectors.push_back(std::make_unique<OsCollector>());
  if (on.disk) collectors.push_back(std::make_unique<DiskCollector>());
  if (on.network) collectors.push_back(std::make_unique<NetworkCollector>());
  if (on.gpu) collectors.push_back(std::make_unique<GpuCollector>());
  return collectors;
}

}  // namespace dorvane
