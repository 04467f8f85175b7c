// Virtual time for tests of timed loops: sleeps complete only when the test
// advances the clock, so cadences are checked exactly and without waiting.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.h"

namespace dorvane::testing {

class VirtualTime {
 public:
  explicit VirtualTime(asio::io_context& io, double start = 0.0) : io_(io), now_(start) {}

  double now() const { return now_; }
  std::function<double()> clock() const {
    return [this] { return now_; };
  }
  // Moves the clock without waking anyone (time spent inside a synchronous call).
  void spend(double seconds) { now_ += seconds; }

  // Every requested pause in order.
  const std::vector<double>& sleeps() const { return sleeps_; }

  Sleep sleeper() {
    return [this](double seconds) -> Task<void> { return sleep(seconds); };
  }

  Task<void> sleep(double seconds) {
    sleeps_.push_back(seconds);
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_at(asio::steady_timer::time_point::max());
    auto entry = std::make_shared<Entry>(Entry{timer, false});
    const auto it = pending_.emplace(now_ + std::max(seconds, 0.0), entry);
    try {
      co_await timer->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      if (!entry->woken) {
        pending_.erase(it);
        throw;  // cancelled by the task's owner
      }
    }
  }

  // Runs the loop, advancing the clock to each next deadline whenever nothing
  // else is ready, until `until` is reached or no task is left.
  void run_until(double until) {
    for (;;) {
      io_.restart();
      io_.poll();
      if (pending_.empty() || pending_.begin()->first > until) break;
      const double deadline = pending_.begin()->first;
      now_ = std::max(now_, deadline);
      while (!pending_.empty() && pending_.begin()->first <= deadline) {
        auto entry = pending_.begin()->second;
        pending_.erase(pending_.begin());
        entry->woken = true;
        entry->timer->cancel();
      }
    }
    now_ = std::max(now_, until);
    io_.restart();
    io_.poll();
  }

 private:
  struct Entry {
    std::shared_ptr<asio::steady_timer> timer;
    bool woken;
  };

  asio::io_context& io_;
  double now_;
  std::vector<double> sleeps_;
  std::multimap<double, std::shared_ptr<Entry>> pending_;
};

}  // namespace dorvane::testing
