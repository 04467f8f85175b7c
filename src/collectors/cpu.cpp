/*
 * Builds one "cpu" sample per read from the shared SystemMetrics: utilisation, the three load
 * averages and, if reported, clock frequency, stamped by the injected wall clock.
 */
#include "collectors/cpu.h"

namespace dorvane {

CpuCollector::CpuCollector(std::shared_ptr<SystemMetrics> metrics, Clock wall_clock)
    : HostCollector(get_logger("dorvane_agent.collectors.cpu")),
      metrics_(std::move(metrics)),
      wall_clock_(std::move(wall_clock)) {}

std::vector<Sample> CpuCollector::read() {
  MetricMap metrics;
  metrics.emplace_back("utilization_pct", metrics_->cpu_percent());
  const LoadAverages load = metrics_->load_average();
  metrics.emplace_back("load_1", load.load_1);
  metrics.emplace_back("load_5", load.load_5);
  metrics.emplace_back("load_15", load.load_15);
  // An empty frequency reading omits the key instead of sending null.
  if (const auto mhz = metrics_->cpu_freq_mhz()) metrics.emplace_back("freq_mhz", *mhz);

  std::vector<Sample> samples;
  samples.emplace_back("cpu", wall_clock_(), "cpu", std::move(metrics));
  return samples;
}

}  // namespace dorvane
