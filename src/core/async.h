// The event-loop frame: one io_context on one thread runs every task as a
// C++20 coroutine. Components take their pause as a `Sleep` collaborator, so
// tests can drive them on virtual time.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace dorvane {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

// A pause of the given number of seconds. Cancelling the awaiting task ends
// the pause at once with asio::error::operation_aborted.
using Sleep = std::function<Task<void>(double seconds)>;

// The event loop's sleep: a steady_timer on the current executor. Negative
// pauses return at once; pauses beyond any practical length (or infinite)
// last until cancelled.
Task<void> loop_sleep(double seconds);

// True when the awaiting task has been asked to stop: an operation_aborted
// error seen there is the cancellation itself, not a failure to report.
Task<bool> cancellation_requested();

// A flag that tasks can wait for; setting it wakes every waiter.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor);
  void set();
  // Lowers the flag again, for an event that signals more than once.
  void reset() { set_ = false; }
  bool is_set() const { return set_; }
  Task<void> wait();
  // Waits until the flag is set or `seconds` have passed on `sleep`; an
  // infinite `seconds` waits for the flag alone.
  Task<void> wait(double seconds, const Sleep& sleep);

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  bool set_ = false;
};

// True when `error` is the operation_aborted error that a cancelled wait ends with.
bool is_cancellation(const std::exception_ptr& error);

// Awaits `task` and returns the failure it ended with (null when it completed),
// so the caller can log it or carry on. When the awaiting task is itself being
// cancelled, a failure is that cancellation arriving: it travels on (as the
// operation_aborted error) instead of being returned.
Task<std::exception_ptr> settle(Task<void> task);

// A task started by its owner, which can cancel it and wait for it to end.
class ChildTask {
 public:
  ChildTask(const asio::any_io_executor& executor, Task<void> task);
  ChildTask(ChildTask&&) = default;
  ChildTask& operator=(ChildTask&&) = default;

  // Asks the task to stop (terminal cancellation); it ends at its next suspension.
  void cancel();
  bool done() const;
  // Waits until the task has ended; returns what it ended with (null on a normal return).
  Task<std::exception_ptr> join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dorvane
