#include "probe/child_probe.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/literal.h"
#include "core/unique_fd.h"
#include "platform/process.h"
#include "probe/probe_service.h"
#include "probe/probe_wire.h"

namespace dorvane {

namespace {

// What the probe process does not get of the agent's environment: the key
// `init` may read, and the service manager's channels, which are the agent's alone.
const std::vector<std::string> WITHHELD_ENVIRONMENT = {
    "DORVANE_API_KEY", "NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC",
    "LISTEN_FDS",      "LISTEN_PID",    "LISTEN_FDNAMES", "CREDENTIALS_DIRECTORY"};

// A failed system call in the probe, as it failed there: the same error
// number and the same text.
class ProbeSystemError : public std::system_error {
 public:
  ProbeSystemError(int error_number, std::string text)
      : std::system_error(error_number, std::generic_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// "was killed by SIGSEGV", "exited with status 3".
std::string end_text(int exit_code) {
  if (exit_code >= 0) return fmt::format("exited with status {}", exit_code);
  const char* abbreviation = ::sigabbrev_np(-exit_code);
  return abbreviation != nullptr ? fmt::format("was killed by SIG{}", abbreviation)
                                 : fmt::format("was killed by signal {}", -exit_code);
}

}  // namespace

// An answer to a call (null: the child ended without one).
using Answered = std::function<void(const ProbeMessage*)>;

struct ChildProbe::Child {
  Child(ChildProcess started, asio::local::stream_protocol::socket channel_end, double at)
      : process(std::move(started)), channel(std::move(channel_end)), started_at(at) {}

  ChildProcess process;
  asio::local::stream_protocol::socket channel;
  double started_at;
  bool retired = false;  // a call passed its deadline: no new calls
  bool let_go = false;   // the agent closed the channel: its end is no news
  std::unordered_map<std::uint64_t, Answered> calls;  // by number, those out
  std::unordered_set<std::uint64_t> overdue;          // of those, the ones past their deadline

  void close() {
    let_go = true;
    boost::system::error_code ignored;
    channel.close(ignored);
  }
};

struct ChildProbe::State : std::enable_shared_from_this<ChildProbe::State> {
  State(asio::any_io_executor on, Options with)
      : executor(std::move(on)), options(std::move(with)), restart_delay(options.first_restart_delay) {}

  asio::any_io_executor executor;
  Options options;
  Logger& log = get_logger("dorvane_agent.probe");
  std::shared_ptr<Child> current;             // the child taking calls
  std::vector<std::shared_ptr<Child>> held;   // children held by calls that passed their deadline
  std::uint64_t next_call = 1;
  double restart_at = 0;  // after a death, no child starts before
  double restart_delay;
  bool stopping = false;

  std::size_t alive() const { return held.size() + (current ? 1 : 0); }

  // The child to take a call: the current one, or a fresh one. Null with
  // `refused` when every child is held; null alone when none can start now
  // (`why` says so).
  std::shared_ptr<Child> taker(bool& refused, std::string& why) {
    if (current) return current;
    if (alive() >= options.max_children) {
      refused = true;
      return nullptr;
    }
    const double now = options.clock();
    if (now < restart_at) {
      why = fmt::format("the probe process restarts in {:.1f}s", restart_at - now);
      return nullptr;
    }
    try {
      current = start(now);
    } catch (const std::exception& e) {
      why = fmt::format("the probe process could not start: {}", e.what());
      log.warning("probe process could not start: {}; trying again in {}s", e.what(), number_text(restart_delay));
      back_off(now);
    }
    return current;
  }

  std::shared_ptr<Child> start(double now) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    SpawnOptions spawn;
    spawn.capture_output = false;
    spawn.channel = theirs.get();
    spawn.dropped_environment = WITHHELD_ENVIRONMENT;
    ChildProcess process = ChildProcess::spawn(executor, options.command, spawn);
    asio::local::stream_protocol::socket channel(executor, asio::local::stream_protocol(), ours.release());
    auto child = std::make_shared<Child>(std::move(process), std::move(channel), now);
    asio::co_spawn(executor, read_answers(shared_from_this(), child), asio::detached);
    return child;
  }

  void back_off(double now) {
    restart_at = now + restart_delay;
    restart_delay = std::min(restart_delay * 2, options.longest_restart_delay);
  }

  // A call of `child` passed its deadline: the child takes no more.
  void overdue(const std::shared_ptr<Child>& child, std::uint64_t call) {
    if (!child->calls.contains(call)) return;  // answered meanwhile
    child->overdue.insert(call);
    if (child->retired) return;
    child->retired = true;
    if (current == child) current.reset();
    held.push_back(child);
  }

  void forget(const std::shared_ptr<Child>& child) {
    if (current == child) current.reset();
    std::erase(held, child);
  }

  // Hands each answer to its call until the channel ends, then fails the
  // calls still out, awaits the child's end and reports a death.
  static Task<void> read_answers(std::shared_ptr<State> state, std::shared_ptr<Child> child) {
    for (;;) {
      std::uint32_t length = 0;
      auto [error, read] = co_await asio::async_read(child->channel, asio::buffer(&length, sizeof length),
                                                     asio::as_tuple(asio::use_awaitable));
      if (error || length > MAX_PROBE_MESSAGE) break;
      std::string message(length, '\0');
      std::tie(error, read) =
          co_await asio::async_read(child->channel, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      ProbeMessage parts;
      try {
        parts = read_probe_message(message);
      } catch (const WireError&) {
        break;
      }
      const auto found = child->calls.find(parts.call);
      if (found == child->calls.end()) continue;
      Answered answered = std::move(found->second);
      child->calls.erase(found);
      child->overdue.erase(parts.call);
      answered(&parts);
      // A child held by a call is let go once its calls are all in.
      if (child->retired && child->calls.empty()) child->close();
    }
    if (!child->let_go) {
      // A channel that broke without the child's end is no use either.
      boost::system::error_code ignored;
      child->channel.close(ignored);
      try {
        child->process.send_signal(SIGKILL);
      } catch (const std::system_error&) {
        // Gone already.
      }
    }
    auto calls = std::move(child->calls);
    child->calls.clear();
    child->overdue.clear();
    for (auto& [number, answered] : calls) answered(nullptr);

    int exit_code = 0;
    try {
      exit_code = co_await child->process.wait_exit();
    } catch (const std::exception&) {
      state->forget(child);
      co_return;
    }
    const bool was_current = state->current == child;
    state->forget(child);
    if (child->let_go || state->stopping) co_return;
    const double now = state->options.clock();
    if (!was_current) {
      state->log.warning("probe process {} {}", child->process.pid(), end_text(exit_code));
      co_return;
    }
    if (now - child->started_at >= state->options.settled_after) {
      state->restart_delay = state->options.first_restart_delay;
    }
    state->log.warning("probe process {} {}; a new one starts in {}s", child->process.pid(), end_text(exit_code),
                       number_text(state->restart_delay));
    state->back_off(now);
  }
};

std::vector<std::string> ChildProbe::own_command() {
  return {"/proc/self/exe", std::string(PROBE_MODE_ARGUMENT), std::to_string(::getpid())};
}

ChildProbe::ChildProbe(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

ChildProbe::~ChildProbe() {
  state_->stopping = true;
  if (state_->current) state_->current->close();
  for (const auto& child : state_->held) child->close();
}

template <typename R>
std::shared_ptr<PendingCall<R>> ChildProbe::try_call(std::uint8_t request, std::string body) {
  bool refused = false;
  std::string why;
  const std::shared_ptr<Child> child = state_->taker(refused, why);
  if (refused) return nullptr;
  if (!child) return unavailable_call<R>(why);

  auto call = std::make_shared<PendingCall<R>>();
  const std::uint64_t number = state_->next_call++;
  child->calls.emplace(number, [call](const ProbeMessage* answer) {
    if (answer == nullptr) {
      call->fail(std::make_exception_ptr(ProbeUnavailable("the probe process ended before it answered")));
      return;
    }
    try {
      WireReader in(answer->body);
      switch (static_cast<ProbeOutcome>(answer->kind)) {
        case ProbeOutcome::RETURNED: {
          R result{};
          in(result);
          in.finish();
          call->succeed(std::move(result));
          return;
        }
        case ProbeOutcome::SYSTEM_ERROR: {
          int error_number = 0;
          std::string text;
          in(error_number, text);
          throw ProbeSystemError(error_number, std::move(text));
        }
        default: {
          std::string text;
          in(text);
          throw std::runtime_error(text);
        }
      }
    } catch (...) {
      call->fail(std::current_exception());
    }
  });
  call->on_overdue([weak = std::weak_ptr<State>(state_), weak_child = std::weak_ptr<Child>(child), number] {
    const auto state = weak.lock();
    const auto child = weak_child.lock();
    if (state && child) state->overdue(child, number);
  });

  const std::string message = probe_message(number, request, body);
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t sent =
        ::send(child->channel.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      rest.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EINTR) {
      // A child that takes no request is of no use: its end fails the call.
      try {
        child->process.send_signal(SIGKILL);
      } catch (const std::system_error&) {
      }
      break;
    }
  }
  return call;
}

std::shared_ptr<PendingCall<DiskUsage>> ChildProbe::try_disk_usage(const std::string& mountpoint) {
  WireWriter body;
  body(mountpoint);
  return try_call<DiskUsage>(static_cast<std::uint8_t>(ProbeRequest::DISK_USAGE), body.take());
}

std::shared_ptr<PendingCall<GpuTick>> ChildProbe::try_gpu_tick(bool with_processes) {
  WireWriter body;
  body(with_processes);
  return try_call<GpuTick>(static_cast<std::uint8_t>(ProbeRequest::GPU_TICK), body.take());
}

std::size_t ChildProbe::max_runners() const { return state_->options.max_children; }

std::size_t ChildProbe::overdue_calls() const {
  std::size_t overdue = 0;
  for (const auto& child : state_->held) overdue += child->overdue.size();
  return overdue;
}

std::vector<pid_t> ChildProbe::children() const {
  std::vector<pid_t> pids{state_->current ? state_->current->process.pid() : 0};
  for (const auto& child : state_->held) pids.push_back(child->process.pid());
  return pids;
}

}  // namespace dorvane
