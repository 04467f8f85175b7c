// Ticks each collector on its own interval, one loop per collector on the
// event loop, and hands every non-empty tick to an asynchronous callback.
// No failure of a collector or of the callback ends a loop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "collectors/base.h"
#include "core/async.h"
#include "core/logging.h"

namespace dorvane {

using OnSamples = std::function<Task<void>(std::vector<Sample>)>;

class Scheduler {
 public:
  struct Job {
    std::shared_ptr<Collector> collector;
    double interval;  // seconds, a fixed delay after each tick's work
  };

  Scheduler(std::vector<Job> jobs, OnSamples on_samples, Logger* logger = nullptr, Sleep sleep = loop_sleep);

  // Every loop ends at its next check, which comes before each tick.
  void stop() { stopped_ = true; }

  // Calls `collect`; a failure becomes one WARNING line and an empty tick.
  std::vector<Sample> safe_collect(Collector& collector);
  // The same around `collect_async`, which the loops await; a cancellation travels on.
  Task<std::vector<Sample>> safe_collect_async(Collector& collector);

  // Runs all loops concurrently; completes when every loop has ended.
  Task<void> run();

  const std::vector<Job>& jobs() const { return jobs_; }

 private:
  Task<void> job_loop(Job job);

  std::vector<Job> jobs_;
  OnSamples on_samples_;
  Logger& logger_;
  Sleep sleep_;
  bool stopped_ = false;
};

class HealthMonitor;

// A scheduler over `jobs`. With a monitor, every tick is timed and reported
// to it.
Scheduler build_scheduler(std::vector<Scheduler::Job> jobs, OnSamples on_samples, HealthMonitor* monitor = nullptr,
                          Sleep sleep = loop_sleep);

}  // namespace dorvane
