/*
 * Builds the coroutine tools of the event loop on Boost.Asio timers: a pause, a check for pending
 * cancellation, a flag tasks can wait on, a wrapper that turns a task's failure into a value, and
 * a child task its owner can cancel and join. Event and ChildTask wake their waiters the same way:
 * a steady_timer set to expire at time_point::max() is cancelled, so the wake-up arrives as an
 * error that the waiter tells apart from its own cancellation by checking its flag first. settle
 * and is_cancellation decide whether an operation_aborted error is a failure to report or a
 * cancellation to pass on.
 */
#include "core/async.h"

#include <chrono>
#include <cmath>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dorvane {

Task<void> loop_sleep(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ten years stands for "forever": steady_clock arithmetic must not overflow.
  constexpr double FOREVER = 10.0 * 365 * 24 * 3600;
  // The negated test also catches NaN, so NaN, zero and negative pauses expire at once but still
  // complete through the timer's wait.
  if (!(seconds > 0)) {
    timer.expires_after(std::chrono::steady_clock::duration::zero());
  } else if (!std::isfinite(seconds) || seconds > FOREVER) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    // For example 1.5 becomes 1.5 s in steady_clock ticks; every value that reaches here is at
    // most FOREVER, so the conversion stays in range.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
  }
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> cancellation_requested() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace dorvane

namespace dorvane {

Event::Event(const asio::any_io_executor& executor)
    : timer_(std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max())) {}

void Event::set() {
  set_ = true;
  timer_->cancel();
}

Task<void> Event::wait() {
  // Holds its own reference to the timer for the whole wait.
  const auto timer = timer_;
  while (!set_) {
    try {
      // The timer never expires on its own: set() cancels it, this wait ends with an error, and
      // the loop checks set_ again. The expiry stays at max, so a later wait blocks again.
      co_await timer->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      if (!set_) throw;  // the waiting task was cancelled
    }
  }
}

Task<void> Event::wait(double seconds, const Sleep& sleep) {
  using namespace asio::experimental::awaitable_operators;
  if (set_) co_return;
  // An infinite timeout skips the race and waits on the flag alone.
  if (std::isinf(seconds)) co_return co_await wait();
  // When the sleep wins, this returns normally with no error, so the caller must check is_set() to
  // know which one ended it.
  co_await (wait() || sleep(seconds));  // the first to finish cancels the other
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Only operation_aborted counts; any other error code or exception type gives false.
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<std::exception_ptr> settle(Task<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure seen while this task is being cancelled never comes back as a value: an
  // operation_aborted travels on as it is, and any other error (say a timeout) is replaced by a
  // fresh operation_aborted. A normal completion returns null even during cancellation.
  if (failure && co_await cancellation_requested()) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return failure;
}

// Shared between the ChildTask and its completion handler, so the handler can record the result
// wherever the ChildTask has been moved.
struct ChildTask::State {
  explicit State(const asio::any_io_executor& executor) : wake(executor) {}
  asio::cancellation_signal signal;
  asio::steady_timer wake;
  bool done = false;
  std::exception_ptr error;
};

ChildTask::ChildTask(const asio::any_io_executor& executor, Task<void> task)
    : state_(std::make_shared<State>(executor)) {
  // The cancellation slot ties the spawned task to signal, which cancel() emits on; the handler
  // gets a null exception_ptr on a normal return.
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(state_->signal.slot(), [state = state_](std::exception_ptr error) {
                   state->done = true;
                   state->error = error;
                   // Ends any join waiting on wake.
                   state->wake.cancel();
                 }));
}

void ChildTask::cancel() {
  // Once the task has finished, cancel does nothing.
  if (!state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

bool ChildTask::done() const { return state_->done; }

Task<std::exception_ptr> ChildTask::join() {
  const auto state = state_;
  while (!state->done) {
    // Arms the far-future expiry so the wait ends only when the completion handler cancels wake.
    state->wake.expires_at(asio::steady_timer::time_point::max());
    try {
      co_await state->wake.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      if (!state->done) throw;  // the joining task itself was cancelled
    }
  }
  co_return state->error;
}

}  // namespace dorvane
