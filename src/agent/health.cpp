/*
 * Each collection's duration and outcome are recorded, and a periodic health line is logged.
 * TimedCollector wraps a collector, times each synchronous or asynchronous call with its own
 * clock, and hands the monitor first the duration, then the outcome. HealthMonitor keeps one
 * record per collector name, created on first report. run sleeps a period and then emits, until
 * stop() is called. The line reads the buffer's count, the last send time and the host uptime.
 */
#include "agent/health.h"

#include "core/failure.h"
#include "core/timestamp.h"

namespace dorvane {

std::string fmt_ts(std::optional<double> epoch) { return epoch ? iso_utc(*epoch) : "never"; }

HealthMonitor::HealthMonitor(MetricBuffer& buffer, Options options)
    : buffer_(buffer),
      period_sec_(options.period_sec),
      clock_(std::move(options.clock)),
      uptime_(std::move(options.uptime)),
      sleep_(std::move(options.sleep)),
      logger_(options.logger ? *options.logger : get_logger("dorvane_agent.health")) {}

// A linear search by name; an unseen name gets a fresh record appended, so the records stay in
// first-report order.
HealthMonitor::CollectorRecord& HealthMonitor::record_of(const std::string& name) {
  for (auto& record : collectors_) {
    if (record.name == name) return record;
  }
  return collectors_.emplace_back(CollectorRecord{name, 0.0, std::nullopt, std::nullopt});
}

void HealthMonitor::record_failure(const std::string& name, std::optional<std::string> failure) {
  CollectorRecord& record = record_of(name);
  // Only a success moves last_success_at; a failure keeps the time of the earlier success.
  if (!failure) record.last_success_at = clock_();
  record.last_failure = std::move(failure);
}

void HealthMonitor::record_collect(const std::string& name, double duration, double interval) {
  record_of(name).last_duration_sec = duration;
  // For example, a collection of 12.4s on a 10s interval logs "took 12.40s (longer than its 10.0s
  // interval)".
  if (duration > interval) {
    logger_.warning("collector '{}' took {:.2f}s (longer than its {:.1f}s interval)", name, duration, interval);
  }
}

void HealthMonitor::emit() {
  // The line must never end the service: a buffer that cannot count shows
  // its depth as unknown (its failure is reported where it is used).
  std::string depth;
  try {
    depth = std::to_string(buffer_.count());
  } catch (...) {
    depth = "unknown";
  }
  const std::string last_send = fmt_ts(last_send_);
  double uptime = 0.0;
  // Without an uptime function, or when it throws, the line shows 0s.
  try {
    if (uptime_) uptime = uptime_();
  } catch (...) {
    // as for an unreadable boot time
  }
  logger_.info("health: buffer_depth={} last_send={} uptime={:.0f}s", depth, last_send, uptime);
}

Task<void> HealthMonitor::run() {
  while (!stopped_) {
    co_await sleep_(period_sec_);
    // Checked again after the sleep, so that a stop during the wait logs no further line.
    if (stopped_) co_return;
    emit();
  }
}

TimedCollector::TimedCollector(HealthMonitor& monitor, std::shared_ptr<Collector> inner, double interval,
                               Clock clock)
    : monitor_(monitor), inner_(std::move(inner)), interval_(interval), clock_(std::move(clock)),
      name_(inner_->name()) {}

std::vector<Sample> TimedCollector::collect() {
  const double start = clock_();
  try {
    auto samples = inner_->collect();
    monitor_.record_collect(name_, clock_() - start, interval_);
    // A collector may return samples yet still report a failure; only an empty outcome counts as a
    // success.
    monitor_.record_failure(name_, inner_->last_failure());
    return samples;
  } catch (...) {
    monitor_.record_collect(name_, clock_() - start, interval_);
    monitor_.record_failure(name_, failure_text());
    // The failure is recorded before it is rethrown, so the caller still sees it.
    throw;
  }
}

Task<std::vector<Sample>> TimedCollector::collect_async() {
  const double start = clock_();
  std::exception_ptr failure;
  try {
    auto samples = co_await inner_->collect_async();
    monitor_.record_collect(name_, clock_() - start, interval_);
    monitor_.record_failure(name_, inner_->last_failure());
    co_return samples;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled tick (the agent stopping) is no collection to time.
  if (!is_cancellation(failure)) {
    monitor_.record_collect(name_, clock_() - start, interval_);
    monitor_.record_failure(name_, failure_text(failure));
  }
  // Cancellations are rethrown as well, just without being recorded.
  std::rethrow_exception(failure);
}

}  // namespace dorvane
