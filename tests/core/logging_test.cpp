/*
 * Exercises the logging layer end to end: level names and numbers, one logger per name, the root
 * level and stream set by configure_logging, the "time level name: message" line, masking of extra
 * fields and message text, failure traces that list causes first, lazy formatting, whole lines
 * under many threads, holding back repeated lines, reporting its own failures on standard error,
 * and journal priority prefixes. The logging set-up is process-wide state that each test changes,
 * so the fixture restores it after every test. CapturedStderr and ScopedTimeZone swap global state
 * only for the life of a scope.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/literal.h"
#include "core/logging.h"
#include "test_support.h"

namespace logging_test {

// Counts how often fmt renders it, to prove that filtered calls never format.
struct Counted {
  // Each format call increments the int this points at, so the test owns the counter and can read
  // it after the record is written or dropped.
  int* renders;
};

// Fails while being rendered.
struct Unprintable {};

}  // namespace logging_test

// Renders a Counted as the fixed text "counted" and bumps its counter; deriving from the
// string_view formatter reuses its parse, so a plain "{}" is accepted.
template <>
struct fmt::formatter<logging_test::Counted> : fmt::formatter<std::string_view> {
  auto format(const logging_test::Counted& value, fmt::format_context& ctx) const {
    ++*value.renders;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

template <>
struct fmt::formatter<logging_test::Unprintable> : fmt::formatter<std::string_view> {
  // The return type is written out because the body never returns, so auto could not deduce it;
  // the thrown message is the exact text the failure test expects in the standard error report.
  auto format(const logging_test::Unprintable&, fmt::format_context& ctx) const
      -> decltype(ctx.out()) {
    throw std::runtime_error("cannot render the argument");
  }
};

namespace dorvane {
namespace {

using logging_test::Counted;
using logging_test::Unprintable;

// getline splits on '\n' and drops the separator, so a trailing newline adds no empty last
// element: "a\nb\n" gives {"a", "b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard error captured for the life of the object.
class CapturedStderr {
 public:
  // buffer_ is declared before saved_, so it is already constructed when its rdbuf is handed to
  // cerr in this initializer.
  CapturedStderr() : saved_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  // The destructor body runs before buffer_ is destroyed, so cerr gets its old buffer back before
  // the captured one goes away.
  ~CapturedStderr() { std::cerr.rdbuf(saved_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

// The local time zone set to a POSIX TZ rule for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* rule) {
    // The optional tells an unset TZ apart from a set one, so the destructor can unset it again
    // rather than set it to something.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", rule, 1);
    // tzset makes the C library re-read TZ; without it, local time conversions could keep using
    // the old zone.
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Every test writes to its own string stream and leaves the process-wide
// set-up as the entry point makes it.
class LoggingTest : public ::testing::Test {
 protected:
  // Calling configure_logging with no arguments points logging away from out_, which is destroyed
  // with the fixture, so no later test writes to a dead stream.
  void TearDown() override { configure_logging(); }
  std::ostringstream out_;
};

using LoggingSetup = LoggingTest;
using LoggingFormat = LoggingTest;
using LoggingEmit = LoggingTest;
using LoggingFailure = LoggingTest;

// Matches a leading "YYYY-MM-DD HH:MM:SS,mmm " stamp with a comma before the milliseconds and one
// trailing space.
const std::regex TIME_PREFIX(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");

// The line without its time, after checking the time's shape.
std::string without_time(const std::string& line) {
  std::smatch match;
  // The returned text cannot equal any expected line, so a missing or misshapen time fails the
  // comparison and shows the whole line.
  if (!std::regex_search(line, match, TIME_PREFIX)) return "no time in: " + line;
  // suffix() is the text after the stamp, so "2023-11-15 03:43:20,000 INFO a: b" becomes "INFO a:
  // b".
  return match.suffix();
}

// ---- Extra fields --------------------------------------------------------------

TEST(RedactFilter, MasksNonEmptyTextOfSensitiveFieldsOnly) {
  struct Case {
    const char* field;
    Value value;
    Value expected;
  };
  // Only non-empty strings are masked; an empty string, a number, null and a list stay as they
  // are, and "Password" shows that field names are matched case-sensitively.
  const Case cases[] = {
      {"password", "hunter2", "[REDACTED]"},
      {"password", "", ""},
      {"password", 5, 5},
      {"token", nullptr, nullptr},
      {"api_key", List{"a"}, List{"a"}},
      {"apikey", "k", "[REDACTED]"},
      {"authorization", "Bearer x", "[REDACTED]"},
      {"user", "bob", "bob"},
      {"Password", "x", "x"},  // field names are exact
  };
  for (const auto& c : cases) {
    LogRecord record;
    record.extra[c.field] = c.value;
    // filter always returns true here: masking changes the record but never drops it.
    EXPECT_TRUE(RedactingFilter().filter(record));
    EXPECT_EQ(record.extra.at(c.field), c.expected) << c.field << " = " << literal(c.value);
  }

  LogRecord record;
  // Every name in SENSITIVE_FIELDS gets a secret; the size check means the set holds seven
  // distinct names, all of which must come back masked.
  for (std::string_view field : SENSITIVE_FIELDS) record.extra[std::string(field)] = "s3cr3t";
  EXPECT_TRUE(RedactingFilter().filter(record));
  EXPECT_EQ(record.extra.size(), 7u);
  for (const auto& [field, value] : record.extra) EXPECT_EQ(value, Value("[REDACTED]")) << field;
}

// ---- Set-up --------------------------------------------------------------------

TEST(LoggingLevels, CoercesNamesInAnyCase) {
  // Names match in any case, WARN and FATAL are aliases of 30 and 50, and the text "10" is
  // refused, so a string is only ever read as a name.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"debug", 10}, {"Info", 20},    {"WARNING", 30}, {"Warn", 30},          {"error", 40},
      {"CRITICAL", 50}, {"fatal", 50}, {"NOTSET", 0},  {"bogus", std::nullopt}, {"", std::nullopt},
      {"10", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(coerce_level(name), expected) << name;
  // An integer passes through unchanged even when it is not one of the named levels.
  EXPECT_EQ(coerce_level(25), 25);
}

TEST(LoggingLevels, NamesLevelsCanonically) {
  const std::pair<int, const char*> cases[] = {
      {0, "NOTSET"},  {10, "DEBUG"},   {20, "INFO"},        {30, "WARNING"},
      {40, "ERROR"},  {50, "CRITICAL"}, {25, "Level 25"},   {-5, "Level -5"},
  };
  // Levels without a name, including negative ones, render as "Level N".
  for (const auto& [level, name] : cases) EXPECT_EQ(level_name(level), name) << level;
}

TEST_F(LoggingSetup, GivesOneLoggerPerName) {
  Logger& a = get_logger("dorvane_agent.runtime");
  // The same name yields the same object, while a dotted child name gets a logger of its own.
  EXPECT_EQ(&a, &get_logger("dorvane_agent.runtime"));
  EXPECT_NE(&a, &get_logger("dorvane_agent.runtime.x"));
  EXPECT_EQ(a.name(), "dorvane_agent.runtime");
  // configure_logging returns the root logger, which is the one registered under the empty name.
  Logger& root = configure_logging(INFO, &out_);
  EXPECT_EQ(&root, &get_logger(""));
  EXPECT_EQ(root.name(), "");
}

TEST_F(LoggingSetup, RepeatedSetUpWritesEveryRecordOnce) {
  configure_logging(INFO, &out_);
  // Configuring twice with the same stream still yields a single line per record, so set-up
  // replaces the output rather than adding another.
  configure_logging(INFO, &out_);
  get_logger("dorvane_agent.test").info("once");
  EXPECT_EQ(lines_of(out_.str()).size(), 1u);

  std::ostringstream other;
  // After this, out_ receives nothing more: only the most recently configured stream is written
  // to. The level may also be given as a name.
  configure_logging("info", &other);
  get_logger("dorvane_agent.test").info("elsewhere");
  EXPECT_EQ(lines_of(out_.str()).size(), 1u);
  ASSERT_EQ(lines_of(other.str()).size(), 1u);
  EXPECT_EQ(without_time(lines_of(other.str())[0]), "INFO dorvane_agent.test: elsewhere");
}

TEST_F(LoggingSetup, RootLevelDecidesWhichLinesAppear) {
  struct Case {
    std::variant<int, const char*> level;
    std::vector<std::string> shown;
  };
  // Each level is given as a number or a name; 45 sits between ERROR (40) and CRITICAL (50), so a
  // root level of 25 keeps WARNING upward, including "Level 45".
  const Case cases[] = {
      {"debug", {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "Level 45"}},
      {25, {"WARNING", "ERROR", "CRITICAL", "Level 45"}},
      {"Warn", {"WARNING", "ERROR", "CRITICAL", "Level 45"}},
      {45, {"Level 45", "CRITICAL"}},
      {"FATAL", {"CRITICAL"}},
      {"notset", {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "Level 45"}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // std::visit calls the configure_logging overload that matches the held alternative, int or
    // const char*.
    std::visit([&](auto level) { configure_logging(level, &out); }, c.level);
    Logger& log = get_logger("dorvane_agent.levels");
    log.debug("d");
    log.info("i");
    log.warning("w");
    log.error("e");
    log.log(45, "x");
    log.critical("c");
    std::vector<std::string> shown;
    for (const std::string& line : lines_of(out.str())) {
      const std::string rest = without_time(line);
      // Cutting at " dorvane_agent.levels:" leaves only the level text, for example "Level 45".
      shown.push_back(rest.substr(0, rest.find(" dorvane_agent.levels:")));
    }
    std::vector<std::string> expected = c.shown;
    // Both lists are sorted because the expected lists are not in emission order; only which
    // levels appear is compared.
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected) << out.str();
  }
}

// A bad name throws std::invalid_argument with the name in its message and leaves the earlier
// WARNING set-up on out_ in force, so "hidden" is dropped and the other stream stays empty.
TEST_F(LoggingSetup, UnknownLevelNameIsRefusedAndChangesNothing) {
  configure_logging(WARNING, &out_);
  std::ostringstream other;
  try {
    configure_logging("verbose", &other);
    FAIL() << "no error for an unknown level";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown log level: verbose");
  }
  get_logger("dorvane_agent.test").info("hidden");
  get_logger("dorvane_agent.test").warning("shown");
  EXPECT_EQ(other.str(), "");
  ASSERT_EQ(lines_of(out_.str()).size(), 1u);
  EXPECT_EQ(without_time(lines_of(out_.str())[0]), "WARNING dorvane_agent.test: shown");
}

// ---- Line format -----------------------------------------------------------------

TEST_F(LoggingFormat, LineIsTimeLevelNameAndMessage) {
  configure_logging(INFO, &out_);
  get_logger("dorvane_agent.ws_client").info("authenticated as {} after {} tries", "agent-1", 3);
  const std::string text = out_.str();
  // Every written record ends with a newline.
  ASSERT_TRUE(text.ends_with('\n'));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]), "INFO dorvane_agent.ws_client: authenticated as agent-1 after 3 tries");
}

TEST_F(LoggingFormat, TimeIsLocalWithTruncatedMilliseconds) {
  // POSIX rules give the offset west of UTC, so "IST-5:30" means five and a half hours ahead.
  ScopedTimeZone zone("IST-5:30");  // five and a half hours east of UTC
  // Milliseconds are truncated, never rounded: .9999 gives 999 and .0005 gives 000. For -0.5, UTC
  // is 1969-12-31 23:59:59.5, and adding 5:30 gives 05:29:59,500, so times before the epoch floor
  // to the earlier second.
  const std::pair<double, const char*> cases[] = {
      {1700000000.0, "2023-11-15 03:43:20,000"},     // 2023-11-14T22:13:20Z
      {1700000000.123, "2023-11-15 03:43:20,123"},   // not shown as ,122
      {1700000000.9999, "2023-11-15 03:43:20,999"},  // truncated, never rounded up
      {1700000000.0005, "2023-11-15 03:43:20,000"},
      {-0.5, "1970-01-01 05:29:59,500"},
  };
  for (const auto& [created, asctime] : cases) {
    const LogRecord record{"dorvane_agent.ws_client", INFO, created, "authenticated", nullptr, {}};
    // Formatting a record directly needs no configured stream and returns the line without a
    // trailing newline.
    EXPECT_EQ(RedactingFormatter().format(record),
              std::string(asctime) + " INFO dorvane_agent.ws_client: authenticated")
        << created;
  }
}

TEST_F(LoggingFormat, LibraryLoggersShareNameFormatAndMasking) {
  configure_logging(INFO, &out_);
  // A logger outside the agent's names goes through the same output and masking; both the value
  // after "password=" and the bare key form are replaced.
  get_logger("boost.asio").error("task failed: password={} with dorvane_test_AbC", "pw");
  const auto lines = lines_of(out_.str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]), "ERROR boost.asio: task failed: password=[REDACTED] with [REDACTED]");
}

TEST_F(LoggingFormat, FailureTraceFollowsTheMessageAndIsMasked) {
  configure_logging(INFO, &out_);
  try {
    try {
      throw std::out_of_range("reply carried token=abc123");
    } catch (...) {
      // throw_with_nested makes the runtime_error carry the out_of_range as its cause, giving a
      // two-level chain.
      std::throw_with_nested(std::runtime_error("auth with dorvane_live_Zz9 failed"));
    }
  } catch (...) {
    get_logger("dorvane_agent.commands").exception(std::current_exception(), "command dispatch failed");
  }
  const auto lines = lines_of(out_.str());
  // The trace lines follow the message line without time stamps, innermost cause first, each as
  // "type: what" and masked.
  ASSERT_EQ(lines.size(), 3u) << out_.str();
  EXPECT_EQ(without_time(lines[0]), "ERROR dorvane_agent.commands: command dispatch failed");
  EXPECT_EQ(lines[1], "std::out_of_range: reply carried token=[REDACTED]");
  EXPECT_EQ(lines[2], "std::runtime_error: auth with [REDACTED] failed");
}

TEST_F(LoggingFormat, TraceStartsOnTheNextLineWithoutABlankLine) {
  // With UTC0 and a creation time of 1.0, the stamp is 1970-01-01 00:00:01,000.
  ScopedTimeZone zone("UTC0");
  const auto failure = std::make_exception_ptr(std::runtime_error("boom"));
  // A message that already ends in a newline gets no second one, so the trace never follows a
  // blank line.
  const std::pair<const char*, const char*> cases[] = {
      {"done", "1970-01-01 00:00:01,000 ERROR t: done\nstd::runtime_error: boom"},
      {"done\n", "1970-01-01 00:00:01,000 ERROR t: done\nstd::runtime_error: boom"},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(RedactingFormatter().format(LogRecord{"t", ERROR, 1.0, message, failure, {}}), expected);
  }
}

// Its trace name shows the full demangled scope, anonymous namespace included.
struct DispatchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns the exception that thrower lets escape, or null if it throws nothing; throw_with_nested
// needs a handler that is active, which make_exception_ptr cannot give.
std::exception_ptr captured(auto thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(LoggingTrace, RendersEachErrorCausesFirst) {
  // A null pointer renders as empty text, a thrown non-std value as "unknown exception", and a
  // chain as one line per level joined by newlines, innermost first, with no trailing newline.
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {nullptr, ""},
      {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom"},
      {std::make_exception_ptr(DispatchError("no slot")),
       "dorvane::(anonymous namespace)::DispatchError: no slot"},
      {std::make_exception_ptr(42), "unknown exception"},
      {captured([] {
         try {
           try {
             throw std::invalid_argument("a");
           } catch (...) {
             std::throw_with_nested(DispatchError("b"));
           }
         } catch (...) {
           std::throw_with_nested(std::logic_error("c"));
         }
       }),
       "std::invalid_argument: a\ndorvane::(anonymous namespace)::DispatchError: b\nstd::logic_error: c"},
      {captured([] {
         try {
           throw 7;
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       }),
       "unknown exception\nstd::runtime_error: outer"},
  };
  for (const auto& [failure, expected] : cases) EXPECT_EQ(render_failure(failure), expected);
}

// ---- Emitting ----------------------------------------------------------------------

TEST_F(LoggingEmit, CallsBelowTheLevelNeverFormat) {
  configure_logging(INFO, &out_);
  Logger& log = get_logger("dorvane_agent.test");
  int renders = 0;
  // DEBUG is below INFO, so the argument is never formatted and the counter stays at 0.
  log.debug("value {}", Counted{&renders});
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(out_.str(), "");

  log.info("value {}", Counted{&renders});
  EXPECT_EQ(renders, 1);
  ASSERT_EQ(lines_of(out_.str()).size(), 1u);
  EXPECT_EQ(without_time(lines_of(out_.str())[0]), "INFO dorvane_agent.test: value counted");

  // exception() logs at ERROR, which is below CRITICAL, so its arguments are not formatted either
  // and the count stays at 1.
  configure_logging(CRITICAL, &out_);
  log.exception(std::make_exception_ptr(std::runtime_error("x")), "value {}", Counted{&renders});
  EXPECT_EQ(renders, 1);
}

TEST_F(LoggingEmit, LinesFromManyThreadsNeverInterleave) {
  configure_logging(INFO, &out_);
  constexpr int THREADS = 4, LINES = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread writes 200 lines whose 200-character payload is one letter chosen by its index,
    // so a line torn by another thread would break the pattern.
    threads.emplace_back([t] {
      Logger& log = get_logger(fmt::format("dorvane_agent.thread{}", t));
      for (int i = 0; i < LINES; ++i) log.info("line {} {}", i, std::string(200, 'a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(out_.str());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
  // The backreference \2{199} requires the first payload letter to repeat 199 more times, so the
  // whole payload is a single run of one letter.
  const std::regex whole(R"(INFO dorvane_agent\.thread(\d): line \d+ ([a-d])\2{199})");
  for (const auto& line : lines) {
    std::smatch match;
    const std::string rest = without_time(line);
    ASSERT_TRUE(std::regex_match(rest, match, whole)) << line;
    // The payload letter must belong to the thread named in the same line: thread 2 writes 'c'.
    EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
  }
}

// ---- Repeated lines ---------------------------------------------------------------

class LoggingRepeats : public LoggingTest {
 protected:
  // Passing a clock turns on repeat suppression; the lambda captures this, so moving now_ in a
  // test changes the time that logging sees.
  void SetUp() override { configure_logging(INFO, &out_, [this] { return now_; }); }
  std::vector<std::string> lines() const {
    std::vector<std::string> rest;
    for (const auto& line : lines_of(out_.str())) rest.push_back(without_time(line));
    return rest;
  }
  double now_ = 1000.0;
};

TEST_F(LoggingRepeats, IdenticalWarningsAreWrittenOncePerMinuteWithTheCountHeldBack) {
  Logger& log = get_logger("dorvane_agent.runtime");
  // Only the first of these 500 calls is written; 499 are held back, and the call at 59.9 seconds
  // makes it 500.
  for (int i = 0; i < 500; ++i) log.warning("metrics_ack rejected {} samples", 3);
  now_ += 59.9;
  log.warning("metrics_ack rejected {} samples", 3);
  EXPECT_EQ(lines(), std::vector<std::string>{"WARNING dorvane_agent.runtime: metrics_ack rejected 3 samples"});

  // Exactly 60 seconds since the last written line is enough to write again, carrying the
  // held-back count of 500.
  now_ += 0.1;  // a minute after the last line written
  log.warning("metrics_ack rejected {} samples", 3);
  log.warning("metrics_ack rejected {} samples", 3);
  now_ += 60.0;
  log.warning("metrics_ack rejected {} samples", 3);
  now_ += 60.0;
  // When nothing was held back since the previous written line, no count is added.
  log.warning("metrics_ack rejected {} samples", 3);  // nothing held back since the last one
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARNING dorvane_agent.runtime: metrics_ack rejected 3 samples",
                         "WARNING dorvane_agent.runtime: metrics_ack rejected 3 samples (500 similar lines suppressed)",
                         "WARNING dorvane_agent.runtime: metrics_ack rejected 3 samples (1 similar lines suppressed)",
                         "WARNING dorvane_agent.runtime: metrics_ack rejected 3 samples",
                     }));
}

// Lines are compared after masking and without the time, so logger, level and message text all
// separate them; matching below WARNING is never held back.
TEST_F(LoggingRepeats, LinesDifferingAfterTheTimeAreCountedApart) {
  get_logger("dorvane_agent.a").warning("insert failed");
  get_logger("dorvane_agent.a").warning("insert failed");
  get_logger("dorvane_agent.b").warning("insert failed");      // another logger
  get_logger("dorvane_agent.a").error("insert failed");        // another level
  get_logger("dorvane_agent.a").critical("insert failed");
  get_logger("dorvane_agent.a").critical("insert failed");
  get_logger("dorvane_agent.a").warning("insert failed: {}", "x");  // another message
  // Identical once masked: the secrets differ, the written lines would not.
  get_logger("dorvane_agent.a").warning("login with password={}", "one");
  // Both messages mask to the same line, so this one is held back even though the secrets differ.
  get_logger("dorvane_agent.a").warning("login with password={}", "two");
  // Below WARNING nothing is held back.
  get_logger("dorvane_agent.a").info("tick");
  get_logger("dorvane_agent.a").info("tick");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARNING dorvane_agent.a: insert failed",
                         "WARNING dorvane_agent.b: insert failed",
                         "ERROR dorvane_agent.a: insert failed",
                         "CRITICAL dorvane_agent.a: insert failed",
                         "WARNING dorvane_agent.a: insert failed: x",
                         "WARNING dorvane_agent.a: login with password=[REDACTED]",
                         "INFO dorvane_agent.a: tick",
                         "INFO dorvane_agent.a: tick",
                     }));
}

TEST_F(LoggingRepeats, WithoutAClockEveryLineIsWritten) {
  // Reconfiguring without a clock switches suppression off, so all three identical warnings are
  // written.
  configure_logging(INFO, &out_);
  for (int i = 0; i < 3; ++i) get_logger("dorvane_agent.a").warning("insert failed");
  EXPECT_EQ(lines(), std::vector<std::string>(3, "WARNING dorvane_agent.a: insert failed"));
}

TEST_F(LoggingRepeats, TheCountGoesOnTheMessageLineAheadOfTheTrace) {
  Logger& log = get_logger("dorvane_agent.buffer");
  const auto failure = std::make_exception_ptr(std::runtime_error("disk I/O error"));
  log.exception(failure, "delete failed");
  log.exception(failure, "delete failed");
  now_ += 60.0;
  log.exception(failure, "delete failed");
  // Four lines: the first record with its trace, then the third record carrying the count of 1 for
  // the second, followed by its trace.
  const auto written = lines();
  ASSERT_EQ(written.size(), 4u) << out_.str();
  EXPECT_EQ(written[0], "ERROR dorvane_agent.buffer: delete failed");
  EXPECT_EQ(written[2], "ERROR dorvane_agent.buffer: delete failed (1 similar lines suppressed)");
  // Trace lines have no time stamp, so this one is read raw; without_time would turn it into a "no
  // time in:" marker.
  EXPECT_EQ(lines_of(out_.str())[3], "std::runtime_error: disk I/O error");
}

// ---- Failures of logging itself ------------------------------------------------------

// A stream buffer that refuses every character.
class RefusingBuffer : public std::streambuf {
 protected:
  // Returning eof fails every write; with no put area, every character goes through overflow.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST_F(LoggingFailure, BrokenStreamsNeverReachTheCaller) {
  RefusingBuffer refusing;
  // A null buffer sets badbit on the first write, "refused" fails quietly, and "throwing" turns
  // failures into exceptions; none of the three may reach the caller.
  std::ostream without_buffer(nullptr);
  std::ostream refused(&refusing);
  std::ostream throwing(&refusing);
  throwing.exceptions(std::ios::badbit | std::ios::failbit);

  for (std::ostream* stream : {&without_buffer, &refused, &throwing}) {
    configure_logging(INFO, stream);
    // Declared inside the loop, it captures only this round's reports and restores cerr at the end
    // of each round.
    CapturedStderr captured;
    Logger& log = get_logger("dorvane_agent.broken");
    EXPECT_NO_THROW(log.error("login with password={}", "hunter2"));
    EXPECT_NO_THROW(log.exception(std::make_exception_ptr(std::runtime_error("x")), "again"));
    const auto reports = lines_of(captured.text());
    ASSERT_EQ(reports.size(), 2u) << captured.text();
    for (const auto& report : reports) {
      EXPECT_TRUE(report.starts_with("logging error: a record of logger 'dorvane_agent.broken' was dropped: "))
          << report;
    }
    // The report must not contain the unmasked argument.
    EXPECT_EQ(captured.text().find("hunter2"), std::string::npos);
  }

  // A good stream configured afterwards works as before.
  configure_logging(INFO, &out_);
  get_logger("dorvane_agent.broken").info("recovered");
  EXPECT_EQ(lines_of(out_.str()).size(), 1u);
}

TEST_F(LoggingFailure, ArgumentThatCannotBeRenderedIsReportedNotThrown) {
  configure_logging(INFO, &out_);
  CapturedStderr captured;
  // An exception thrown while formatting drops the record and becomes a single standard error line
  // that ends with the exception's message.
  EXPECT_NO_THROW(get_logger("dorvane_agent.test").warning("value {}", Unprintable{}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(captured.text(),
            "logging error: a record of logger 'dorvane_agent.test' was dropped: cannot render the argument\n");
}

// ---- Journal priorities ------------------------------------------------------

TEST(JournalPriority, PrefixesEveryLineWithTheLevelsPriority) {
  struct Case {
    int level;
    std::string text;
    std::string expected;
  };
  // Each line of the text gets the prefix; a level between two named levels takes the lower one's
  // priority, so INFO + 5 gets <6>.
  const Case cases[] = {
      {DEBUG, "d", "<7>d"},
      {INFO, "i", "<6>i"},
      {INFO + 5, "between", "<6>between"},
      {WARNING, "w", "<4>w"},
      {ERROR, "e", "<3>e"},
      {CRITICAL, "c", "<3>c"},
      {ERROR, "failed\nruntime_error: x\nlast", "<3>failed\n<3>runtime_error: x\n<3>last"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_priority_prefix(c.level, c.text), c.expected) << c.text;
}

TEST(JournalPriority, RecognisesTheStreamJournalStreamNames) {
  testing::TempDir dir;
  const std::string path = dir.write("stream", "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // JOURNAL_STREAM names a stream as "device:inode" in decimal, built here from the opened file's
  // stat.
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // Only an exact "dev:ino" of this descriptor matches; another inode or device, trailing text, a
  // missing inode, an empty value or an unset variable (null) do not.
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev, false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_journal_stream(fd, c.value ? c.value->c_str() : nullptr), c.expected) << c.value.value_or("(unset)");
  }
  ::close(fd);
}

// A real process whose standard output is the stream JOURNAL_STREAM names
// prefixes its lines; the same process elsewhere writes them unchanged.
TEST(JournalPriority, TheAgentPrefixesLinesOnlyUnderTheJournal) {
  testing::TempDir dir;
  const std::string out = dir.file("out");
  const std::string agent = testing::shell_quote(DORVANE_AGENT_BINARY);
  struct Case {
    std::string environment;
    std::string line_start;
  };
  // The first case gives the output file's own device and inode, so lines get <6>; the second
  // gives the directory's, which is a different file, and the third leaves the variable unset.
  const Case cases[] = {
      {"JOURNAL_STREAM=\"$(stat -c %d:%i " + out + ")\"", "<6>"},
      {"JOURNAL_STREAM=\"$(stat -c %d:%i " + dir.path().string() + ")\"", ""},  // another file
      {"", ""},
  };
  for (const auto& c : cases) {
    // ": >" empties the file first, so each case reads only its own run; standard error is
    // discarded, so only standard output is checked.
    const std::string command = ": >" + out + " && " + c.environment + " " + agent + " >" + out + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string text = testing::read_file(out);
    // The priority prefix, if any, must come before the time stamp of the startup line.
    const std::regex line("^" + c.line_start + R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO dorvane_agent\.main: dorvane-agent 0\.1\.0 starting\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << c.environment << "\n" << text;
    // The help that follows is a result, not a log line: never prefixed.
    EXPECT_NE(text.find("\nusage: dorvane-agent"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dorvane
