// Ticks each collector on its own interval, one loop per collector on the
// event loop, and hands every non-empty tick to an asynchronous callback. A
// tick that carries a companion collector's samples is handed on as one tick
// per collector; a companion that ticked is handed on also when it found
// nothing, for its absence is news (no process on a GPU).
// No failure of a collector or of the callback ends a loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collectors/base.h"
#include "core/async.h"
#include "core/logging.h"

namespace dorvane {

// One tick of the collector named first.
using OnSamples = std::function<Task<void>(std::string collector, std::vector<Sample>)>;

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

// The samples of one tick as ticks of each collector they belong to, in the
// order each first appears, then an empty tick for each companion in
// `companions_ticked` that has no sample.
std::vector<std::pair<std::string, std::vector<Sample>>> ticks_by_collector(std::vector<Sample> samples,
                                                                           std::vector<std::string> companions_ticked);

class HealthMonitor;

// A scheduler over `jobs`. With a monitor, every tick is timed and reported
// to it.
Scheduler build_scheduler(std::vector<Scheduler::Job> jobs, OnSamples on_samples, HealthMonitor* monitor = nullptr,
                          Sleep sleep = loop_sleep);

}  // namespace dorvane
