/*
 * Spawns real programs through ChildProcess and checks, mostly via the child's own /proc entries,
 * what it starts with: default signal actions, an empty mask, no stray descriptors, and the
 * parent's standard input and process group. Other cases cover interleaved output, exit statuses,
 * death by signal and start failures. Most go through run_child, whose single coroutine runs
 * spawn, then read_output to the end, then wait_exit on a private io_context. An exception there
 * reaches the co_spawn completion handler and is rethrown after io.run() returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/process.h"

namespace dorvane {
namespace {

struct Finished {
  std::string output;
  int exit_code = 0;
};

// Starts `argv`, reads its output to the end and reaps it, on a loop of its own.
Finished run_child(const std::vector<std::string>& argv) {
  asio::io_context io;
  Finished finished;
  // Stays null unless the coroutine threw.
  std::exception_ptr failure;
  auto task = [&]() -> Task<void> {
    ChildProcess child = ChildProcess::spawn(co_await asio::this_coro::executor, argv);
    co_await child.read_output([&](std::string_view bytes) { finished.output += bytes; });
    finished.exit_code = co_await child.wait_exit();
  };
  asio::co_spawn(io, task(), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return finished;
}

TEST(ChildProcessTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The parent ignores SIGPIPE and blocks SIGUSR1; neither reaches the child.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // The previous settings are kept so both can be restored after the run, leaving later tests
  // unaffected.
  sigset_t blocked;
  sigset_t previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

  // /proc/self resolves to grep itself, and SigBlk precedes SigIgn in that file, which is the
  // order the extraction below relies on.
  const Finished finished = run_child({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  std::istringstream masks(finished.output);
  std::string label;
  std::string blocked_hex;
  std::string ignored_hex;
  masks >> label >> blocked_hex >> label >> ignored_hex;
  EXPECT_EQ(std::stoull(blocked_hex, nullptr, 16), 0u) << finished.output;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored;
  // every signal a program can use starts with its default action.
  const unsigned long long glibc_internal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(ignored_hex, nullptr, 16) & ~glibc_internal, 0u) << finished.output;
  EXPECT_EQ(finished.exit_code, 0);
}

TEST(ChildProcessTest, NoOtherDescriptorIsInherited) {
  // Opened without close-on-exec, as a careless library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const std::string fd = std::to_string(leaked);
  // $$ is the shell's own pid, so both commands inspect the shell, and only descriptors 0, 1 and 2
  // may appear.
  const Finished finished =
      run_child({"/bin/sh", "-c", "test -e /proc/$$/fd/" + fd + " && echo open || echo closed; ls /proc/$$/fd"});
  ::close(leaked);
  EXPECT_EQ(finished.output, "closed\n0\n1\n2\n");
}

TEST(ChildProcessTest, StandardInputAndProcessGroupAreTheParents) {
  std::error_code ec;
  const auto stdin_target = std::filesystem::read_symlink("/proc/self/fd/0", ec);
  if (ec) GTEST_SKIP() << "this test process has no standard input";
  // Field 5 of /proc/<pid>/stat is the process group id; a plain split on spaces works because
  // field 2 is (sh).
  const Finished finished = run_child({"/bin/sh", "-c", "readlink /proc/$$/fd/0; cut -d' ' -f5 /proc/$$/stat"});
  EXPECT_EQ(finished.output, stdin_target.string() + "\n" + std::to_string(::getpgrp()) + "\n");
}

TEST(ChildProcessTest, OneStreamKeepsTheOrderOfBothOutputs) {
  // The stderr line falls between two stdout lines, so this exact order needs both streams on one
  // pipe.
  const Finished finished = run_child({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 7"});
  EXPECT_EQ(finished.output, "one\ntwo\nthree\n");
  EXPECT_EQ(finished.exit_code, 7);
}

TEST(ChildProcessTest, SignalledChildReportsMinusTheSignal) {
  asio::io_context io;
  int exit_code = 0;
  auto task = [&]() -> Task<void> {
    const std::vector<std::string> argv = {"/bin/sleep", "30"};
    ChildProcess child = ChildProcess::spawn(co_await asio::this_coro::executor, argv);
    // SIGKILL cannot be caught, so the child surely dies by signal 9 and wait_exit reports -9.
    child.send_signal(SIGKILL);
    exit_code = co_await child.wait_exit();
    // Reaped once; asking again gives the same answer.
    const int again = co_await child.wait_exit();
    EXPECT_EQ(again, -9);
  };
  // Rethrowing here lets the exception escape io.run() and fail the test.
  asio::co_spawn(io, task(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  EXPECT_EQ(exit_code, -9);
}

TEST(ChildProcessTest, StartFailuresCarryTheSystemError) {
  asio::io_context io;
  struct Case {
    std::string program;
    int error_number;
  };
  for (const Case& c : {Case{"/nonexistent/program", ENOENT}, Case{"/etc/passwd", EACCES},
                        Case{"/etc/passwd/x", ENOTDIR}}) {
    try {
      // spawn throws at once, so no coroutine or io.run() is needed. Each path fails in its own
      // way: the file is missing, it is not executable, or a file is used as a directory.
      ChildProcess::spawn(io.get_executor(), {c.program});
      ADD_FAILURE() << c.program << " started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code().value(), c.error_number) << c.program;
      EXPECT_EQ(e.program(), c.program);
    }
  }
}

}  // namespace
}  // namespace dorvane
