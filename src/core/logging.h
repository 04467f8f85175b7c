// Process-wide logging: named loggers under one root, one level, one handler
// that writes whole masked lines to a stream and flushes.
//
//   auto& log = dorvane::get_logger("dorvane_agent.ws_client");
//   log.info("authenticated");
//   log.warning("collector {} failed: {}", name, err.what());
//   log.exception(std::current_exception(), "command dispatch failed");
//
// Formatting happens only after the level test passes, so a DEBUG call below
// the level costs one comparison.
#pragma once

#include <array>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/value.h"

namespace dorvane {

enum LogLevel : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

inline constexpr std::string_view DEFAULT_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s";

// Identical lines at WARNING and above (the same masked text after the time)
// are written once, then at most once per this many seconds, with the number
// left out in between appended as "({n} similar lines suppressed)".
inline constexpr double REPEATED_LINE_INTERVAL_SEC = 60.0;

// Extra fields whose non-empty text values the filter masks.
inline constexpr std::array<std::string_view, 7> SENSITIVE_FIELDS = {
    "token", "apikey", "secret", "api_key", "password", "passphrase", "authorization"};

// Extra fields a caller may attach to a record; the filter masks the
// sensitive ones before any consumer sees the record.
using LogExtra = std::map<std::string, Value>;

struct LogRecord {
  std::string name;
  int level = INFO;
  double created = 0;  // wall clock, seconds since the epoch
  std::string message;
  std::exception_ptr failure;  // rendered as a trace below the message when set
  LogExtra extra;
};

// Masks sensitive extra fields of a record in place; passes every record.
class RedactingFilter {
 public:
  bool filter(LogRecord& record) const;
};

// Renders DEFAULT_FORMAT (plus the failure's trace) and masks the whole text.
class RedactingFormatter {
 public:
  std::string format(const LogRecord& record) const;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Whether a record of `level` passes the root's level.
  bool is_enabled_for(int level) const;

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    log(DEBUG, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    log(INFO, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) {
    log(WARNING, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    log(ERROR, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... args) {
    log(CRITICAL, f, std::forward<Args>(args)...);
  }
  // An ERROR line followed by the trace of `failure`.
  template <typename... Args>
  void exception(std::exception_ptr failure, fmt::format_string<Args...> f, Args&&... args) {
    if (!is_enabled_for(ERROR)) return;
    vlog(ERROR, fmt::string_view(f), fmt::make_format_args(args...), std::move(failure));
  }

  template <typename... Args>
  void log(int level, fmt::format_string<Args...> f, Args&&... args) {
    if (!is_enabled_for(level)) return;
    vlog(level, fmt::string_view(f), fmt::make_format_args(args...));
  }

  // Hands an already formatted message to the handler (after the level test).
  void emit(int level, std::string message, std::exception_ptr failure = nullptr,
            LogExtra extra = {});

 private:
  // Formats and emits; a formatting failure is reported on standard error
  // and never reaches the caller.
  void vlog(int level, fmt::string_view format, fmt::format_args args,
            std::exception_ptr failure = nullptr);

  std::string name_;
};

// Replaces the root's handler with one writing to `stream` (standard output
// when null) and sets the root level. When the handler writes to standard
// output and that is the journal (JOURNAL_STREAM names its device and inode),
// every line starts with its syslog priority prefix. Returns the root logger. Until the first
// call the root writes INFO and above to standard output. A `repeat_clock`
// (monotonic seconds) switches on the limit on repeated lines, timed by it;
// without one every line is written (the service mode passes monotonic_now).
Logger& configure_logging(int level = INFO, std::ostream* stream = nullptr, Clock repeat_clock = {});
// The same with a level name in any letter case; throws std::invalid_argument
// ("unknown log level: {level}") for a name that is not a level, changing nothing.
Logger& configure_logging(std::string_view level, std::ostream* stream = nullptr, Clock repeat_clock = {});

// The one logger of that name ("" is the root).
Logger& get_logger(std::string_view name);

// The level number of a level name (any letter case); nullopt for a name
// that is not a level.
std::optional<int> coerce_level(std::string_view level);
inline int coerce_level(int level) { return level; }

// The canonical name of a level as shown in a line ("Level 25" for others).
std::string level_name(int level);

// The trace of a failure: one "type: text" line per error, the innermost
// nested cause first and the failure itself last, without a final newline.
std::string render_failure(const std::exception_ptr& failure);

// The syslog priority of a level: 3 (ERROR and above), 4 (WARNING), 6 (INFO), 7 (below).
int syslog_priority(int level);

// `text` with "<{priority}>" at the start of each of its lines.
std::string with_priority_prefix(int level, std::string_view text);

// Whether descriptor `fd` is the stream that JOURNAL_STREAM's "{device}:{inode}" names.
bool is_journal_stream(int fd, const char* journal_stream);

}  // namespace dorvane
