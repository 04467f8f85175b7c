// Child processes on the event loop: started exec-style without a shell,
// their standard output and standard error merged into one pipe, their exit
// awaited through a pidfd, so that nothing ever blocks the loop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/async.h"

namespace dorvane {

// A child that could not be started. `code()` holds the system error;
// `program` is the program file when the failure concerns it (the exec
// itself failed), empty when it happened before (the pipe, the fork).
class SpawnError : public std::system_error {
 public:
  SpawnError(int error_number, std::string program);
  const std::string& program() const { return program_; }

 private:
  std::string program_;
};

// How a child is started beyond its arguments.
struct SpawnOptions {
  // Standard output and standard error onto one pipe, for read_output; when
  // false the child shares the caller's.
  bool capture_output = true;
  // A descriptor the child gets as descriptor 3 (none when negative).
  int channel = -1;
  // Variables of the caller's environment the child does not get.
  std::vector<std::string> dropped_environment;
};

// One started child, owned until it has been reaped. The object closes its
// descriptors when it goes; it never signals or waits for the child itself.
class ChildProcess {
 public:
  // Starts argv[0] with the arguments argv: standard output and standard
  // error onto one pipe, standard input, environment and working directory
  // inherited, no other descriptor passed on, default signal dispositions and
  // an empty signal mask, the caller's process group. `options` may leave
  // the output shared, pass one descriptor more and withhold variables.
  // Throws SpawnError.
  static ChildProcess spawn(const asio::any_io_executor& executor, const std::vector<std::string>& argv,
                            const SpawnOptions& options = {});

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // Reads the merged output to its end, handing every chunk to `sink`.
  // Cancellable; what was read before a cancellation has been handed over.
  Task<void> read_output(std::function<void(std::string_view)> sink);

  // Waits for the child to exit and reaps it. Returns the exit status (0 to
  // 255), or minus the number of the signal that ended it. Cancellable.
  Task<int> wait_exit();

  // Sends `signal` through the pidfd; throws std::system_error on failure.
  void send_signal(int signal);

  // Closes the read end of the pipe (a later read_output fails).
  void close_output();

 private:
  ChildProcess(pid_t pid, asio::posix::stream_descriptor output, asio::posix::stream_descriptor pidfd)
      : pid_(pid), output_(std::move(output)), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  asio::posix::stream_descriptor output_;
  asio::posix::stream_descriptor pidfd_;
  std::optional<int> exit_code_;
};

// The exit code of a wait status: the status of an exit, minus the signal of a death.
int exit_code_of(int wait_status);

}  // namespace dorvane
