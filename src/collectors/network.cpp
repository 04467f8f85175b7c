/*
 * Reports error counts and byte and packet rates for each network interface except loopback. Each
 * read takes one monotonic and one wall reading. The monotonic reading times the rates, which
 * DeltaRate derives from each cumulative counter under a key per interface and counter. The wall
 * reading stamps every sample.
 */
#include "collectors/network.h"

#include <algorithm>

#include "core/text.h"

namespace dorvane {

bool is_loopback(std::string_view interface_name) {
  if (!interface_name.starts_with("lo")) return false;
  const auto rest = interface_name.substr(2);
  // substr(2) of "lo" is empty and all_of on an empty range is true, so bare "lo" counts; "lo0"
  // passes, while "loop0" fails on its 'o'.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

NetworkCollector::NetworkCollector(std::shared_ptr<SystemMetrics> metrics, Clock monotonic_clock, Clock wall_clock)
    : HostCollector(get_logger("dorvane_agent.collectors.network")),
      metrics_(std::move(metrics)),
      monotonic_clock_(std::move(monotonic_clock)),
      wall_clock_(std::move(wall_clock)) {}

std::vector<Sample> NetworkCollector::read() {
  const double now = monotonic_clock_();
  const double collected_at = wall_clock_();
  // A failed read of the counters gives no samples rather than an error.
  const NetIoList interfaces = metrics_->net_io_counters().value_or(NetIoList{});

  std::vector<Sample> samples;
  for (const auto& [raw_name, counters] : interfaces) {
    if (is_loopback(raw_name)) continue;
    // Interface names are bytes to the kernel; samples carry text.
    const std::string iface = to_valid_utf8(raw_name);
    MetricMap metrics;
    metrics.emplace_back("errors_in", counters.errin);
    metrics.emplace_back("errors_out", counters.errout);

    // The prefix keeps one interface's counters apart from another's in the single DeltaRate the
    // collector holds across ticks.
    const std::string prefix = "net:" + iface + ":";
    const std::pair<const char*, std::optional<double>> rates[] = {
        {"bytes_recv_per_sec", rates_.rate(prefix + "rb", counters.bytes_recv, now)},
        {"bytes_sent_per_sec", rates_.rate(prefix + "sb", counters.bytes_sent, now)},
        {"packets_recv_per_sec", rates_.rate(prefix + "pr", counters.packets_recv, now)},
        {"packets_sent_per_sec", rates_.rate(prefix + "ps", counters.packets_sent, now)},
    };
    for (const auto& [key, rate] : rates) {
      // A rate that DeltaRate gives no value for is left out rather than reported as zero; the two
      // error counts are always present.
      if (rate) metrics.emplace_back(key, *rate);
    }
    samples.emplace_back("network", collected_at, iface, std::move(metrics));
  }
  return samples;
}

}  // namespace dorvane
