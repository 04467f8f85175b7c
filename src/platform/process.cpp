/*
 * Starts a child with posix_spawn and follows it on an asio executor. Optionally stdout and stderr
 * are routed into one close-on-exec pipe whose read end becomes `output_`, and one extra
 * descriptor is passed as descriptor 3. Every higher descriptor is closed, signals are reset and
 * named variables are dropped from the environment. After the spawn a pidfd is opened; if that
 * fails, the child is killed and reaped at once. wait_exit polls waitpid and awaits pidfd
 * readability between polls, then caches the code; send_signal also goes through the pidfd.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/unique_fd.h"

// Entries are borrowed as pointers into the caller's environment; none are copied.
extern char** environ;

namespace dorvane {

namespace {

// Destroyed on every exit from spawn, including throws from check_setup.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

// Setup failures carry an empty program, which marks them as failures before the exec.
void check_setup(int rc) {
  if (rc != 0) throw SpawnError(rc, "");
}

}  // namespace

SpawnError::SpawnError(int error_number, std::string program)
    : std::system_error(error_number, std::generic_category()), program_(std::move(program)) {}

int exit_code_of(int wait_status) {
  // Example: death by SIGKILL (9) gives -9, while exit(3) gives 3.
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

ChildProcess ChildProcess::spawn(const asio::any_io_executor& executor, const std::vector<std::string>& argv,
                                 const SpawnOptions& options) {
  // An empty argv is rejected before any descriptor exists, since argv[0] is also the program
  // path.
  if (argv.empty()) throw SpawnError(EINVAL, "");

  UniqueFd read_end;
  UniqueFd write_end;
  FileActions actions;
  if (options.capture_output) {
    int ends[2];
    // Close-on-exec on both ends: the child gets the write end only through dup2.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw SpawnError(errno, "");
    read_end = UniqueFd(ends[0]);
    write_end = UniqueFd(ends[1]);
    // Both standard streams are duplicated from the same write end, which merges them; the
    // duplicates lose close-on-exec.
    check_setup(posix_spawn_file_actions_adddup2(&actions.value, write_end.get(), STDOUT_FILENO));
    check_setup(posix_spawn_file_actions_adddup2(&actions.value, write_end.get(), STDERR_FILENO));
  }
  constexpr int CHANNEL_FD = STDERR_FILENO + 1;
  // Closing starts after the channel when one is passed, else after stderr, so the child keeps
  // exactly 0 to 2 and possibly 3.
  if (options.channel >= 0) check_setup(posix_spawn_file_actions_adddup2(&actions.value, options.channel, CHANNEL_FD));
  // Descriptors opened without close-on-exec (by a library, say) must not leak either.
  check_setup(posix_spawn_file_actions_addclosefrom_np(&actions.value, options.channel >= 0 ? CHANNEL_FD + 1
                                                                                            : STDERR_FILENO + 1));

  // The agent ignores SIGPIPE and the loop may block signals; the child starts clean.
  SpawnAttributes attributes;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // The filled set makes every signal start with its default disposition.
  check_setup(posix_spawnattr_setsigdefault(&attributes.value, &all));
  check_setup(posix_spawnattr_setsigmask(&attributes.value, &none));
  check_setup(posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes char* const[]; the strings stay owned by the caller's argv through the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry(*variable);
    // An entry without '=' gives npos, so the whole entry counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(options.dropped_environment.begin(), options.dropped_environment.end(), name) ==
        options.dropped_environment.end()) {
      environment.push_back(*variable);
    }
  }
  environment.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec as the return value, so the errno of the exec reaches us here.
  const int rc =
      ::posix_spawn(&pid, argv.front().c_str(), &actions.value, &attributes.value, args.data(), environment.data());
  if (rc != 0) throw SpawnError(rc, argv.front());
  // Without this reset, the parent's copy would keep the pipe open and read_output would never see
  // EOF.
  write_end.reset();  // the end of output comes only when every writer is gone

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // Without a pidfd the child cannot be awaited on the loop: end it at once.
    const int error_number = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw SpawnError(error_number, "");
  }
  asio::posix::stream_descriptor output(executor);
  // Without capture_output, `output_` stays unassigned and a read on it fails.
  if (read_end.get() >= 0) output.assign(read_end.release());
  return ChildProcess(pid, std::move(output),
                      asio::posix::stream_descriptor(executor, pidfd.release()));
}

Task<void> ChildProcess::read_output(std::function<void(std::string_view)> sink) {
  std::array<char, 16384> chunk;
  for (;;) {
    auto [error, count] =
        co_await output_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // The chunk is handed over before the error check, so bytes arriving with EOF are not lost.
    if (count > 0) sink(std::string_view(chunk.data(), count));
    if (error == asio::error::eof) co_return;
    if (error) throw boost::system::system_error(error);
  }
}

Task<int> ChildProcess::wait_exit() {
  while (!exit_code_) {
    int status = 0;
    // WNOHANG first covers a child that exited before any wait on the pidfd.
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      exit_code_ = exit_code_of(status);
    } else if (reaped == 0) {
      // The pidfd turns readable once the child has exited.
      co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
  }
  // The cached code lets later calls return without a second waitpid on an already reaped pid.
  co_return *exit_code_;
}

void ChildProcess::send_signal(int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), signal, nullptr, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "pidfd_send_signal");
  }
}

void ChildProcess::close_output() {
  // Errors are discarded, so repeated calls are harmless.
  boost::system::error_code ignored;
  output_.close(ignored);
}

}  // namespace dorvane
