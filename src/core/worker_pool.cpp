#include "core/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dorvane {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

BlockingCall::BlockingCall() : started_(steady_seconds()) {}

bool BlockingCall::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

double BlockingCall::elapsed() const {
  std::lock_guard lock(mutex_);
  return (done_ ? finished_ : steady_seconds()) - started_;
}

void BlockingCall::rethrow_failure() const {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void BlockingCall::finish(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
  finished_ = steady_seconds();
  done_ = true;
  if (wake_) wake_();
}

Task<bool> BlockingCall::wait_for(double seconds) {
  const auto executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
  {
    std::lock_guard lock(mutex_);
    if (done_) co_return true;
    // The worker posts the wake-up to the loop; the timer is only touched there.
    wake_ = [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(executor, [weak] {
        if (const auto t = weak.lock()) t->cancel();
      });
    };
  }
  // Whatever ends the wait (deadline, answer, cancellation, the loop going
  // away), the worker must not post to this loop afterwards.
  struct ClearWake {
    BlockingCall& call;
    ~ClearWake() {
      std::lock_guard lock(call.mutex_);
      call.wake_ = nullptr;
    }
  } guard{*this};
  try {
    co_await timer->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    if (!done()) throw;  // the waiting task was cancelled
  }
  if (done()) co_return true;
  if (overdue_) overdue_();
  co_return false;
}

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  // Calls accepted and not yet returned: those in the queue and those
  // running. A call counts from the moment it is handed over, before the
  // thread it goes to has woken for it.
  std::size_t calls = 0;
  bool closing = false;
  std::function<void()> on_wake;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return closing || !queue.empty(); });
      if (on_wake && !queue.empty()) {
        lock.unlock();
        on_wake();
        lock.lock();
        if (queue.empty() && !closing) continue;  // another thread took the call meanwhile
      }
      if (queue.empty()) break;  // closing
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --calls;
    }
    --threads;
  }
};

WorkerPool::WorkerPool(std::size_t max_threads, std::function<void()> on_wake)
    : max_threads_(max_threads > 0 ? max_threads : 1), shared_(std::make_shared<Shared>()) {
  shared_->on_wake = std::move(on_wake);
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  shared_->wake.notify_all();
}

std::size_t WorkerPool::busy() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

bool WorkerPool::try_start(std::function<void()> job) {
  std::lock_guard lock(shared_->mutex);
  // A thread outside a call takes the next queued call when it wakes (or
  // before it waits): while fewer calls are outstanding than there are
  // threads, one of them is free for this call.
  if (shared_->calls < shared_->threads) {
    shared_->queue.push_back(std::move(job));
    ++shared_->calls;
    shared_->wake.notify_one();
    return true;
  }
  if (shared_->threads >= max_threads_) return false;

  // The new thread inherits the signal mask in force here: everything blocked.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(&Shared::work, shared_).detach();  // the thread holds the shared state
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ++shared_->threads;
  ++shared_->calls;
  shared_->queue.push_back(std::move(job));
  return true;
}

}  // namespace dorvane
