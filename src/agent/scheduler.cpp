/*
 * Runs one coroutine loop per job. Each loop collects through safe_collect_async, splits the tick
 * by collector with ticks_by_collector, awaits the callback once per part, then sleeps the job's
 * interval. run spawns every loop on the current executor and waits for all of them. stop sets a
 * flag that each loop checks before its next tick.
 */
#include "agent/scheduler.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/health.h"
#include "core/failure.h"

namespace dorvane {

// A null logger falls back to the scheduler's named logger. logger_ is a reference, so a logger
// passed in must outlive the scheduler.
Scheduler::Scheduler(std::vector<Job> jobs, OnSamples on_samples, Logger* logger, Sleep sleep)
    : jobs_(std::move(jobs)),
      on_samples_(std::move(on_samples)),
      logger_(logger ? *logger : get_logger("dorvane_agent.scheduler")),
      sleep_(std::move(sleep)) {}

std::vector<Sample> Scheduler::safe_collect(Collector& collector) {
  try {
    return collector.collect();
  } catch (...) {
    const std::string name = collector.name();
    logger_.warning("collector {} raised: {}", name.empty() ? "?" : name, failure_text());
    return {};
  }
}

Task<std::vector<Sample>> Scheduler::safe_collect_async(Collector& collector) {
  std::exception_ptr failure;
  try {
    co_return co_await collector.collect_async();
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation is rethrown only when this coroutine itself was asked to stop. Otherwise it is
  // logged like any other failure and yields an empty tick.
  if (is_cancellation(failure) && co_await cancellation_requested()) std::rethrow_exception(failure);
  const std::string name = collector.name();
  logger_.warning("collector {} raised: {}", name.empty() ? "?" : name, failure_text(failure));
  co_return std::vector<Sample>{};
}

std::vector<std::pair<std::string, std::vector<Sample>>> ticks_by_collector(std::vector<Sample> samples,
                                                                           std::vector<std::string> companions_ticked) {
  std::vector<std::pair<std::string, std::vector<Sample>>> ticks;
  for (Sample& sample : samples) {
    // Only consecutive samples of one collector share a tick: samples from A, A, B give ticks A (2
    // samples) and B (1 sample).
    if (ticks.empty() || ticks.back().first != sample.collector()) ticks.emplace_back(sample.collector(), std::vector<Sample>{});
    ticks.back().second.push_back(std::move(sample));
  }
  for (std::string& companion : companions_ticked) {
    // A companion that already has a tick is skipped. With ticks A and B and companions {B, C},
    // only an empty tick for C is appended.
    const bool delivered =
        std::any_of(ticks.begin(), ticks.end(), [&](const auto& tick) { return tick.first == companion; });
    if (!delivered) ticks.emplace_back(std::move(companion), std::vector<Sample>{});
  }
  return ticks;
}

Task<void> Scheduler::job_loop(Job job) {
  while (!stopped_) {
    std::vector<Sample> samples = co_await safe_collect_async(*job.collector);
    for (auto& [collector, tick] : ticks_by_collector(std::move(samples), job.collector->companions_ticked())) {
      // A cancellation of this loop travels on; any other failure costs only this tick.
      const std::exception_ptr failure = co_await settle(on_samples_(collector, std::move(tick)));
      if (failure) logger_.warning("on_samples failed for {}: {}", job.collector->name(), failure_text(failure));
    }
    // The sleep follows the work, so the interval separates the end of one tick from the start of
    // the next. The stop flag is seen only after it.
    co_await sleep_(job.interval);
  }
}

Task<void> Scheduler::run() {
  if (jobs_.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, job_loop(jobs_.front()), asio::deferred));
  std::vector<Op> loops;
  loops.reserve(jobs_.size());
  for (const auto& job : jobs_) loops.push_back(asio::co_spawn(executor, job_loop(job), asio::deferred));
  // wait_for_all lets every loop run to its end; errors holds one exception_ptr per loop.
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(loops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // A loop only ends by its stop check or by cancellation; pass a cancellation on.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

Scheduler build_scheduler(std::vector<Scheduler::Job> jobs, OnSamples on_samples, HealthMonitor* monitor,
                          Sleep sleep) {
  if (monitor) {
    for (auto& job : jobs) {
      // The job's collector is wrapped in a TimedCollector, which takes the monitor and the job's
      // interval.
      job.collector = std::make_shared<TimedCollector>(*monitor, std::move(job.collector), job.interval);
    }
  }
  return Scheduler(std::move(jobs), std::move(on_samples), nullptr, std::move(sleep));
}

}  // namespace dorvane
