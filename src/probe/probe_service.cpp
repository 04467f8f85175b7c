#include "probe/probe_service.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/failure.h"
#include "probe/probe_wire.h"

namespace dorvane {

namespace {

// Reads exactly `size` bytes; false at the end of the channel or on an error.
bool read_all(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The answer to one request, as its message.
std::string answer(const ProbeMessage& request, SystemMetrics& metrics, GpuReader& gpu) {
  WireWriter body;
  ProbeOutcome outcome = ProbeOutcome::RETURNED;
  try {
    WireReader in(request.body);
    switch (static_cast<ProbeRequest>(request.kind)) {
      case ProbeRequest::DISK_USAGE: {
        std::string mountpoint;
        in(mountpoint);
        in.finish();
        body(metrics.disk_usage(mountpoint));
        break;
      }
      case ProbeRequest::GPU_TICK: {
        bool with_processes = false;
        in(with_processes);
        in.finish();
        body(gpu.read(with_processes));  // one at a time: GPU requests share a lane
        break;
      }
      default: throw WireError("unknown probe request " + std::to_string(request.kind));
    }
  } catch (const std::system_error& e) {
    body = WireWriter();
    outcome = ProbeOutcome::SYSTEM_ERROR;
    body(e.code().value(), std::string(e.what()));
  } catch (...) {
    body = WireWriter();
    outcome = ProbeOutcome::FAILED;
    body(failure_text());
  }
  return probe_message(request.call, static_cast<std::uint8_t>(outcome), body.take());
}

// One kind of request, served in order on a thread of its own: a call stuck
// in the kernel holds up only the requests of its kind. The agent sends no
// second request of a kind while one is out, so a lane rarely queues.
class Lane {
 public:
  explicit Lane(std::function<void(std::string)> serve) : serve_(std::move(serve)) {}

  void add(std::string message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();  // lives as long as the process
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty(); });
      std::string message = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      serve_(std::move(message));
    }
  }

  std::function<void(std::string)> serve_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool started_ = false;
};

}  // namespace

void serve_probe(int channel, SystemMetrics& metrics, GpuReader& gpu) {
  std::mutex write_turn;
  const auto serve = [&](std::string message) {
    std::string reply;
    try {
      reply = answer(read_probe_message(message), metrics, gpu);
    } catch (const WireError&) {
      ::_exit(2);  // not the agent's message: nothing to answer
    }
    std::lock_guard turn(write_turn);
    if (!write_all(channel, reply)) ::_exit(0);  // the agent is gone
  };
  // The lanes outlive this function: the process ends without unwinding.
  auto& disks = *new Lane(serve);
  auto& gpus = *new Lane(serve);
  for (;;) {
    std::uint32_t length = 0;
    if (!read_all(channel, &length, sizeof length) || length > MAX_PROBE_MESSAGE) break;
    std::string message(length, '\0');
    if (!read_all(channel, message.data(), length)) break;
    std::uint8_t kind = 0;
    try {
      kind = read_probe_message(message).kind;
    } catch (const WireError&) {
      ::_exit(2);  // not the agent's message
    }
    (kind == static_cast<std::uint8_t>(ProbeRequest::GPU_TICK) ? gpus : disks).add(std::move(message));
  }
  // Threads still inside a call are left to the kernel.
  ::_exit(0);
}

void run_probe_process(std::string_view agent) {
  // Ends with the agent, even while a call is stuck (once it returns).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pid_t parent = 0;
  std::from_chars(agent.data(), agent.data() + agent.size(), parent);
  if (parent <= 0 || ::getppid() != parent) ::_exit(2);
  // The agent's stop, or a terminal's interrupt, is the agent's to handle:
  // the probe ends when its channel closes.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // One malloc arena for every thread: the probe's threads are few and seldom busy.
  ::mallopt(M_ARENA_MAX, 1);

  ProcfsSystemMetrics metrics;
  GpuReader gpu(load_nvml_binding, std::make_shared<ProcessIdentityReader>());
  serve_probe(PROBE_CHANNEL_FD, metrics, gpu);
}

}  // namespace dorvane
