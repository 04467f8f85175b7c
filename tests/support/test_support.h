// Helpers shared by the tests: temporary directories, files, child processes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace dorvane::testing {

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvane-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Restore search permission on anything a test locked before removing it.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // Writes `content` to `name` with `mode` and returns the path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// A scratch copy of a /proc, /sys and /etc fixture tree (empty without a
// case), so a test can rewrite counters between ticks and create the mount
// points that statvfs examines.
class FixtureTree : public TempDir {
 public:
  explicit FixtureTree(const std::string& fixture_case = "") {
    if (fixture_case.empty()) return;
    std::filesystem::copy(std::filesystem::path(DORVANE_FIXTURES_DIR) / "procfs" / fixture_case, path(),
                          std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path& root() const { return path(); }
  void write(const std::string& relative, const std::string& text) const { TempDir::write(relative, text, 0644); }
  void make_dir(const std::string& relative) const { std::filesystem::create_directories(path() / relative); }
};

// Runs `io` in real time, one handler at a time, until `done` holds or
// `seconds` have passed; false on the deadline. The loop is restarted
// whenever it ran out of work.
template <typename Pred>
bool run_io_until(boost::asio::io_context& io, Pred done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    if (io.run_one_for(std::chrono::milliseconds(10)) == 0 && io.stopped()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // nothing to wait on: poll
    }
  }
  return true;
}

// An event loop for collaborators whose loop-bound parts (the probe
// processes) the test never uses: it never runs.
inline boost::asio::any_io_executor unused_executor() {
  static boost::asio::io_context io;
  return io.get_executor();
}

// Runs one task on a fresh event loop until it ends (at most `seconds`) and
// returns its result; rethrows its failure.
template <typename T>
T run_task(boost::asio::awaitable<T> task, double seconds = 30.0) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  if (!run_io_until(io, [&] { return done; }, seconds)) throw std::runtime_error("task did not end in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A condition that blocking calls wait on until the test opens it. Copies
// share one state, so a worker thread may outlive the test's own copy, and the
// test's copy (the original) opens the gate when it goes.
class Gate {
 public:
  Gate() : state_(std::make_shared<State>()) {}
  Gate(const Gate& other) : state_(other.state_), owner_(false) {}
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    if (owner_) open();
  }

  void wait() const {
    std::unique_lock lock(state_->mutex);
    ++state_->waiting;
    state_->changed.wait(lock, [&] { return state_->open; });
  }
  void open() const {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }
  // How many calls have reached the gate.
  int waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
  };
  std::shared_ptr<State> state_;
  bool owner_ = true;
};

// Polls `done` in real time until it holds or `seconds` have passed.
template <typename Pred>
bool eventually(Pred done, double seconds = 5.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the agent executable with `args` in `cwd`, capturing both streams.
inline ProcessResult run_agent(const std::vector<std::string>& args, const std::string& cwd = ".",
                               const std::string& env = "") {
  TempDir capture;
  std::string command = "cd " + shell_quote(cwd) + " && " + env + " " + shell_quote(DORVANE_AGENT_BINARY);
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " </dev/null >" + capture.file("out") + " 2>" + capture.file("err");
  const int raw = std::system(command.c_str());
  ProcessResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(capture.file("out"));
  r.err = read_file(capture.file("err"));
  return r;
}

// A bound datagram socket standing in for the service manager.
class NotifySocket {
 public:
  // `name` is a file path, or "@..." for an abstract name.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot bind " + name_ + ": " + std::strerror(errno));
    }
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }

  // The next message, or nullopt after `seconds` without one.
  std::optional<std::string> receive(double seconds) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace dorvane::testing
