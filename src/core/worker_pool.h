// A small, bounded set of worker threads for calls that can block in the
// kernel or in a vendor library (statvfs of a hung mount, NVML on a GPU that
// fell off the bus). The event loop hands such a call to a worker and waits
// for it at most a deadline; a call that does not return keeps its thread,
// and when every thread is held the next submission is refused at once, so a
// host with many hung mounts cannot make the agent grow without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async.h"

namespace dorvane {

// A call that runs away from the event loop (on a worker thread, or in a
// child process) and may never return. Shared by whoever runs it and the
// event loop, so either side may go first.
class BlockingCall {
 public:
  virtual ~BlockingCall() = default;

  // True once the call has returned or failed.
  bool done() const;

  // Waits on the event loop until the call has finished or `seconds` have
  // passed; true when it finished. Never waits past the deadline. Cancelling
  // the awaiting task ends the wait at once with operation_aborted (the call
  // itself goes on where it runs). A wait that reaches its deadline first
  // tells the runner, through `on_overdue`, before it returns.
  Task<bool> wait_for(double seconds);

  // Seconds since the call was handed over (until it finished, once it has).
  double elapsed() const;

  // What runs, on the event loop, when a wait for the call reaches its
  // deadline: the runner of a call that may never return stops giving it
  // more work.
  void on_overdue(std::function<void()> overdue) { overdue_ = std::move(overdue); }

 protected:
  BlockingCall();
  // Marks the call finished (with `failure`, or none) and wakes a waiting
  // task. Any thread, once.
  void finish(std::exception_ptr failure);
  // Rethrows the failure the call ended with, if any. Only after done().
  void rethrow_failure() const;

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::function<void()> wake_;  // set while a task on the loop waits for the call
  std::function<void()> overdue_;
  double started_;
  double finished_ = 0.0;
};

// A call's result, set by whoever runs the call.
template <typename R>
class PendingCall : public BlockingCall {
 public:
  // The call's result, or its failure rethrown. Only after done().
  R result() {
    rethrow_failure();
    return std::move(*result_);
  }

  // Ends the call with its result, or with a failure. Any thread, once.
  void succeed(R value) {
    result_.emplace(std::move(value));
    finish(nullptr);
  }
  void fail(std::exception_ptr failure) { finish(std::move(failure)); }

 private:
  std::optional<R> result_;
};

class WorkerPool {
 public:
  static constexpr std::size_t DEFAULT_THREADS = 4;

  // Threads start on demand, up to `max_threads`; each runs with every
  // signal blocked, so a signal meant for the event loop never lands on a
  // thread that is stuck in the kernel. `on_wake`, when given, runs on a
  // worker each time it wakes for a call, before it takes the call: tests
  // hold a worker there to see the pool between handing a call over and the
  // worker starting it.
  explicit WorkerPool(std::size_t max_threads = DEFAULT_THREADS, std::function<void()> on_wake = nullptr);
  // Idle threads end; threads still inside a call are abandoned, not joined.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `call` to a free worker, or gives null at once when every thread
  // is busy.
  template <typename R>
  std::shared_ptr<PendingCall<R>> try_submit(std::function<R()> call) {
    auto pending = std::make_shared<PendingCall<R>>();
    // The callable goes as soon as it has run, before the call is marked
    // done: a finished call holds nothing its caller lent it.
    auto job = [pending, call = std::move(call)]() mutable {
      std::optional<R> value;
      std::exception_ptr failure;
      try {
        value.emplace(call());
      } catch (...) {
        failure = std::current_exception();
      }
      call = nullptr;
      if (value) {
        pending->succeed(std::move(*value));
      } else {
        pending->fail(failure);
      }
    };
    if (!try_start(std::move(job))) return nullptr;
    return pending;
  }

  std::size_t max_threads() const { return max_threads_; }
  // Calls handed to the pool that have not returned: those running and those
  // handed to a thread that has not woken for them yet. Zero means no thread
  // is inside a call or about to enter one.
  std::size_t busy() const;

 private:
  struct Shared;
  bool try_start(std::function<void()> job);

  std::size_t max_threads_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace dorvane
