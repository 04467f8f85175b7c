#include "core/logging.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/failure.h"
#include "core/redaction.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace dorvane {

namespace {

// ---- Failure traces --------------------------------------------------------

std::string demangled(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string text = status == 0 && name ? name.get() : mangled;
  // std::throw_with_nested wraps the thrown type; show the type the code threw.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (text.starts_with(wrapper) && text.ends_with('>')) {
    text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  }
  return text;
}

// ---- Handler ---------------------------------------------------------------

std::string asctime_text(double created) {
  // Whole microseconds first, so that a time such as .123 held as
  // .12299999 still shows 123 milliseconds; then truncate.
  const auto micros = static_cast<long long>(std::llround(created * 1e6));
  long long seconds = micros / 1'000'000;
  long long fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&when, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     fraction / 1000);
}

// A failure of logging itself goes to standard error, never to the caller;
// the message is left out since it may hold what masking was to hide.
void report_logging_error(const std::string& logger, std::string_view reason) noexcept {
  try {
    std::cerr << "logging error: a record of logger '" << logger << "' was dropped: " << reason
              << std::endl;
  } catch (...) {
  }
}

// Holds back repeats of a line at WARNING and above: the first is written,
// then at most one per REPEATED_LINE_INTERVAL_SEC, carrying the count of those
// held back since the last one written. Lines are identical when their text
// after the time is (level, logger, masked message and trace).
class RepeatLimiter {
 public:
  // Without a clock nothing is held back.
  explicit RepeatLimiter(Clock clock) : clock_(std::move(clock)) {}

  // The text to write, or nullopt to hold the line back.
  std::optional<std::string> admit(int level, std::string text) {
    if (!clock_ || level < WARNING) return text;
    const std::size_t time_end = after_time(text);
    std::string key = text.substr(time_end);
    const double now = clock_();
    std::lock_guard lock(mutex_);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      if (seen_.size() >= MAX_TRACKED) forget_quiet(now);
      if (seen_.size() < MAX_TRACKED) seen_.emplace(std::move(key), Seen{now, 0});
      return text;
    }
    Seen& seen = it->second;
    if (now - seen.written_at < REPEATED_LINE_INTERVAL_SEC) {
      ++seen.held_back;
      return std::nullopt;
    }
    if (seen.held_back > 0) {
      // On the message line, ahead of any trace.
      const std::size_t line_end = std::min(text.find('\n'), text.size());
      text.insert(line_end, fmt::format(" ({} similar lines suppressed)", seen.held_back));
    }
    seen = Seen{now, 0};
    return text;
  }

 private:
  struct Seen {
    double written_at;
    std::uint64_t held_back;
  };
  // Distinct lines remembered at once; beyond it a new line is written unlimited.
  static constexpr std::size_t MAX_TRACKED = 1024;

  // The time is the text up to the second blank ("2026-03-01 14:03:07,123 ").
  static std::size_t after_time(const std::string& text) {
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    return second == std::string::npos ? 0 : second + 1;
  }

  // Drops lines whose interval is over and that have nothing held back.
  void forget_quiet(double now) {
    std::erase_if(seen_, [now](const auto& entry) {
      return entry.second.held_back == 0 && now - entry.second.written_at >= REPEATED_LINE_INTERVAL_SEC;
    });
  }

  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
};

class StreamHandler {
 public:
  StreamHandler(std::ostream& stream, Clock clock, bool priority_prefix)
      : stream_(stream), repeats_(std::move(clock)), priority_prefix_(priority_prefix) {}

  void handle(LogRecord& record) noexcept {
    try {
      if (!filter_.filter(record)) return;
      std::optional<std::string> text = repeats_.admit(record.level, formatter_.format(record));
      if (text) write_line((priority_prefix_ ? with_priority_prefix(record.level, *text) : *text) + '\n');
    } catch (...) {
      report_logging_error(record.name, failure_text());
    }
  }

 private:
  // The text and its newline as one unit, flushed at once. A failed stream
  // is cleared so that the next record tries again.
  void write_line(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    try {
      stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
      stream_.flush();
    } catch (...) {
      stream_.clear();
      throw;
    }
    if (!stream_) {
      stream_.clear();
      throw std::runtime_error("the stream refused the line");
    }
  }

  std::ostream& stream_;
  RedactingFilter filter_;
  RedactingFormatter formatter_;
  RepeatLimiter repeats_;
  bool priority_prefix_;  // standard output is the journal
  std::mutex write_mutex_;
};

// The process-wide logging state in one object: the loggers by name, the
// handler every line goes through and the root level. It is made on first
// use and never destroyed, so that logging from static destructors stays
// safe. The level is read without the lock on every call, so it is atomic.
class LoggingState {
 public:
  static LoggingState& instance() {
    static LoggingState* const state = new LoggingState;
    return *state;
  }

  // The one logger of that name, made on first use.
  Logger& logger(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(name);
    if (it == loggers_.end()) {
      it = loggers_.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    }
    return *it->second;
  }

  std::shared_ptr<StreamHandler> handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }

  // The earlier handler is dropped, not flushed or closed.
  void configure(std::shared_ptr<StreamHandler> handler, int level) {
    {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
    }
    level_.store(level, std::memory_order_relaxed);
  }

  int level() const { return level_.load(std::memory_order_relaxed); }

 private:
  LoggingState() = default;

  mutable std::mutex mutex_;  // guards loggers_ and handler_
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  // Until configured: INFO and above to standard output, every line written.
  std::shared_ptr<StreamHandler> handler_ = std::make_shared<StreamHandler>(std::cout, Clock{}, false);
  std::atomic<int> level_{INFO};
};

}  // namespace

bool RedactingFilter::filter(LogRecord& record) const {
  for (std::string_view field : SENSITIVE_FIELDS) {
    const auto it = record.extra.find(std::string(field));
    if (it != record.extra.end() && it->second.is_str() && !it->second.as_str().empty()) {
      it->second = Value(REDACTED);
    }
  }
  return true;
}

std::string render_failure(const std::exception_ptr& failure) {
  std::vector<std::string> lines;  // the failure first, then its causes
  for (std::exception_ptr current = failure; current;) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      lines.push_back(demangled(typeid(e).name()) + ": " + e.what());
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      current = nested ? nested->nested_ptr() : nullptr;
    } catch (...) {
      lines.emplace_back("unknown exception");
      current = nullptr;
    }
  }
  std::string trace;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!trace.empty()) trace += '\n';
    trace += *line;
  }
  return trace;
}

std::string RedactingFormatter::format(const LogRecord& record) const {
  // DEFAULT_FORMAT: "%(asctime)s %(levelname)s %(name)s: %(message)s".
  std::string text = fmt::format("{} {} {}: {}", asctime_text(record.created),
                                 level_name(record.level), record.name, record.message);
  if (record.failure) {
    if (!text.ends_with('\n')) text += '\n';
    text += render_failure(record.failure);
  }
  return redact_text(text);
}

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", level);
  }
}

std::optional<int> coerce_level(std::string_view level) {
  static const std::map<std::string, int, std::less<>> levels = {
      {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR}, {"WARNING", WARNING},
      {"WARN", WARNING},      {"INFO", INFO},      {"DEBUG", DEBUG}, {"NOTSET", NOTSET},
  };
  std::string upper(level);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const auto it = levels.find(upper);
  if (it == levels.end()) return std::nullopt;
  return it->second;
}

bool Logger::is_enabled_for(int level) const { return level >= LoggingState::instance().level(); }

void Logger::emit(int level, std::string message, std::exception_ptr failure, LogExtra extra) {
  LogRecord record{name_, level, wall_now(), std::move(message), std::move(failure),
                   std::move(extra)};
  LoggingState::instance().handler()->handle(record);
}

void Logger::vlog(int level, fmt::string_view format, fmt::format_args args,
                  std::exception_ptr failure) {
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (...) {
    report_logging_error(name_, failure_text());
    return;
  }
  emit(level, std::move(message), std::move(failure));
}

Logger& get_logger(std::string_view name) { return LoggingState::instance().logger(name); }

Logger& configure_logging(int level, std::ostream* stream, Clock repeat_clock) {
  const bool journal = stream == nullptr && is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  LoggingState::instance().configure(
      std::make_shared<StreamHandler>(stream ? *stream : std::cout, std::move(repeat_clock), journal), level);
  return get_logger("");
}

Logger& configure_logging(std::string_view level, std::ostream* stream, Clock repeat_clock) {
  const std::optional<int> number = coerce_level(level);
  if (!number) throw std::invalid_argument("unknown log level: " + std::string(level));
  return configure_logging(*number, stream, std::move(repeat_clock));
}

int syslog_priority(int level) {
  if (level >= ERROR) return 3;
  if (level >= WARNING) return 4;
  if (level >= INFO) return 6;
  return 7;
}

std::string with_priority_prefix(int level, std::string_view text) {
  const std::string prefix = fmt::format("<{}>", syslog_priority(level));
  std::string out = prefix;
  out.reserve(text.size() + prefix.size());
  for (char c : text) {
    out += c;
    // journald splits a stream at line breaks: every line of a trace carries the priority too.
    if (c == '\n') out += prefix;
  }
  return out;
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char tail = 0;
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace dorvane
