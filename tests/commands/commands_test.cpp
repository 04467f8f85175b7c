/*
 * Exercises the command path of the agent in five layers. The first layers are the table that maps
 * command names to the sudo-wrapped helper argv with its time limits, and the text helpers that
 * repair UTF-8, keep a bounded output tail and pick package names from the simulation output. Next
 * come the reading of the reboot flag and package files, the executor running real child
 * processes, and the on-disk journal that makes each command id run at most once. Last, the runner
 * takes command frames, checks id, name, busy state and journal, sends an ack, runs the executor
 * and sends one result. Runner tests swap in a fake session and fake executor driven by virtual
 * time. Fixtures that capture the log restore the default logging when they are destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/composition.h"
#include "commands/command_journal.h"
#include "commands/executor.h"
#include "commands/runner.h"
#include "core/literal.h"
#include "core/text.h"
#include "net/connection.h"
#include "net/protocol.h"
#include "test_support.h"
#include "utf8_cases.h"
#include "virtual_time.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::TempDir;

// Matched with MatchesRegex against started_at and finished_at: a UTC time as year-month-day, 'T',
// hour:minute:second and a trailing 'Z', with no fractions.
constexpr const char* TIMESTAMP = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// Runs one task on a loop of its own to its end.
template <typename T>
T run_task(Task<T> task) {
  asio::io_context io;
  // An optional because T need not be default-constructible; it is filled only when the task ends
  // without an exception.
  std::optional<T> result;
  std::exception_ptr failure;
  // The completion handler gets either an exception or a value. Both are stored so that the
  // outcome can be acted on after the loop has stopped.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result = std::move(value);
  });
  // run() returns only when the loop has no work left, so the task and anything it queued on this
  // io_context have ended by now.
  io.run();
  // An exception from the task is thrown again here, so a test sees the executor's failure itself
  // rather than an empty result.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The whole script is a single argument to sh -c, so tests can use pipes, traps, $$ and background
// jobs in it.
std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Builds payloads by repetition, for example 21845 copies of a three-byte character to give a
// 65535-byte expected tail.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// ---------------------------------------------------------------------------
// The argument table and the time limits

TEST(CommandTableTest, DefaultArgvStartsTheHelperThroughSudoInNameOrder) {
  // Every default entry has the same prefix: sudo with -n, so that sudo fails at once instead of
  // asking for a password, then the helper path, then a verb.
  const ArgvMap table = helper_argv("/opt/helper");
  std::vector<std::string> names;
  for (const auto& [name, argv] : table) names.push_back(name);
  // Walking the table in its own iteration order must give exactly COMMAND_NAMES. So the table
  // holds those names and no others, in that order.
  EXPECT_THAT(names, ElementsAreArray(COMMAND_NAMES));
  EXPECT_THAT(table.at("apt_check"), ElementsAre("/usr/bin/sudo", "-n", "/opt/helper", "check"));
  EXPECT_THAT(table.at("apt_update"), ElementsAre("/usr/bin/sudo", "-n", "/opt/helper", "update"));
  EXPECT_THAT(table.at("apt_upgrade"), ElementsAre("/usr/bin/sudo", "-n", "/opt/helper", "upgrade"));
  EXPECT_THAT(table.at("reboot"), ElementsAre("/usr/bin/sudo", "-n", "/opt/helper", "reboot"));
}

TEST(CommandTableTest, TimeLimitsComeFromTheCommandsSection) {
  CommandsConfig config;
  // The defaults of a blank CommandsConfig, in seconds: 120 for check, 300 for update, 3600 for
  // upgrade and 60 for reboot.
  EXPECT_EQ(command_timeouts(config),
            (Timeouts{{"apt_check", 120.0}, {"apt_update", 300.0}, {"apt_upgrade", 3600.0}, {"reboot", 60.0}}));
  // Changing one field changes only that command's limit. Fractional seconds such as 7.5 are kept
  // as they are.
  config.apt_upgrade_timeout_sec = 7.5;
  EXPECT_EQ(command_timeouts(config).at("apt_upgrade"), 7.5);
}

// ---------------------------------------------------------------------------
// Text helpers: decoding, the output tail, the apt-get simulation

TEST(CommandOutputTest, DecodingReplacesEachMaximalMalformedSubsequence) {
  // Each shared case pairs raw bytes with the expected repaired text. The failure message prints
  // the bytes as a literal so that the case can be read.
  for (const testing::Utf8Case& c : testing::utf8_repair_cases()) {
    EXPECT_EQ(to_valid_utf8(c.bytes), c.text) << c.name << ": " << literal(Value(Bytes{c.bytes}));
  }
}

TEST(CommandOutputTest, TailKeepsTheLastBytesWithoutABrokenCharacter) {
  struct Case {
    std::string text;
    std::size_t cap;
    std::string tail;
  };
  // Traces: with cap 3, the last three bytes of x+é+é begin with a continuation byte, which is
  // dropped and leaves one é. With cap 4 on two euro signs, the window starts with the first
  // sign's last byte, and only the second sign is kept. A four-byte character under cap 3 leaves
  // nothing.
  const std::vector<Case> cases = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 3, "def"},
      {"abcdef", 0, ""},
      {"x\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},           // cut inside the first é
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // cut after the first byte of the second €
      {"\xF0\x9F\x98\x80", 3, ""},                      // nothing whole fits
  };
  for (const auto& c : cases) EXPECT_EQ(output_tail(c.text, c.cap), c.tail) << c.text << " / " << c.cap;
}

// The tail kept while a child runs must give what cutting the whole output
// gives, for any bytes and any way they arrive in chunks.
TEST(CommandOutputTest, BoundedTailMatchesCuttingTheWholeOutput) {
  static constexpr unsigned char ALPHABET[] = {'a',  ' ',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                               0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // A fixed seed makes every run draw the same 3000 rounds. A failing round can then be found
  // again from the round number in the message.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 200, '\0');
    // Every byte is drawn from the fixed set above.
    for (char& b : bytes) b = static_cast<char>(ALPHABET[random() % sizeof(ALPHABET)]);
    // Caps range from 0 to 23, zero included, so the empty-tail case is hit often.
    const std::size_t cap = random() % 24;
    OutputTail tail(cap);
    for (std::size_t at = 0; at < bytes.size();) {
      // Chunks of 1 to 9 bytes, so a multibyte sequence is often split across two append calls and
      // the incremental tail has to carry partial bytes over.
      const std::size_t chunk = 1 + random() % 9;
      tail.append(std::string_view(bytes).substr(at, chunk));
      at += chunk;
    }
    // The reference result: repair the whole output first, then cut the repaired text to the cap.
    const std::string expected = output_tail(to_valid_utf8(bytes), cap);
    const std::string got = tail.text();
    ASSERT_EQ(got, expected) << "round " << round << " cap " << cap << " bytes " << literal(Value(Bytes{bytes}));
    // However the bytes arrived, the kept tail never exceeds the cap and never ends or starts in
    // the middle of a character.
    ASSERT_LE(got.size(), cap);
    ASSERT_EQ(invalid_utf8_offset(got), std::string_view::npos);
  }
}

TEST(UpgradeSimTest, NamesComeFromInstLinesOnly) {
  struct Case {
    std::string output;
    std::vector<std::string> names;
  };
  // Read from the cases: a name is taken only when a line, after its leading whitespace, starts
  // with "Inst" and a plain space. "Inst" followed by a tab, a bare "Inst", "inst" and
  // "Installing" give nothing. The second word is the name. Besides \n, carriage return, \v, \f,
  // the separator controls and the Unicode line and paragraph separators all end a line. Repeated
  // names are kept.
  const std::vector<Case> cases = {
      {"Inst openssl [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])\n", {"openssl"}},
      {"Reading package lists...\n   Inst libc6 [2.36-9] (2.36-9+deb12u4 Debian:12.5/stable [amd64])\n"
       "Conf libc6 (2.36-9+deb12u4 Debian:12.5/stable [amd64])\n",
       {"libc6"}},
      {"\tInst  tzdata (2024a-0+deb12u1 Debian:12.5/stable [all])", {"tzdata"}},
      {"Installing foo\nInst\nInst   \ninst bar\nRemv baz [1]\nInst\tqux\n\n", {}},
      {"Inst \xE3\x80\x80spaced (1)", {"spaced"}},  // an ideographic space still separates words
      {"Inst a 1\rInst b 2\r\nInst c\vInst d\fInst e\x1cInst f\x1dInst g\x1eInst h\xC2\x85Inst i"
       "\xE2\x80\xA8Inst j\xE2\x80\xA9Inst k",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      {"Inst dup [1] (2)\nInst dup [1] (2)\n", {"dup", "dup"}},
      {"", {}},
  };
  // The failure message prints the output as a literal, so that control characters can be seen.
  for (const auto& c : cases) EXPECT_EQ(parse_upgrade_sim(c.output), c.names) << literal(Value(c.output));
}

TEST(UpgradeSimTest, StopsAtTheCap) {
  std::string output;
  std::vector<std::string> expected;
  // 250 Inst lines. Without an explicit cap the parser keeps the first 200 names in order and
  // ignores the rest.
  for (int i = 0; i < 250; ++i) {
    output += "Inst pkg" + std::to_string(i) + " [1] (2 Debian:12/stable [amd64])\n";
    if (i < 200) expected.push_back("pkg" + std::to_string(i));
  }
  EXPECT_EQ(parse_upgrade_sim(output), expected);
  // An explicit cap overrides the default of 200, in this case keeping only the first two names.
  EXPECT_THAT(parse_upgrade_sim(output, 2), ElementsAre("pkg0", "pkg1"));
}

// ---------------------------------------------------------------------------
// Reboot state

TEST(RebootStateTest, FlagAndPackageFiles) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    bool required;
    std::vector<std::string> packages;
  };
  // The rules shown by the cases: the flag counts only when it resolves to a regular file, and a
  // link to one counts. A directory or a dangling link means no reboot. Packages are read only
  // when the flag counts. They are split on any whitespace, duplicates and order are kept, and
  // malformed bytes become replacement characters. A package path that is a directory gives an
  // empty list.
  const std::vector<Case> cases = {
      {"no files", [](const TempDir&) {}, false, {}},
      {"package file without flag", [](const TempDir& d) { d.write("reboot-required.pkgs", "linux-image\n"); },
       false, {}},
      {"flag without package file", [](const TempDir& d) { d.write("reboot-required", ""); }, true, {}},
      {"flag and packages",
       [](const TempDir& d) {
         d.write("reboot-required", "*** System restart required ***\n");
         d.write("reboot-required.pkgs", "linux-image-amd64\n\tlibc6  dbus\nlibc6\n");
       },
       true, {"linux-image-amd64", "libc6", "dbus", "libc6"}},
      {"malformed bytes in the package file",
       [](const TempDir& d) {
         d.write("reboot-required", "");
         d.write("reboot-required.pkgs", "ok\xFFpkg\n");
       },
       true, {"ok\xEF\xBF\xBDpkg"}},
      {"flag is a directory", [](const TempDir& d) { std::filesystem::create_directory(d.path() / "reboot-required"); },
       false, {}},
      {"flag is a link to a file",
       [](const TempDir& d) {
         d.write("flag-target", "");
         std::filesystem::create_symlink(d.file("flag-target"), d.path() / "reboot-required");
       },
       true, {}},
      {"flag is a dangling link",
       [](const TempDir& d) { std::filesystem::create_symlink(d.file("nowhere"), d.path() / "reboot-required"); },
       false, {}},
      {"package file is a directory",
       [](const TempDir& d) {
         d.write("reboot-required", "");
         std::filesystem::create_directory(d.path() / "reboot-required.pkgs");
       },
       true, {}},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so files from one setup never leak into the next.
    TempDir dir;
    c.setup(dir);
    // Only the directory is passed. The flag and package file names are fixed below it.
    const auto [required, packages] = read_reboot_state(dir.path().string());
    EXPECT_EQ(required, c.required) << c.name;
    EXPECT_EQ(packages, c.packages) << c.name;
  }
}

TEST(RebootStateTest, KeepsTheFirst200Words) {
  TempDir dir;
  dir.write("reboot-required", "");
  std::string words;
  // 300 words; every seventh word ends with a newline and the others with a space, so mixed
  // separators are counted as one word list.
  for (int i = 0; i < 300; ++i) words += "p" + std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
  dir.write("reboot-required.pkgs", words);
  const auto [required, packages] = read_reboot_state(dir.path().string());
  EXPECT_TRUE(required);
  // The cap counts words, not lines: p0 through p199 are kept and p200 to p299 are dropped.
  ASSERT_EQ(packages.size(), 200u);
  EXPECT_EQ(packages.front(), "p0");
  EXPECT_EQ(packages.back(), "p199");
}

TEST(RebootStateTest, UnreadablePackageFileAndUnsearchableDirectory) {
  // Root ignores mode bits, so neither the unreadable file nor the locked directory would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not restrict root";
  TempDir dir;
  dir.write("reboot-required", "");
  // Mode 0000: the file exists but cannot be opened by this user.
  dir.write("reboot-required.pkgs", "libc6\n", 0000);
  // An unreadable package file still gives "reboot required", with an empty package list, not an
  // error.
  EXPECT_EQ(read_reboot_state(dir.path().string()), std::make_pair(true, std::vector<std::string>{}));
  // Whether the flag exists cannot be told at all: a failure, not "no reboot".
  TempDir locked;
  locked.write("run/reboot-required", "");
  ::chmod(locked.file("run").c_str(), 0600);
  // An unknown flag state is thrown as system_error rather than being reported as false.
  EXPECT_THROW(read_reboot_state(locked.file("run")), std::system_error);
}

// ---------------------------------------------------------------------------
// The executor with real child processes

class CommandExecutorTest : public ::testing::Test {
 protected:
  CommandResult run(const std::vector<std::string>& argv, Timeouts timeouts = {}, std::string name = "apt_update",
                    ExecutorOptions options = {}) {
    // Unless a test sets its own run directory, the executor reads the reboot files from this
    // fixture's empty temporary directory instead of the host's.
    if (options.run_dir == DEFAULT_RUN_DIR) options.run_dir = run_dir_.path().string();
    // A one-entry table per call, so any argv can be run under any of the command names.
    CommandExecutor executor({{name, argv}}, std::move(timeouts), std::move(options));
    return run_task(executor.run(name));
  }

  static void expect_times(const CommandResult& result, bool started) {
    EXPECT_THAT(result.finished_at, MatchesRegex(TIMESTAMP));
    // A command refused before a child was started carries a finish time but no start time.
    if (!started) {
      EXPECT_EQ(result.started_at, std::nullopt);
      return;
    }
    ASSERT_TRUE(result.started_at.has_value());
    EXPECT_THAT(*result.started_at, MatchesRegex(TIMESTAMP));
    // Both times have the same fixed-width format, so comparing the strings compares them in time
    // order.
    EXPECT_LE(*result.started_at, result.finished_at);
  }

  // run_dir_ holds the reboot flag files read by check runs. scripts_ holds payloads, pid files
  // and markers made by the tests.
  TempDir run_dir_;
  TempDir scripts_;
};

TEST_F(CommandExecutorTest, ExitStatusAndOutputOfTheHelper) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string script;
    std::string_view status;
    int exit_code;
    std::string output;
  };
  // Stdout and stderr share one output stream in the order they were written. A nonzero exit is an
  // error, and death by a signal gives the negated signal number, for example -15 for SIGTERM,
  // with the partial output kept. Each malformed run of bytes in the output turns into one R.
  const std::vector<Case> cases = {
      {"printf 'hello\\nworld\\n'", RESULT_SUCCESS, 0, "hello\nworld\n"},
      {"exit 0", RESULT_SUCCESS, 0, ""},
      {"echo failing; exit 3", RESULT_ERROR, 3, "failing\n"},
      {"echo oops >&2; exit 1", RESULT_ERROR, 1, "oops\n"},
      {"echo out; echo err >&2; echo out again", RESULT_SUCCESS, 0, "out\nerr\nout again\n"},
      {"printf partial; kill -TERM $$", RESULT_ERROR, -15, "partial"},
      {"printf 'ok \\377 \\341\\200 end'", RESULT_SUCCESS, 0, "ok " + R + " " + R + " end"},
  };
  for (const auto& c : cases) {
    // Every case runs as apt_update with no time limit, so no check payload is expected.
    const CommandResult result = run(shell(c.script));
    EXPECT_EQ(result.status, c.status) << c.script;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_FALSE(result.check.has_value()) << c.script;
    expect_times(result, true);
  }
}

// The output cap is 65536 bytes, the number these cases are built around.
TEST_F(CommandExecutorTest, LongOutputKeepsItsLastBytes) {
  std::string ascii;
  for (int i = 0; i < 100000; ++i) ascii += static_cast<char>('a' + i % 26);
  // 90000 bytes; 65536 divided by 3 is 21845 with 1 left over, so 21845 whole characters, 65535
  // bytes, are kept.
  const std::string euros = repeat("\xE2\x82\xAC", 30000);  // 90000 bytes; the cut falls inside a €
  // 70000 bytes become 210000 bytes of replacement characters, of which again 21845 fit, giving
  // 65535 bytes.
  const std::string invalid(70000, '\xFF');                  // each byte becomes three
  struct Case {
    std::string name;
    std::string payload;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"ascii", ascii, ascii.substr(100000 - 65536)},
      {"cut inside a character", euros, repeat("\xE2\x82\xAC", 21845)},
      {"malformed bytes", invalid, repeat("\xEF\xBF\xBD", 21845)},
  };
  for (const auto& c : cases) {
    const std::string payload = scripts_.write(c.name, c.payload);
    const CommandResult result = run({"/bin/cat", payload});
    EXPECT_EQ(result.status, RESULT_SUCCESS) << c.name;
    // Sizes are compared first, so that a mismatch reports two lengths instead of printing strings
    // tens of kilobytes long.
    EXPECT_EQ(result.output.size(), c.output.size()) << c.name;
    // EXPECT_TRUE rather than EXPECT_EQ keeps gtest from dumping both large strings on failure.
    EXPECT_TRUE(result.output == c.output) << c.name;
  }
}

TEST_F(CommandExecutorTest, UnknownNameIsRefusedWithoutStartingAnything) {
  CommandExecutor executor(helper_argv("/usr/local/sbin/dorvane-update-helper"), command_timeouts(CommandsConfig{}));
  // The default table has no entry for this name, so it is refused by the lookup and nothing is
  // started.
  const CommandResult result = run_task(executor.run("rm"));
  EXPECT_EQ(result.status, RESULT_UNSUPPORTED);
  EXPECT_EQ(result.output, "unknown command 'rm'");
  EXPECT_EQ(result.exit_code, std::nullopt);
  expect_times(result, false);
}

TEST_F(CommandExecutorTest, ProgramThatCannotBeStarted) {
  // A script with a valid shebang but no execute bits.
  const std::string not_executable = scripts_.write("plain", "#!/bin/sh\necho hi\n", 0644);
  // Execute bits set, but the content is not in any format the kernel can run.
  const std::string not_a_program = scripts_.write("garbage", std::string("\x7f\x01\x02 not a program\n"), 0755);
  struct Case {
    std::string program;
    std::string_view status;
    std::string output;
  };
  // A missing or non-executable program is reported as unsupported, "helper not available", with
  // the full argv it tried. Any other exec failure is an error carrying the errno number, its text
  // and the path as a quoted literal. In no case is a child started, so there is no exit code and
  // no start time.
  const std::vector<Case> cases = {
      {"/nonexistent/sudo", RESULT_UNSUPPORTED,
       "update helper not available (tried /nonexistent/sudo -n /usr/local/sbin/dorvane-update-helper check)"},
      {not_executable, RESULT_UNSUPPORTED,
       "update helper not available (tried " + not_executable + " -n /usr/local/sbin/dorvane-update-helper check)"},
      {not_a_program, RESULT_ERROR, "cannot execute helper: [Errno 8] Exec format error: " + literal_str(not_a_program)},
      {"/etc/passwd/sudo", RESULT_ERROR, "cannot execute helper: [Errno 20] Not a directory: '/etc/passwd/sudo'"},
  };
  for (const auto& c : cases) {
    const CommandResult result =
        run({c.program, "-n", "/usr/local/sbin/dorvane-update-helper", "check"}, {{"apt_check", 120.0}}, "apt_check");
    EXPECT_EQ(result.status, c.status) << c.program;
    EXPECT_EQ(result.output, c.output) << c.program;
    EXPECT_EQ(result.exit_code, std::nullopt) << c.program;
    EXPECT_FALSE(result.check.has_value()) << c.program;
    expect_times(result, false);
  }
}

TEST_F(CommandExecutorTest, MissingSudoWithTheDefaultTable) {
  // Only meaningful on a host without sudo at SUDO_PATH; otherwise the real helper might be run.
  if (std::filesystem::exists(SUDO_PATH)) GTEST_SKIP() << "this host has " << SUDO_PATH;
  CommandExecutor executor(helper_argv("/usr/local/sbin/dorvane-update-helper"), command_timeouts(CommandsConfig{}));
  const CommandResult result = run_task(executor.run("apt_check"));
  EXPECT_EQ(result.status, RESULT_UNSUPPORTED);
  EXPECT_EQ(result.output,
            "update helper not available (tried /usr/bin/sudo -n /usr/local/sbin/dorvane-update-helper check)");
}

// Past its time limit the helper is sent SIGTERM (sudo relays it; SIGKILL
// would end sudo alone and leave the root helper running). The message gives
// the limit as number text, however short.
TEST_F(CommandExecutorTest, TimeLimitStopsTheHelperWithSigterm) {
  struct Case {
    std::string script;
    std::string name;
    double limit;
    std::string output;
  };
  // The limit in the message is written as the number text: 0.2, 0.0 and 0.25, never padded to a
  // fixed count of decimals. Even a zero limit starts the child, and the child is then stopped.
  const std::vector<Case> cases = {
      {"echo started; exec sleep 30", "apt_check", 0.2, "timed out after 0.2s and was killed"},
      {"exec sleep 30", "apt_update", 0.0, "timed out after 0.0s and was killed"},
      {"exec sleep 30", "apt_update", 0.25, "timed out after 0.25s and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " limited to " + std::to_string(c.limit) + "s: " + c.script);
    // The timeouts table holds only this name, so the limit applies to exactly this run.
    const CommandResult result = run(shell(c.script), {{c.name, c.limit}}, c.name);
    EXPECT_EQ(result.status, RESULT_TIMEOUT);
    EXPECT_EQ(result.output, c.output);
    // The exit code is the signal the child died from, SIGTERM, negated.
    EXPECT_EQ(result.exit_code, -SIGTERM);
    EXPECT_FALSE(result.check.has_value());
    expect_times(result, true);
  }
}

// A descendant that keeps the pipe open must not hold the command once the
// helper itself has stopped: the pipe is closed and the child reaped.
TEST_F(CommandExecutorTest, DescendantHoldingThePipeAfterTheStop) {
  const std::string pid_file = scripts_.file("grandchild.pid");
  // The background sleep inherits the output pipe and its pid is written to a file. The shell then
  // execs into the helper's own sleep, which is the process stopped at the 1.0 s limit.
  const CommandResult result = run(shell("sleep 30 & echo $! > " + pid_file + "; exec sleep 30"),
                                   {{"apt_upgrade", 1.0}}, "apt_upgrade");
  const std::string written = testing::read_file(pid_file);
  // An empty pid file means the limit fired before the shell got that far, and the test would then
  // prove nothing.
  ASSERT_FALSE(written.empty()) << "the helper was stopped before it started its child";
  const pid_t grandchild = std::stoi(written);
  // Probed before it is killed: the grandchild must still be alive, proving that the result did
  // not wait for the pipe to close.
  const bool still_running = ::kill(grandchild, 0) == 0;
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(result.status, RESULT_TIMEOUT);
  EXPECT_EQ(result.exit_code, -SIGTERM);
  EXPECT_TRUE(still_running) << "the command waited for the descendant";
}

// A helper that ignores SIGTERM for a while within the grace is waited for,
// never killed: when the command's result is returned, it has ended.
TEST_F(CommandExecutorTest, HelperThatStopsWithinTheGraceIsWaitedFor) {
  const std::string pid_file = scripts_.file("helper.pid");
  // TERM is ignored, so the 0.2 s limit's SIGTERM does nothing. The script then sleeps 1 s and
  // exits 0, well inside the 20 s grace.
  const CommandResult result =
      run(shell("trap '' TERM; echo $$ > " + pid_file + "; sleep 1; echo finishing; exit 0"), {{"apt_upgrade", 0.2}},
          "apt_upgrade", {.stop_grace = 20.0});
  EXPECT_EQ(result.status, RESULT_TIMEOUT);
  EXPECT_EQ(result.output, "timed out after 0.2s and was killed");
  // The status stays "timeout" even though the exit code is that of the normal exit.
  EXPECT_EQ(result.exit_code, 0);  // it finished its work rather than die half-way
  const pid_t helper = std::stoi(testing::read_file(pid_file));
  // Signal 0 only probes whether the process exists; a failing probe shows that it had ended
  // before the result was returned.
  EXPECT_NE(::kill(helper, 0), 0) << "the helper still runs after its result";
}

// A helper still running after the grace: the result says so, the executor
// stays busy until the helper really ends, and the end is logged.
TEST_F(CommandExecutorTest, HelperStillRunningAfterTheGraceKeepsTheExecutorBusy) {
  std::ostringstream log;
  configure_logging(DEBUG, &log);
  const std::string pid_file = scripts_.file("helper.pid");
  const std::string release = scripts_.file("release");
  asio::io_context io;  // outlives the executor, whose watch of the helper holds a timer on it
  // The helper ignores TERM and loops until a release file appears, so it outlives both the 0.2 s
  // limit and the 0.3 s grace.
  CommandExecutor executor({{"apt_upgrade", shell("trap '' TERM; echo $$ > " + pid_file + "; while [ ! -e " + release +
                                                  " ]; do sleep 0.05; done; echo done")}},
                           Timeouts{{"apt_upgrade", 0.2}}, {.run_dir = run_dir_.path().string(), .stop_grace = 0.3});
  std::optional<CommandResult> result;
  asio::co_spawn(io, executor.run("apt_upgrade"), [&](std::exception_ptr, CommandResult r) { result = r; });
  while (!result) io.run_one();
  // A helper left running turns the result into an error with no exit code, not into a timeout.
  EXPECT_EQ(result->status, RESULT_ERROR);
  EXPECT_EQ(result->output, "timed out after 0.2s; the helper did not stop within 0.3s and is still running");
  EXPECT_EQ(result->exit_code, std::nullopt);
  expect_times(*result, true);
  const pid_t helper = std::stoi(testing::read_file(pid_file));
  EXPECT_EQ(::kill(helper, 0), 0) << "the helper was killed";
  // The executor counts as busy while its watch on the helper lives.
  EXPECT_TRUE(executor.helper_running());
  EXPECT_THAT(log.str(), HasSubstr("WARNING dorvane_agent.commands: update helper for 'apt_upgrade' (pid " +
                                   std::to_string(helper) +
                                   ") did not stop within 0.3s of SIGTERM and is still running; no other command "
                                   "starts until it has ended\n"));

  // Creating the file ends the helper's loop, so it exits 0 by itself.
  scripts_.write("release", "");
  // Now run() can drain everything, because the watch completes when the helper ends and then logs
  // the INFO line.
  io.run();  // the watch ends with the helper
  EXPECT_FALSE(executor.helper_running());
  EXPECT_NE(::kill(helper, 0), 0);
  EXPECT_THAT(log.str(), HasSubstr("INFO dorvane_agent.commands: update helper for 'apt_upgrade' (pid " +
                                   std::to_string(helper) + ") has ended with exit code 0, "));
  EXPECT_THAT(log.str(), HasSubstr("s after SIGTERM; commands are accepted again\n"));
  // Restores the default logging, since log is about to go out of scope.
  configure_logging();
}

// The real sudo relays SIGTERM to the command it started, so the helper
// itself stops (a SIGKILL would have ended sudo alone).
TEST_F(CommandExecutorTest, SigtermReachesTheHelperThroughRealSudo) {
  // Needs a sudo that runs commands without a password; otherwise the test cannot reach the real
  // relay.
  if (std::system("/usr/bin/sudo -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "sudo -n cannot run a command on this machine";
  }
  const std::string pid_file = scripts_.file("helper.pid");
  const std::string marker = scripts_.file("terminated");
  // The trap writes a marker and exits 7, so both the relayed signal and the passed-through status
  // can be seen.
  const std::string script = "trap 'echo terminated > " + marker + "; exit 7' TERM; echo $$ > " + pid_file +
                             "; while :; do sleep 0.05; done";
  const CommandResult result = run({"/usr/bin/sudo", "-n", "/bin/sh", "-c", script}, {{"apt_upgrade", 0.5}},
                                   "apt_upgrade", {.stop_grace = 20.0});
  EXPECT_EQ(result.status, RESULT_TIMEOUT);
  EXPECT_EQ(testing::read_file(marker), "terminated\n");
  // The status is timeout, yet the exit code is the helper's 7 as reported by sudo, not -15.
  EXPECT_EQ(result.exit_code, 7);  // sudo ends with its command's status
  const pid_t helper = std::stoi(testing::read_file(pid_file));
  EXPECT_NE(::kill(helper, 0), 0) << "the helper outlived sudo";
}

TEST_F(CommandExecutorTest, WithoutTimeLimitTheOutputIsReadToItsEnd) {
  // The helper exits first; its background child writes later on the same pipe.
  const CommandResult result = run(shell("(sleep 0.3; echo late) & echo early"));
  EXPECT_EQ(result.status, RESULT_SUCCESS);
  EXPECT_EQ(result.output, "early\nlate\n");
}

TEST_F(CommandExecutorTest, SuccessfulCheckCarriesThePayload) {
  // The flag files go into the run directory the fixture passes to the executor.
  run_dir_.write("reboot-required", "");
  run_dir_.write("reboot-required.pkgs", "linux-image-amd64\n");
  const std::string script =
      "echo 'Reading package lists...'; "
      "echo 'Inst openssl [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])'; "
      "echo 'Conf openssl (3.0.13-1 Debian-Security:12/stable-security [amd64])'; "
      "echo '  Inst libssl3 [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])'";
  // Only apt_check gets a check payload, built from the Inst names and the reboot files in
  // run_dir_.
  const CommandResult result = run(shell(script), {}, "apt_check");
  EXPECT_EQ(result.status, RESULT_SUCCESS);
  ASSERT_TRUE(result.check.has_value());
  // The Conf line is skipped, and leading spaces before an Inst are allowed.
  EXPECT_THAT(result.check->upgradable, ElementsAre("openssl", "libssl3"));
  EXPECT_TRUE(result.check->reboot_required);
  EXPECT_THAT(result.check->reboot_pkgs, ElementsAre("linux-image-amd64"));
}

TEST_F(CommandExecutorTest, CheckNamesComeFromTheKeptTailOnly) {
  // The 70000 filler bytes push the first Inst line out of the 65536-byte tail, so only names
  // still in the kept output are parsed.
  const std::string payload = scripts_.write(
      "sim", "Inst early [1] (2)\n" + std::string(70000, '#') + "\nInst late [1] (2)\n");
  const CommandResult result = run({"/bin/cat", payload}, {}, "apt_check");
  ASSERT_TRUE(result.check.has_value());
  EXPECT_THAT(result.check->upgradable, ElementsAre("late"));
  // run_dir_ has no flag here, so no reboot is required.
  EXPECT_FALSE(result.check->reboot_required);
  EXPECT_THAT(result.check->reboot_pkgs, IsEmpty());
}

TEST_F(CommandExecutorTest, OnlyASuccessfulCheckHasAPayload) {
  const std::string lines = "echo 'Inst openssl [1] (2)'";
  struct Case {
    std::string name;
    std::string script;
    std::string_view status;
  };
  // A failed check (exit 100) has no payload, and other commands never get one even when their
  // output has Inst lines.
  const std::vector<Case> cases = {
      {"apt_check", lines + "; exit 100", RESULT_ERROR},
      {"apt_update", lines, RESULT_SUCCESS},
      {"apt_upgrade", lines, RESULT_SUCCESS},
  };
  for (const auto& c : cases) {
    const CommandResult result = run(shell(c.script), {}, c.name);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.output, "Inst openssl [1] (2)\n") << c.name;
    EXPECT_FALSE(result.check.has_value()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The journal of command ids

class CommandJournalTest : public ::testing::Test {
 protected:
  // Log lines go to log_ at DEBUG level for the fixture's lifetime; the destructor restores the
  // default.
  CommandJournalTest() { configure_logging(DEBUG, &log_); }
  ~CommandJournalTest() override { configure_logging(); }

  // The journal is built with an injected wall clock, so that ages can be moved forward by
  // changing now_.
  std::unique_ptr<CommandJournal> open(std::size_t max_ids = CommandJournal::MAX_IDS) {
    return std::make_unique<CommandJournal>(
        path_, get_logger("dorvane_agent.commands"),
        CommandJournal::Options{.max_ids = max_ids, .wall_clock = [this] { return now_; }});
  }

  TempDir dir_;
  // The journal file lives in the fixture's temporary directory, and reopening with the same path
  // reads the same entries.
  std::string path_ = dir_.file("agent-buffer.sqlite.commands");
  // A wall-clock time in seconds that the tests move forward by hand.
  double now_ = 1'700'000'000.0;
  std::ostringstream log_;
};

TEST_F(CommandJournalTest, RemembersTheNewestIdsWithinTheLimits) {
  const double DAY = 24 * 3600.0;
  // Allows at most three ids, so the fourth remember evicts the oldest.
  auto journal = open(3);
  EXPECT_FALSE(journal->contains("c-1"));
  // Each id is remembered one day after the previous one: c-1 at day 0 through c-4 at day 3.
  for (const char* id : {"c-1", "c-2", "c-3", "c-4"}) {
    journal->remember(id);
    now_ += DAY;
  }
  EXPECT_FALSE(journal->contains("c-1"));  // beyond the newest three
  EXPECT_TRUE(journal->contains("c-2"));
  EXPECT_TRUE(journal->contains("c-4"));
  // Lookups are case-sensitive.
  EXPECT_FALSE(journal->contains("C-4"));
  EXPECT_EQ(journal->size(), 3u);

  // Read back from the file, and forgotten once older than thirty days.
  now_ += 27 * DAY;  // c-2 was remembered 30 days ago, to the second
  auto reopened = open(3);
  EXPECT_TRUE(reopened->contains("c-2"));
  now_ += 1;
  // One second past 30 days, c-2 is forgotten. c-3, stored at day 2, is 29 days old and stays.
  EXPECT_FALSE(reopened->contains("c-2"));
  EXPECT_TRUE(reopened->contains("c-3"));
  reopened->remember("c-5");
  // Remembering c-5 rewrites the file with only the live entries: c-3, c-4 and c-5.
  EXPECT_EQ(reopened->size(), 3u);  // c-2 is dropped from the file too
  const std::string text = testing::read_file(path_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // An empty log: normal reads and writes produce no warning.
  EXPECT_EQ(log_.str(), "");
}

// Whatever a backend sends as an id, the file holds fixed-size entries and
// none of its text.
TEST_F(CommandJournalTest, FileHoldsDigestsNotIds) {
  auto journal = open();
  // A newline, a terminal escape and 100000 extra bytes. None of them may reach the file or split
  // an entry into two lines.
  const std::string hostile = "id\n1 forged\x1b[2J" + std::string(100000, 'x');
  journal->remember(hostile);
  // An empty id is stored like any other.
  journal->remember("");
  const std::string text = testing::read_file(path_);
  // One line per id: seconds with exactly three decimals, a space, and 64 lowercase hex digits.
  EXPECT_THAT(text, MatchesRegex("[0-9]+\\.[0-9]{3} [0-9a-f]{64}\n[0-9]+\\.[0-9]{3} [0-9a-f]{64}\n"));
  // A fresh journal over the same file still finds both ids, so each lookup matches the stored
  // form of the id, not its text.
  EXPECT_TRUE(open()->contains(hostile));
  EXPECT_TRUE(open()->contains(""));
  struct stat status;
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  // The file is created readable and writable only by its owner.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(CommandJournalTest, DamagedOrForeignFileStartsEmptyWithAWarning) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string warning;
  };
  const std::string digest(64, 'a');
  // Damaged lines are dropped one by one and counted in one warning, while valid lines are kept. A
  // path that is not a regular file, or a symbolic link, is not read at all, and the journal
  // starts empty.
  const std::vector<Case> cases = {
      {"damaged lines",
       [&] { dir_.write("agent-buffer.sqlite.commands", "1700000000.000 " + digest + "\ngarbage\n12 xyz\n"); },
       "WARNING dorvane_agent.commands: command journal " + path_ + ": 2 damaged line(s) ignored\n"},
      {"a directory",
       [&] { std::filesystem::create_directory(path_); },
       "WARNING dorvane_agent.commands: command journal " + path_ + " cannot be read (" + path_ +
           " is not a regular file); it starts empty\n"},
      {"a symbolic link",
       [&] { std::filesystem::create_symlink("/dev/zero", path_); },
       "WARNING dorvane_agent.commands: command journal " + path_ + " cannot be read (cannot open " + path_ +
           ": Too many levels of symbolic links); it starts empty\n"},
  };
  for (const auto& c : cases) {
    // Clears whatever the previous case left at the path: a file, a directory or a link.
    std::filesystem::remove_all(path_);
    log_.str("");
    c.make();
    auto journal = open();
    // Log lines start with a 24-character time stamp, which is cut off before comparing.
    ASSERT_GT(log_.str().size(), 24u) << c.name;
    EXPECT_EQ(log_.str().substr(24), c.warning) << c.name;  // without the time stamp
    // In the damaged case, one valid line survives out of three.
    EXPECT_EQ(journal->size(), c.name == "damaged lines" ? 1u : 0u) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The runner, with a fake connection and a fake executor on virtual time

// A send operation over a session that can be live or not; what it hands
// over is recorded with the virtual time.
struct FakeSession {
  // false makes every send throw, as if no session were connected.
  bool live = true;
  std::set<std::string> failing_types;  // frame types whose send fails even when live
  int fail_next = 0;                     // this many next sends fail, whatever their type
  // Each delivered frame with the virtual time of its delivery. Failed sends are never recorded.
  std::vector<std::pair<Value, double>> sent;
  // When set, successful sends are logged here together with the executor's runs, so the relative
  // order of the two can be checked.
  std::vector<std::string>* events = nullptr;
  double send_delay = 0.0;  // a slow connection: each send takes this long

  SendFrame sender(testing::VirtualTime& time) {
    // The lambda holds this session and the clock by reference, so both must outlive the returned
    // function.
    return [this, &time](Value frame) -> Task<void> {
      // The delay comes before the checks, so a send to a dead session fails only after it has
      // taken its time.
      if (send_delay > 0) co_await time.sleep(send_delay);
      const std::string type = frame.find("type")->as_str();
      if (!live || failing_types.contains(type)) throw WebSocketError("no live agent session");
      // The && guard decrements only while the count is positive, so exactly fail_next sends fail.
      if (fail_next > 0 && fail_next--) throw WebSocketError("connection lost");
      if (events) events->push_back("send " + type);
      sent.emplace_back(std::move(frame), time.now());
      co_return;
    };
  }
};

// An executor whose runs take virtual time and return a scripted result.
class FakeExecutor : public CommandExecutor {
 public:
  // Built with an empty table and no timeouts because run is overridden and never looks them up.
  explicit FakeExecutor(testing::VirtualTime& time) : CommandExecutor({}, Timeouts{}), time_(time) {}

  // Records the name and start time, waits `duration` of virtual time, then either throws or
  // returns the scripted result.
  Task<CommandResult> run(std::string name) override {
    calls.emplace_back(name, time_.now());
    if (events) events->push_back("run " + name);
    // Called as the run starts, before any virtual time passes; used to inspect files such as the
    // journal at that moment.
    if (on_run) on_run();
    co_await time_.sleep(duration);
    // Throws after the wait, so the command is seen as running until then.
    if (fail) throw std::runtime_error("cannot read /var/run/reboot-required");
    co_return result;
  }

  // The runner asks this to decide whether the slot is still held after a result has been sent.
  bool helper_running() const override { return still_running; }

  // Five virtual seconds per run; a command started at t gives its result at t+5.
  double duration = 5.0;
  bool fail = false;
  bool still_running = false;  // a helper that outlived its command
  std::function<void()> on_run;
  // Success, exit 0, output "done\n" and fixed times, with no check payload.
  CommandResult result{std::string(RESULT_SUCCESS), 0, "done\n", "2024-06-11T10:00:00Z", "2024-06-11T10:00:05Z",
                       std::nullopt};
  std::vector<std::pair<std::string, double>> calls;
  std::vector<std::string>* events = nullptr;

 private:
  testing::VirtualTime& time_;
};

class CommandRunnerTest : public ::testing::Test {
 protected:
  CommandRunnerTest() { configure_logging(DEBUG, &log_); }
  ~CommandRunnerTest() override { configure_logging(); }

  // Each call builds a new runner over the same session, fake executor, journal choice and virtual
  // clock. emplace destroys the previous runner, and references to it become invalid.
  CommandRunner& runner(bool enabled = true, double reboot_settle = REBOOT_SETTLE_SEC,
                        std::shared_ptr<CommandJournal> journal = nullptr) {
    CommandRunner::Options options;
    options.journal = std::move(journal);
    options.agent_id = "agent-7";
    options.argv_map = helper_argv("/usr/local/sbin/dorvane-update-helper");
    options.send = session_.sender(time_);
    options.enabled = enabled;
    options.executor = executor_;
    options.reboot_settle = reboot_settle;
    options.sleep = time_.sleeper();
    options.clock = time_.clock();
    // The runner posts its work on io_, which virtual time advances through run_until.
    runner_.emplace(io_.get_executor(), std::move(options));
    return *runner_;
  }

  // A null Value leaves the member out of the frame, so tests can send frames with no id or no
  // name at all.
  static Value command(Value command_id, Value name) {
    Map members{{"type", "command"}};
    if (!command_id.is_null()) members.emplace_back("command_id", std::move(command_id));
    if (!name.is_null()) members.emplace_back("name", std::move(name));
    return Value(std::move(members));
  }

  // The frames sent, each as type, command id and status ("-" for none).
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& [frame, at] : session_.sent) {
      const Value* status = frame.find("status");
      // Assumes every sent frame carries a command_id string; only the status may be missing.
      out.push_back(frame.find("type")->as_str() + " " + frame.find("command_id")->as_str() + " " +
                    (status ? status->as_str() : "-"));
    }
    return out;
  }

  const Value& sent(std::size_t i) const { return session_.sent.at(i).first; }

  // The log without the INFO lines every command gets when it is received
  // and when it ends (the tests of those lines read log_ itself).
  std::string other_log() const {
    std::istringstream in(log_.str());
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" INFO dorvane_agent.commands: remote command ") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  // The lines of the runner's own log as a whole (each without its time stamp).
  std::vector<std::string> command_lines() const {
    std::istringstream in(log_.str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // substr(24) drops the 24-character time stamp, so whole lines can be compared.
      if (line.find(" dorvane_agent.commands: remote command ") != std::string::npos) lines.push_back(line.substr(24));
    }
    return lines;
  }

  // Counts lines other than the per-command INFO lines; used to show that no extra warnings or
  // errors appeared.
  int log_lines() const {
    const std::string text = other_log();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Declared first, so it is destroyed last: the runner and virtual time, which use it, go before
  // it does.
  asio::io_context io_;
  testing::VirtualTime time_{io_};
  FakeSession session_;
  // Shared with the runner as its executor while the test keeps a handle, so it can read calls and
  // change results.
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>(time_);
  std::ostringstream log_;
  // Optional so that runner() can replace the runner in place.
  std::optional<CommandRunner> runner_;
};

TEST_F(CommandRunnerTest, FramesWithoutUsableIdAreOnlyLogged) {
  auto& r = runner();
  // A missing id, an empty id and a number as id. None can be answered, since a result must name
  // its id.
  const std::vector<Value> frames = {command(nullptr, "apt_check"), command("", "apt_check"),
                                     command(42, "apt_check")};
  for (const auto& frame : frames) r.handle(frame);
  // Plenty of virtual time; still nothing may be sent or run.
  time_.run_until(100);
  EXPECT_THAT(session_.sent, IsEmpty());
  EXPECT_THAT(executor_->calls, IsEmpty());
  const std::string log = log_.str();
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.commands: command frame without usable command_id: "
                             "{'type': 'command', 'name': 'apt_check'}\n"));
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.commands: command frame without usable command_id: "
                             "{'type': 'command', 'command_id': '', 'name': 'apt_check'}\n"));
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.commands: command frame without usable command_id: "
                             "{'type': 'command', 'command_id': 42, 'name': 'apt_check'}\n"));
  // One warning per frame and nothing else.
  EXPECT_EQ(log_lines(), 3);
}

// Ids whose answers cannot be written (text that is not UTF-8, such as a lone
// surrogate encoded as bytes): the command must not run unreported.
TEST_F(CommandRunnerTest, CommandWhoseAnswersCannotBeWrittenIsNeverStarted) {
  const std::string ids[] = {"\xed\xb0\x80", "c-\xff", "ok-\xed\xa0\x80"};
  for (const auto& id : ids) {
    // A fresh runner per id, so each is judged on a runner that is not busy.
    auto& r = runner();
    r.handle(command(id, "apt_upgrade"));
    time_.run_until(time_.now() + 100);
    EXPECT_FALSE(r.busy());
  }
  EXPECT_THAT(executor_->calls, IsEmpty());
  EXPECT_THAT(session_.sent, IsEmpty());
  // Each such id logs one "without usable command_id" warning, three in all.
  EXPECT_EQ(log_lines(), 3);
  EXPECT_THAT(log_.str(), HasSubstr("WARNING dorvane_agent.commands: command frame without usable command_id: "));

  // The same runner still takes a command it can answer.
  runner().handle(command("c-2", "apt_upgrade"));
  time_.run_until(time_.now() + 100);
  // The later runner still sends an ack and then a result for a valid id.
  EXPECT_THAT(summary(), ElementsAre("command_ack c-2 started", "command_result c-2 success"));
  ASSERT_EQ(executor_->calls.size(), 1u);
  EXPECT_EQ(executor_->calls[0].first, "apt_upgrade");
}

TEST_F(CommandRunnerTest, RefusalsGetOneResultAndNoAck) {
  struct Case {
    bool enabled;
    Value name;
    std::string output;
  };
  // An unknown name is quoted in the output; a missing, non-string or empty name is shown as ''. A
  // disabled runner refuses even known names, with empty output.
  const std::vector<Case> cases = {
      {true, "apt_dist_upgrade", "unknown command 'apt_dist_upgrade'"},
      {true, nullptr, "unknown command ''"},
      {true, 7, "unknown command ''"},
      {true, "", "unknown command ''"},
      {false, "apt_check", ""},
      {false, "rm -rf /", ""},
  };
  for (const auto& c : cases) {
    // Cleared per case, so sent(0) is always this case's single frame.
    session_.sent.clear();
    auto& r = runner(c.enabled);
    r.handle(command("c-1", c.name));
    time_.run_until(time_.now() + 100);
    ASSERT_EQ(session_.sent.size(), 1u) << literal(c.name);
    // The refusal's exact wire form: no exit code or times, the output as JSON, and the sent_at
    // copied from the frame itself, since the clock sets it.
    const std::string expected = fmt::format(
        R"({{"type":"command_result","command_id":"c-1","agent_id":"agent-7","sent_at":"{}","status":"unsupported",)"
        R"("exit_code":null,"output":{},"started_at":null,"finished_at":null}})",
        sent(0).find("sent_at")->as_str(), serialize(Value(c.output)));
    EXPECT_EQ(serialize(sent(0)), expected);
  }
  EXPECT_THAT(executor_->calls, IsEmpty());
  // A refusal is reported only by its result frame; nothing reaches other_log.
  EXPECT_EQ(other_log(), "");
}

TEST_F(CommandRunnerTest, AcceptedCommandIsAcknowledgedThenSettledOnce) {
  // The check payload must be passed through, with upgradable_count derived from the list's
  // length: one name gives 1.
  executor_->result.check = CheckPayload{{"openssl"}, true, {"linux-image-amd64"}};
  std::vector<std::string> events;
  session_.events = &events;
  executor_->events = &events;
  auto& r = runner();
  r.handle(command("c-1", "apt_check"));
  // At t=1 the five-second run is still going.
  time_.run_until(1.0);
  EXPECT_TRUE(r.busy());
  time_.run_until(10.0);
  EXPECT_FALSE(r.busy());
  // The ack is handed over before the execution takes its first step.
  EXPECT_THAT(events, ElementsAre("send command_ack", "run apt_check", "send command_result"));
  EXPECT_EQ(serialize(sent(0)), fmt::format(R"({{"type":"command_ack","command_id":"c-1","agent_id":"agent-7",)"
                                            R"("status":"started","sent_at":"{}"}})",
                                            sent(0).find("sent_at")->as_str()));
  EXPECT_EQ(serialize(sent(1)),
            fmt::format(R"({{"type":"command_result","command_id":"c-1","agent_id":"agent-7","sent_at":"{}",)"
                        R"("status":"success","exit_code":0,"output":"done\n","started_at":"2024-06-11T10:00:00Z",)"
                        R"("finished_at":"2024-06-11T10:00:05Z","check":{{"upgradable_count":1,)"
                        R"("upgradable":["openssl"],"reboot_required":true,"reboot_pkgs":["linux-image-amd64"]}}}})",
                        sent(1).find("sent_at")->as_str()));
  // The result leaves at t=5.0, when the fake run ends, with no further delay.
  EXPECT_EQ(session_.sent[1].second, 5.0);
  EXPECT_EQ(other_log(), "");
}

TEST_F(CommandRunnerTest, FailedCheckIsSettledWithoutPayload) {
  // A check that failed with exit code 100.
  executor_->result = CommandResult{std::string(RESULT_ERROR), 100, "E: broken\n", "2024-06-11T10:00:00Z",
                                    "2024-06-11T10:00:01Z", std::nullopt};
  runner().handle(command("c-1", "apt_check"));
  time_.run_until(10.0);
  EXPECT_THAT(summary(), ElementsAre("command_ack c-1 started", "command_result c-1 error"));
  EXPECT_EQ(sent(1).find("exit_code")->as_int(), 100);
  // No "check" member at all, not even null.
  EXPECT_EQ(sent(1).find("check"), nullptr);
}

TEST_F(CommandRunnerTest, OneCommandAtATime) {
  auto& r = runner();
  r.handle(command("c-1", "apt_update"));
  r.handle(command("c-2", "apt_update"));
  // c-3 is rejected as unsupported even though the runner is busy, because the name is checked
  // first.
  r.handle(command("c-3", "no_such_command"));  // the name test comes before the busy test
  time_.run_until(1.0);
  // c-2 is refused as busy at once; c-1's result has not yet come at t=1.
  EXPECT_THAT(summary(), ElementsAre("command_ack c-1 started", "command_result c-2 error",
                                     "command_result c-3 unsupported"));
  EXPECT_EQ(sent(1).find("output")->as_str(), "another command is running");
  EXPECT_TRUE(sent(1).find("exit_code")->is_null());
  EXPECT_TRUE(sent(1).find("finished_at")->is_null());
  // c-1 ends at t=5, so by t=10 the slot is free.
  time_.run_until(10.0);
  // Once the first has finished the slot is free again.
  r.handle(command("c-4", "apt_upgrade"));
  time_.run_until(20.0);
  EXPECT_THAT(summary(), ElementsAre("command_ack c-1 started", "command_result c-2 error",
                                     "command_result c-3 unsupported", "command_result c-1 success",
                                     "command_ack c-4 started", "command_result c-4 success"));
  // c-4 starts at t=10, the time it was handled.
  EXPECT_THAT(executor_->calls, ElementsAre(std::make_pair("apt_update", 0.0), std::make_pair("apt_upgrade", 10.0)));
  EXPECT_EQ(other_log(), "");
  // Every command, refused or run, is received and ends in the local log.
  const std::string at = "INFO dorvane_agent.commands: remote command ";
  // Each refused command logs "received" and then "ended" after 0.0 s; accepted ones log "ended"
  // when their result is sent, here after 5.0 s.
  EXPECT_THAT(command_lines(),
              ElementsAre(at + "'apt_update' received (id 'c-1')", at + "'apt_update' received (id 'c-2')",
                          at + "'apt_update' (id 'c-2') ended: error, exit code none, after 0.0s",
                          at + "'no_such_command' received (id 'c-3')",
                          at + "'no_such_command' (id 'c-3') ended: unsupported, exit code none, after 0.0s",
                          at + "'apt_update' (id 'c-1') ended: success, exit code 0, after 5.0s",
                          at + "'apt_upgrade' received (id 'c-4')",
                          at + "'apt_upgrade' (id 'c-4') ended: success, exit code 0, after 5.0s"));
  // The same endings, counted; a name from the backend that is no command is not a key of its own.
  using Key = std::pair<std::string, std::string>;
  // Counts are kept per name and status; names that are not commands are all counted under
  // "unknown".
  EXPECT_EQ(r.ended_counts(), (CommandRunner::EndedCounts{{Key{"apt_update", "error"}, 1},
                                                          {Key{"apt_update", "success"}, 1},
                                                          {Key{"apt_upgrade", "success"}, 1},
                                                          {Key{"unknown", "unsupported"}, 1}}));
}

// A helper that did not stop after its time limit holds the slot until it
// really ends, even though its command has been settled.
TEST_F(CommandRunnerTest, HelperStillRunningAfterItsCommandKeepsTheSlot) {
  auto& r = runner();
  r.handle(command("c-1", "apt_upgrade"));
  time_.run_until(10.0);
  // After c-1 has been settled at t=5, the fake executor reports a helper still running.
  executor_->still_running = true;
  EXPECT_TRUE(r.busy());
  // Refused as busy, because the slot follows helper_running, not whether a command is in
  // progress.
  r.handle(command("c-2", "reboot"));
  time_.run_until(20.0);
  executor_->still_running = false;
  r.handle(command("c-3", "apt_update"));
  time_.run_until(30.0);
  EXPECT_THAT(summary(), ElementsAre("command_ack c-1 started", "command_result c-1 success",
                                     "command_result c-2 error", "command_ack c-3 started",
                                     "command_result c-3 success"));
  EXPECT_EQ(sent(2).find("output")->as_str(), "another command is running");
  // c-3 runs at t=20, once the helper is reported gone.
  EXPECT_THAT(executor_->calls, ElementsAre(std::make_pair("apt_upgrade", 0.0), std::make_pair("apt_update", 20.0)));
}

// A command id runs at most once, also after the agent has restarted: its id
// is on disk before the helper starts.
TEST_F(CommandRunnerTest, RepeatedCommandIdIsRefusedAcrossRestarts) {
  TempDir dir;
  const std::string path = dir.file("buffer.sqlite.commands");
  Logger& logger = get_logger("dorvane_agent.commands");
  std::vector<std::size_t> journal_lines_at_run;
  // Counts the journal's lines when each run starts, to show the id was already stored.
  executor_->on_run = [&] {
    const std::string text = testing::read_file(path);
    journal_lines_at_run.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  };
  auto& r = runner(true, REBOOT_SETTLE_SEC, std::make_shared<CommandJournal>(path, logger));
  // A reboot: ack and "rebooting" at t=0, then the run at t=1 after the settle pause.
  r.handle(command("r-1", "reboot"));
  time_.run_until(10.0);
  // The same id, delivered again at t=10, is refused; c-1 runs from t=10 to t=15.
  r.handle(command("r-1", "reboot"));  // the same frame delivered again
  r.handle(command("c-1", "apt_update"));
  time_.run_until(20.0);
  // A new agent over the same file.
  auto& restarted = runner(true, REBOOT_SETTLE_SEC, std::make_shared<CommandJournal>(path, logger));
  restarted.handle(command("r-1", "reboot"));
  // Refused although the name differs: ids are matched alone, regardless of the command.
  restarted.handle(command("c-1", "apt_check"));
  restarted.handle(command("c-2", "apt_check"));
  time_.run_until(40.0);
  // Order: the reboot's ack and "rebooting"; at t=10 the repeated r-1 refusal, then c-1 run; after
  // the restart at t=20 r-1 and c-1 are refused and c-2 runs.
  EXPECT_THAT(summary(), ElementsAre("command_ack r-1 started", "command_result r-1 rebooting",
                                     "command_result r-1 error", "command_ack c-1 started", "command_result c-1 success",
                                     "command_result r-1 error", "command_result c-1 error",
                                     "command_ack c-2 started", "command_result c-2 success"));
  EXPECT_EQ(sent(2).find("output")->as_str(), "command id 'r-1' was already run");
  EXPECT_EQ(sent(6).find("output")->as_str(), "command id 'c-1' was already run");
  EXPECT_TRUE(sent(6).find("exit_code")->is_null());
  EXPECT_THAT(executor_->calls, ElementsAre(std::make_pair("reboot", 1.0), std::make_pair("apt_update", 10.0),
                                            std::make_pair("apt_check", 20.0)));
  // At each run the journal already held 1, 2 and then 3 lines, so the id is written before the
  // executor starts.
  EXPECT_THAT(journal_lines_at_run, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(other_log(), "");
}

// An id that cannot be put on disk refuses its command: at most once wins.
TEST_F(CommandRunnerTest, CommandWhoseIdCannotBeRecordedIsNotRun) {
  TempDir dir;
  // The parent directory does not exist, so remembering an id fails.
  auto journal =
      std::make_shared<CommandJournal>(dir.file("missing/buffer.sqlite.commands"), get_logger("dorvane_agent.commands"));
  runner(true, REBOOT_SETTLE_SEC, journal).handle(command("r-1", "reboot"));
  time_.run_until(10.0);
  // Not even an ack is sent: the id has to be stored before anything else.
  EXPECT_THAT(summary(), ElementsAre("command_result r-1 error"));
  EXPECT_EQ(sent(0).find("output")->as_str(), "internal agent error");
  EXPECT_THAT(executor_->calls, IsEmpty());
  EXPECT_THAT(log_.str(), HasSubstr("ERROR dorvane_agent.commands: command dispatch failed\n"));
  // The log keeps the underlying error about the file that could not be created.
  EXPECT_THAT(log_.str(), HasSubstr("cannot create a file beside " + dir.file("missing/buffer.sqlite.commands")));
  EXPECT_FALSE(runner_->busy());
}

// A backend that floods the agent with command frames faster than their
// answers can leave: at most MAX_PENDING_COMMAND_FRAMES wait, each of them
// gets its one result, and the rest are counted in one WARNING per period.
TEST_F(CommandRunnerTest, FloodOfCommandFramesIsBounded) {
  // Every send takes one virtual second, so answers fall behind incoming frames.
  session_.send_delay = 1.0;
  auto& r = runner();
  const auto flood = [&](int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) r.handle(command(prefix + std::to_string(i), "no_such_command"));
  };
  // Of 100 frames at t=0, 32 wait and 68 are dropped. The first drop is reported at once.
  flood(100, "a-");
  // By t=5 all 32 waiting frames have been answered.
  time_.run_until(5.0);
  // A burst of 45: 32 slots free up and 13 frames are dropped, within a period in which a warning
  // has already been given.
  flood(40, "b-");
  flood(5, "c-");
  // Until t=59 those 13 are only counted, not logged.
  time_.run_until(59.0);
  const std::string warning = "WARNING dorvane_agent.commands: ";
  const auto warnings = [&] {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(warning) != std::string::npos) lines.push_back(line.substr(line.find(warning) + warning.size()));
    }
    return lines;
  };
  EXPECT_THAT(warnings(), ElementsAre("68 command frame(s) dropped unanswered: 32 frames are already waiting to be "
                                      "answered"));
  // Between t=59 and t=61 the held count is logged as one warning, once the period since the first
  // warning has passed.
  time_.run_until(61.0);
  EXPECT_THAT(warnings(), ElementsAre("68 command frame(s) dropped unanswered: 32 frames are already waiting to be "
                                      "answered",
                                      "13 command frame(s) dropped unanswered: 32 frames are already waiting to be "
                                      "answered"));
  // 32 plus 32 waiting frames, each answered as unsupported.
  EXPECT_EQ(session_.sent.size(), 64u);  // one result each for the frames that waited
  for (const auto& [frame, at] : session_.sent) EXPECT_EQ(frame.find("status")->as_str(), "unsupported");
  // Quiet again: the next drop is reported at once.
  time_.run_until(200.0);
  // After a quiet time, 33 frames: 32 wait, and the one drop is reported at once.
  flood(33, "d-");
  time_.run_until(201.0);
  EXPECT_EQ(warnings().size(), 3u);
  EXPECT_EQ(warnings().back(), "1 command frame(s) dropped unanswered: 32 frames are already waiting to be answered");
  // 64 earlier results plus 32 new ones.
  EXPECT_EQ(session_.sent.size(), 96u);
}

TEST_F(CommandRunnerTest, RebootIsAnnouncedThenStartedAfterTheSettlePause) {
  struct Case {
    double settle;
    double started_at;
  };
  // With the default settle pause the reboot helper starts one second after the command; with zero
  // it starts at once.
  for (const Case c : {Case{REBOOT_SETTLE_SEC, 1.0}, Case{0.0, 0.0}}) {
    session_.sent.clear();
    executor_->calls.clear();
    // The helper's result is ignored: after "rebooting" no further result is sent for a reboot.
    executor_->result.status = RESULT_ERROR;  // whatever the helper does, nothing more is sent
    auto& r = runner(true, c.settle);
    const double start = time_.now();
    r.handle(command("r-1", "reboot"));
    time_.run_until(start + 100);
    EXPECT_THAT(summary(), ElementsAre("command_ack r-1 started", "command_result r-1 rebooting"));
    // "rebooting" leaves at the same moment as the ack, before the pause and before the helper
    // starts.
    EXPECT_EQ(session_.sent[1].second, start);
    EXPECT_EQ(serialize(sent(1)),
              fmt::format(R"({{"type":"command_result","command_id":"r-1","agent_id":"agent-7","sent_at":"{}",)"
                          R"("status":"rebooting","exit_code":null,"output":"","started_at":null,"finished_at":null}})",
                          sent(1).find("sent_at")->as_str()));
    EXPECT_THAT(executor_->calls, ElementsAre(std::make_pair("reboot", start + c.started_at)));
  }
  EXPECT_EQ(other_log(), "");
}

TEST_F(CommandRunnerTest, NoRebootWhenRebootingCannotBeSent) {
  // Acks still go out, but every result fails.
  session_.failing_types = {"command_result"};
  runner().handle(command("r-1", "reboot"));
  time_.run_until(100);
  // Without a "rebooting" frame delivered, the reboot helper is never run.
  EXPECT_THAT(summary(), ElementsAre("command_ack r-1 started"));
  EXPECT_THAT(executor_->calls, IsEmpty());
  const std::string log = log_.str();
  EXPECT_THAT(log, HasSubstr("ERROR dorvane_agent.commands: command execution failed\n"
                             "dorvane::WebSocketError: no live agent session\n"));
  // The error line and the exception line; the best-effort error result fails too and adds
  // nothing.
  EXPECT_EQ(log_lines(), 2);
  // A reboot that never started ends in error, not "rebooting".
  EXPECT_THAT(command_lines(),
              ElementsAre("INFO dorvane_agent.commands: remote command 'reboot' received (id 'r-1')",
                          "INFO dorvane_agent.commands: remote command 'reboot' (id 'r-1') ended: error, exit code "
                          "none, after 0.0s"));
}

TEST_F(CommandRunnerTest, ResultLostWhenNoSessionIsLiveAtTheEnd) {
  auto& r = runner();
  r.handle(command("c-1", "apt_upgrade"));
  time_.run_until(1.0);
  // The session drops at t=1; c-1's result at t=5 has nowhere to go.
  session_.live = false;  // the session drops while the upgrade runs
  time_.run_until(10.0);
  // A lost result still frees the slot.
  EXPECT_FALSE(r.busy());
  EXPECT_THAT(summary(), ElementsAre("command_ack c-1 started"));
  EXPECT_THAT(log_.str(), HasSubstr("ERROR dorvane_agent.commands: command execution failed\n"
                                    "dorvane::WebSocketError: no live agent session\n"));
  EXPECT_EQ(log_lines(), 2);  // the failed best-effort error adds nothing

  // After a reconnection a result goes out on the new session.
  session_.live = true;
  // c-2 starts at t=10, the session is gone from t=11 to t=12, and it is back before the result at
  // t=15.
  r.handle(command("c-2", "apt_update"));
  time_.run_until(11.0);
  session_.live = false;
  time_.run_until(12.0);
  session_.live = true;
  time_.run_until(20.0);
  EXPECT_THAT(summary(), ElementsAre("command_ack c-1 started", "command_ack c-2 started",
                                     "command_result c-2 success"));
}

TEST_F(CommandRunnerTest, FailedAckDoesNotStopTheCommand) {
  // The ack fails, yet the command still runs.
  session_.live = false;
  auto& r = runner();
  r.handle(command("c-1", "apt_update"));
  time_.run_until(1.0);
  EXPECT_TRUE(r.busy());
  EXPECT_THAT(log_.str(), HasSubstr("ERROR dorvane_agent.commands: command dispatch failed\n"
                                    "dorvane::WebSocketError: no live agent session\n"));
  session_.live = true;
  time_.run_until(10.0);
  // Only the result arrives, once the session is live again at t=5.
  EXPECT_THAT(summary(), ElementsAre("command_result c-1 success"));
  EXPECT_EQ(log_lines(), 2);
}

TEST_F(CommandRunnerTest, AFailedAckLeavesTheOneResultToTheRunningCommand) {
  // Only acks fail; results go through.
  session_.failing_types = {"command_ack"};
  runner().handle(command("c-1", "apt_update"));
  time_.run_until(10.0);
  // The failed ack does not add an error result of its own.
  EXPECT_THAT(summary(), ElementsAre("command_result c-1 success"));  // exactly one terminal result
  EXPECT_THAT(log_.str(), HasSubstr("ERROR dorvane_agent.commands: command dispatch failed\n"));
}

TEST_F(CommandRunnerTest, DispatchFailureBeforeTheCommandRunsSendsTheBestEffortError) {
  // The best-effort error that follows is not affected.
  session_.fail_next = 1;  // the "unsupported" result is lost
  runner().handle(command("c-1", "apt_dist_upgrade"));
  time_.run_until(1.0);
  // No ack, since the name was refused; the "internal agent error" takes the lost result's place.
  EXPECT_THAT(summary(), ElementsAre("command_result c-1 error"));
  EXPECT_EQ(sent(0).find("output")->as_str(), "internal agent error");
  EXPECT_THAT(log_.str(), HasSubstr("ERROR dorvane_agent.commands: command dispatch failed\n"));
}

TEST_F(CommandRunnerTest, ExecutorFailureBecomesInternalAgentError) {
  // The run throws after its five seconds.
  executor_->fail = true;
  runner().handle(command("c-1", "apt_check"));
  time_.run_until(10.0);
  EXPECT_THAT(summary(), ElementsAre("command_ack c-1 started", "command_result c-1 error"));
  EXPECT_EQ(sent(1).find("output")->as_str(), "internal agent error");
  EXPECT_TRUE(sent(1).find("exit_code")->is_null());
  // The log names the exception's type and message, but the result only says "internal agent
  // error".
  EXPECT_THAT(log_.str(), HasSubstr("ERROR dorvane_agent.commands: command execution failed\n"
                                    "std::runtime_error: cannot read /var/run/reboot-required\n"));
  EXPECT_FALSE(runner_->busy());
}

TEST_F(CommandRunnerTest, RunnerLogsThroughTheGivenLogger) {
  CommandRunner::Options options;
  options.agent_id = "agent-7";
  options.argv_map = helper_argv("/usr/local/sbin/dorvane-update-helper");
  options.send = session_.sender(time_);
  options.executor = executor_;
  // Warnings go to this logger instead of the commands logger.
  options.logger = &get_logger("dorvane_agent.runtime");
  CommandRunner r(io_.get_executor(), std::move(options));
  // A frame without an id only produces a warning, which shows which logger is in use.
  r.handle(command(nullptr, "reboot"));
  time_.run_until(1.0);
  EXPECT_THAT(log_.str(), HasSubstr("WARNING dorvane_agent.runtime: command frame without usable command_id: "));
}

// The runner with the real executor: a helper script run through the table.
TEST(CommandRunnerEndToEndTest, RealHelperThroughTheRunner) {
  TempDir dir;
  // A helper that prints one Inst line naming its first argument.
  const std::string helper = dir.write("helper", "#!/bin/sh\necho \"Inst pkg-$1 [1] (2)\"\n", 0755);
  asio::io_context io;
  testing::VirtualTime time(io);
  FakeSession session;
  CommandRunner::Options options;
  options.agent_id = "agent-7";
  options.argv_map = {{"apt_check", {"/bin/sh", helper, "check"}}};
  options.send = session.sender(time);
  // The real executor, with the temporary directory as run directory, so no reboot files exist
  // there.
  options.executor = std::make_shared<CommandExecutor>(options.argv_map, Timeouts{{"apt_check", 30.0}},
                                                       ExecutorOptions{.run_dir = dir.path().string()});
  CommandRunner runner(io.get_executor(), std::move(options));
  runner.handle(Value(Map{{"type", "command"}, {"command_id", "c-1"}, {"name", "apt_check"}}));
  // Runs until the real child has ended and both frames have been sent.
  io.run();
  ASSERT_EQ(session.sent.size(), 2u);
  const Value& result = session.sent[1].first;
  EXPECT_EQ(result.find("status")->as_str(), "success");
  // The helper got "check" from the table's argv, and the check payload was built from its output.
  EXPECT_EQ(result.find("output")->as_str(), "Inst pkg-check [1] (2)\n");
  EXPECT_EQ(literal(*result.find("check")),
            "{'upgradable_count': 1, 'upgradable': ['pkg-check'], 'reboot_required': False, 'reboot_pkgs': []}");
}

}  // namespace
}  // namespace dorvane
