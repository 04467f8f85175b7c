#include "collectors/os_info.h"

#include "core/text.h"

namespace dorvane {

OsCollector::OsCollector(std::shared_ptr<SystemMetrics> metrics, std::shared_ptr<HostIdentity> identity,
                         Clock wall_clock)
    : HostCollector(get_logger("dorvane_agent.collectors.os_info")),
      metrics_(std::move(metrics)),
      identity_(std::move(identity)),
      wall_clock_(std::move(wall_clock)) {}

std::string OsCollector::distribution_name() const {
  OsRelease release;
  try {
    release = identity_->os_release();
  } catch (...) {
    return {};  // no readable os-release file is a normal condition
  }
  // As in a shell, a key assigned twice takes its last value.
  const auto value_of = [&](std::string_view key) {
    std::string found;
    for (const auto& [name, value] : release) {
      if (name == key) found = value;
    }
    return found;
  };
  std::string name = value_of("PRETTY_NAME");
  // An os-release written in Latin-1 is repaired, not refused.
  return to_valid_utf8(name.empty() ? value_of("NAME") : name);
}

std::vector<Sample> OsCollector::read() {
  const double boot_time = metrics_->boot_time();
  const UnameInfo uname = identity_->uname();
  const std::string hostname = to_valid_utf8(uname.nodename);
  MetaMap meta;
  meta.emplace_back("hostname", hostname);
  meta.emplace_back("kernel", to_valid_utf8(uname.release));
  meta.emplace_back("distribution", distribution_name());
  meta.emplace_back("architecture", to_valid_utf8(uname.machine));
  meta.emplace_back("boot_time", iso_utc(boot_time));

  // One wall-clock reading serves as both the uptime's "now" and the
  // sample's time.
  const double now = wall_clock_();
  MetricMap metrics;
  metrics.emplace_back("uptime_sec", now - boot_time);

  std::vector<Sample> samples;
  samples.emplace_back("os", now, hostname, std::move(metrics), std::move(meta));
  return samples;
}

}  // namespace dorvane
