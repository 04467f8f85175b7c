// The bounded worker pool: the loop waits for a blocking call at most its
// deadline, a stuck call keeps its thread, a full pool refuses at once, and
// signals never land on a worker.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.h"
#include "core/worker_pool.h"
#include "test_support.h"

namespace dorvane {
namespace {

using testing::eventually;
using testing::Gate;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WorkerPool, ResultAndFailureOfAQuickCallReachTheLoop) {
  WorkerPool pool(2);
  asio::io_context io;
  std::optional<int> value;
  std::string failure;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto call = pool.try_submit<int>([] { return 42; });
    EXPECT_TRUE(co_await call->wait_for(5.0));
    value = call->result();
    auto failing = pool.try_submit<int>([]() -> int { throw std::runtime_error("statvfs went wrong"); });
    EXPECT_TRUE(co_await failing->wait_for(5.0));
    try {
      failing->result();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }, asio::detached);
  ASSERT_TRUE(testing::run_io_until(io, [&] { return !failure.empty(); }, 5.0));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(failure, "statvfs went wrong");
}

TEST(WorkerPool, TheLoopWaitsNoLongerThanTheDeadlineAndKeepsRunning) {
  WorkerPool pool(2);
  Gate gate;
  asio::io_context io;
  std::shared_ptr<PendingCall<int>> call;
  std::optional<bool> answered;
  double waited = -1;
  int ticks = 0;  // another task on the same loop, kept running meanwhile
  asio::co_spawn(io, [&]() -> Task<void> {
    call = pool.try_submit<int>([gate] { gate.wait(); return 7; });
    const auto start = std::chrono::steady_clock::now();
    answered = co_await call->wait_for(0.3);
    waited = seconds_since(start);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      co_await loop_sleep(0.02);
      ++ticks;
    }
  }, asio::detached);
  ASSERT_TRUE(testing::run_io_until(io, [&] { return answered.has_value(); }, 5.0));
  EXPECT_FALSE(*answered);
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 1.0);
  EXPECT_GE(ticks, 5);
  EXPECT_FALSE(call->done());
  EXPECT_EQ(pool.busy(), 1u);  // the stuck call keeps its thread

  gate.open();
  ASSERT_TRUE(eventually([&] { return call->done(); }));
  EXPECT_EQ(call->result(), 7);  // a late answer is still there to read
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
}

TEST(WorkerPool, AnAnswerWakesTheWaiterBeforeTheDeadline) {
  WorkerPool pool(1);
  Gate gate;
  asio::io_context io;
  std::optional<bool> answered;
  double waited = -1;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto call = pool.try_submit<int>([gate] { gate.wait(); return 1; });
    const auto start = std::chrono::steady_clock::now();
    answered = co_await call->wait_for(30.0);
    waited = seconds_since(start);
  }, asio::detached);
  std::thread opener([&] {
    eventually([&] { return gate.waiting() == 1; });
    // Nothing outside the loop shows that the waiter has begun to wait; this
    // pause makes the answer come during the wait rather than just before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.open();
  });
  const bool ended = testing::run_io_until(io, [&] { return answered.has_value(); }, 10.0);
  opener.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*answered);
  EXPECT_LT(waited, 5.0);
}

TEST(WorkerPool, AFullPoolRefusesAtOnceAndAcceptsAgainWhenAThreadIsFree) {
  WorkerPool pool(3);
  Gate gate;
  std::vector<std::shared_ptr<PendingCall<int>>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(pool.try_submit<int>([gate] { gate.wait(); return 0; }));
    ASSERT_NE(stuck.back(), nullptr) << i;
  }
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.try_submit<int>([] { return 1; }), nullptr);
  EXPECT_LT(seconds_since(start), 0.1);
  EXPECT_EQ(pool.busy(), 3u);

  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
  auto next = pool.try_submit<int>([] { return 5; });
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(eventually([&] { return next->done(); }));
  EXPECT_EQ(next->result(), 5);
}

TEST(WorkerPool, CancellingTheWaiterEndsTheWaitAtOnce) {
  WorkerPool pool(1);
  Gate gate;
  asio::io_context io;
  std::shared_ptr<PendingCall<int>> call;
  bool cancelled = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    ChildTask waiter(io.get_executor(), [&]() -> Task<void> {
      call = pool.try_submit<int>([gate] { gate.wait(); return 0; });
      co_await call->wait_for(60.0);
    }());
    // The waiter runs from the submission into its wait without a pause, so
    // once the call exists it is waiting.
    while (!call) co_await loop_sleep(0.001);
    waiter.cancel();
    cancelled = is_cancellation(co_await waiter.join());
  }, asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::run_io_until(io, [&] { return cancelled; }, 5.0));
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_FALSE(call->done());
  gate.open();
  EXPECT_TRUE(eventually([&] { return call->done(); }));
  // The late answer posts nothing to a loop nobody waits on.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

// Shutdown reads busy() to decide whether collectors may be destroyed, so a
// call counts from the moment the pool accepts it, also while the thread it
// was handed to has not woken for it yet: here each worker is held right
// after it wakes, before it takes its call.
TEST(WorkerPool, ACallIsBusyFromTheMomentItIsHandedOver) {
  Gate first_wake;
  Gate second_wake;
  const auto wakes = std::make_shared<std::atomic<int>>(0);
  WorkerPool pool(1, [first_wake, second_wake, wakes] { (++*wakes == 1 ? first_wake : second_wake).wait(); });

  // The first call starts the pool's thread.
  auto first = pool.try_submit<int>([] { return 1; });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pool.busy(), 1u);
  ASSERT_TRUE(eventually([&] { return first_wake.waiting() == 1; }));
  EXPECT_FALSE(first->done());
  EXPECT_EQ(pool.busy(), 1u) << "a thread that has not taken its call yet is not free";
  first_wake.open();
  ASSERT_TRUE(eventually([&] { return first->done() && pool.busy() == 0; }));
  EXPECT_EQ(first->result(), 1);

  // The second goes to the same thread, now idle: no second thread starts.
  auto second = pool.try_submit<int>([] { return 2; });
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pool.busy(), 1u);
  ASSERT_TRUE(eventually([&] { return second_wake.waiting() == 1; }));
  EXPECT_FALSE(second->done());
  EXPECT_EQ(pool.busy(), 1u) << "an idle thread woken for a call is not free";
  EXPECT_EQ(pool.try_submit<int>([] { return 3; }), nullptr) << "the one thread is promised to the second call";
  second_wake.open();
  ASSERT_TRUE(eventually([&] { return second->done() && pool.busy() == 0; }));
  EXPECT_EQ(second->result(), 2);
  EXPECT_EQ(wakes->load(), 2);
}

TEST(WorkerPool, WorkersRunWithEverySignalBlocked) {
  WorkerPool pool(1);
  auto call = pool.try_submit<bool>([] {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return ::sigismember(&mask, SIGTERM) == 1 && ::sigismember(&mask, SIGINT) == 1;
  });
  ASSERT_TRUE(eventually([&] { return call->done(); }));
  EXPECT_TRUE(call->result());
  // The caller's own mask is left as it was.
  sigset_t mine;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(::sigismember(&mine, SIGTERM), 0);
}

}  // namespace
}  // namespace dorvane
