// Self-monitoring: a periodic health line (buffer depth, last send, host
// uptime) and a warning for every collection that outlasts its interval.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/buffer.h"
#include "collectors/base.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/logging.h"

namespace dorvane {

inline constexpr double DEFAULT_PERIOD_SEC = 300.0;

// "never" before the first send, else UTC timestamp text.
std::string fmt_ts(std::optional<double> epoch);

class HealthMonitor {
 public:
  struct Options {
    double period_sec = DEFAULT_PERIOD_SEC;
    Clock clock = wall_now;
    std::function<double()> uptime;  // the host's uptime; the line shows 0 without one
    Sleep sleep = loop_sleep;
    Logger* logger = nullptr;  // default: dorvane_agent.health
  };

  explicit HealthMonitor(MetricBuffer& buffer) : HealthMonitor(buffer, Options{}) {}
  HealthMonitor(MetricBuffer& buffer, Options options);

  // What the monitor last saw of one collector.
  struct CollectorRecord {
    std::string name;
    double last_duration_sec = 0.0;
    std::optional<std::string> last_failure;
    std::optional<double> last_success_at;  // the monitor's clock when a tick last completed without failure
  };

  void record_send() { last_send_ = clock_(); }
  void record_collect(const std::string& name, double duration, double interval);
  // The outcome of the collector's last tick: why it failed, or none (a success).
  void record_failure(const std::string& name, std::optional<std::string> failure);
  // In the order the collectors first reported.
  const std::vector<CollectorRecord>& collectors() const { return collectors_; }
  void emit();
  Task<void> run();
  void stop() { stopped_ = true; }

  Logger& logger() const { return logger_; }

 private:
  MetricBuffer& buffer_;
  double period_sec_;
  Clock clock_;
  std::function<double()> uptime_;
  Sleep sleep_;
  Logger& logger_;
  std::optional<double> last_send_;
  bool stopped_ = false;
  std::vector<CollectorRecord> collectors_;

  CollectorRecord& record_of(const std::string& name);
};

// Wraps a collector so that each call is measured and reported to the monitor.
class TimedCollector : public Collector {
 public:
  TimedCollector(HealthMonitor& monitor, std::shared_ptr<Collector> inner, double interval,
                 Clock clock = monotonic_now);

  std::string name() const override { return name_; }
  std::vector<CompanionCollector> companions() const override { return inner_->companions(); }
  std::vector<std::string> companions_ticked() const override { return inner_->companions_ticked(); }
  std::vector<Sample> collect() override;
  Task<std::vector<Sample>> collect_async() override;

 private:
  HealthMonitor& monitor_;
  std::shared_ptr<Collector> inner_;
  double interval_;
  Clock clock_;
  std::string name_;
};

}  // namespace dorvane
