/*
 * Reads RAM and swap through the shared metrics facility and turns them into one "memory" sample
 * per call, stamped with the injected wall clock.
 */
#include "collectors/memory.h"

namespace dorvane {

MemoryCollector::MemoryCollector(std::shared_ptr<SystemMetrics> metrics, Clock wall_clock)
    : HostCollector(get_logger("dorvane_agent.collectors.memory")),
      metrics_(std::move(metrics)),
      wall_clock_(std::move(wall_clock)) {}

std::vector<Sample> MemoryCollector::read() {
  const VirtualMemory memory = metrics_->virtual_memory();
  const SwapMemory swap = metrics_->swap_memory();
  MetricMap metrics;
  metrics.emplace_back("total_bytes", memory.total);
  metrics.emplace_back("used_bytes", memory.used);
  metrics.emplace_back("available_bytes", memory.available);
  // The cached and buffers figures may be absent from the reading; they are reported as 0 rather
  // than dropped, so every sample carries all seven metrics.
  metrics.emplace_back("cached_bytes", memory.cached.value_or(0));
  metrics.emplace_back("buffers_bytes", memory.buffers.value_or(0));
  metrics.emplace_back("swap_total_bytes", swap.total);
  metrics.emplace_back("swap_used_bytes", swap.used);

  std::vector<Sample> samples;
  samples.emplace_back("memory", wall_clock_(), "memory", std::move(metrics));
  return samples;
}

}  // namespace dorvane
