#include "commands/executor.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/literal.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "platform/process.h"
#include "platform/procfs.h"

namespace dorvane {

namespace {

// A window that starts inside a character decodes its first few bytes
// differently from the whole stream; three bytes on, both agree again, and
// since a decoded byte never takes less room than a raw one, the last `cap`
// bytes of the text come from that common part.
constexpr std::size_t DECODE_CONTEXT_BYTES = 3;

std::size_t utf8_char_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return lead < 0xF8 ? 4 : 1;
}

// Splits valid UTF-8 text into characters and tells white space apart the way
// the rest of the agent does.
bool is_space_at(std::string_view text, std::size_t i, std::size_t length) {
  return trim_space(text.substr(i, length)).empty();
}

// The words of a text separated by runs of white space, at most `limit`.
std::vector<std::string> split_words(std::string_view text, std::size_t limit) {
  std::vector<std::string> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0; i <= text.size() && words.size() < limit;) {
    const std::size_t length =
        i < text.size() ? std::min(utf8_char_length(static_cast<unsigned char>(text[i])), text.size() - i) : 1;
    const bool boundary = i == text.size() || is_space_at(text, i, length);
    if (boundary && word_start != std::string_view::npos) {
      words.emplace_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!boundary && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += length;
  }
  return words;
}

// The length of the line break at `i` (LF, CR, CR LF, VT, FF, FS, GS, RS,
// NEL, LS, PS), 0 when there is none.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case '\n':
    case '\v':
    case '\f':
    case '\x1c':
    case '\x1d':
    case '\x1e':
      return 1;
    case '\r':
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    default:
      break;
  }
  const std::string_view rest = text.substr(i);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// Whether `path` names a regular file (through symbolic links). A path that
// does not resolve is not one; any other failure to look is an error.
bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return S_ISREG(status.st_mode);
  const int error_number = errno;
  if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP || error_number == EBADF) {
    return false;
  }
  throw std::system_error(error_number, std::generic_category(), path.string());
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

CommandResult start_failure(const std::vector<std::string>& argv, const SpawnError& failure) {
  const int error_number = failure.code().value();
  if (error_number == ENOENT || error_number == EACCES || error_number == EPERM) {
    return CommandExecutor::make_result(RESULT_UNSUPPORTED, "update helper not available (tried " + join(argv) + ")");
  }
  std::string text = fmt::format("[Errno {}] {}", error_number, std::strerror(error_number));
  if (!failure.program().empty()) text += ": " + literal_str(failure.program());
  return CommandExecutor::make_result(RESULT_ERROR, "cannot execute helper: " + text);
}

// Reads the output to its end into `tail`, then reaps the child.
Task<int> collect_output(ChildProcess* child, OutputTail* tail) {
  co_await child->read_output([tail](std::string_view bytes) { tail->append(bytes); });
  co_return co_await child->wait_exit();
}

// Reads and discards the output until cancelled; a child that stops writing
// or closes its output is still awaited.
Task<void> discard_output(ChildProcess* child) {
  co_await settle(child->read_output([](std::string_view) {}));
  co_await loop_sleep(std::numeric_limits<double>::infinity());
}

// Reaps the child, reading its output meanwhile so that it never blocks on a
// full pipe (apt-get ignores SIGPIPE, and a closed pipe could fail dpkg half-way).
Task<int> exit_discarding_output(ChildProcess* child) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, discard_error, exit_error, exit_code] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, discard_output(child), asio::deferred),
          asio::co_spawn(executor, child->wait_exit(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (exit_error) std::rethrow_exception(exit_error);
  if (order[0] == 0 && discard_error) std::rethrow_exception(discard_error);
  co_return exit_code;
}

}  // namespace

ArgvMap helper_argv(const std::string& helper_path) {
  static constexpr std::array<std::string_view, 4> SUBCOMMANDS = {"check", "update", "upgrade", "reboot"};
  ArgvMap table;
  for (std::size_t i = 0; i < COMMAND_NAMES.size(); ++i) {
    table.emplace(COMMAND_NAMES[i], std::vector<std::string>{std::string(SUDO_PATH), "-n", helper_path,
                                                             std::string(SUBCOMMANDS[i])});
  }
  return table;
}

std::string output_tail(std::string_view output, std::size_t cap) {
  if (output.size() <= cap) return std::string(output);
  std::size_t start = output.size() - cap;
  while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80) ++start;
  return std::string(output.substr(start));
}

void OutputTail::append(std::string_view bytes) {
  kept_.append(bytes);
  // Trimmed in batches, so that appending stays linear in the output.
  const std::size_t window = cap_ + DECODE_CONTEXT_BYTES;
  if (kept_.size() > 2 * window) kept_.erase(0, kept_.size() - window);
}

std::string OutputTail::text() const {
  const std::size_t window = cap_ + DECODE_CONTEXT_BYTES;
  const std::string_view kept = kept_.size() > window ? std::string_view(kept_).substr(kept_.size() - window) : kept_;
  return output_tail(to_valid_utf8(kept), cap_);
}

std::vector<std::string> parse_upgrade_sim(std::string_view output, std::size_t cap) {
  std::vector<std::string> names;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i <= output.size() && names.size() < cap;) {
    const std::size_t break_length = i < output.size() ? line_break_at(output, i) : 1;
    if (break_length == 0) {
      ++i;
      continue;
    }
    const std::string_view line = trim_space(output.substr(line_start, i - line_start));
    // Trimmed, a line "Inst " always has a word after the blank.
    if (line.starts_with("Inst ")) names.push_back(split_words(line.substr(5), 1).front());
    i += break_length;
    line_start = i;
  }
  return names;
}

std::pair<bool, std::vector<std::string>> read_reboot_state(const std::string& run_dir) {
  const std::filesystem::path dir(run_dir);
  if (!is_regular_file_at(dir / "reboot-required")) return {false, {}};
  const std::filesystem::path packages = dir / "reboot-required.pkgs";
  if (!is_regular_file_at(packages)) return {true, {}};
  std::string contents;
  try {
    contents = read_text_file(packages.string());  // close-on-exec
  } catch (const std::system_error&) {
    return {true, {}};
  }
  return {true, split_words(to_valid_utf8(contents), MAX_UPGRADABLE_NAMES)};
}

CommandExecutor::CommandExecutor(ArgvMap argv_map, Timeouts timeouts, ExecutorOptions options)
    : argv_map_(std::move(argv_map)),
      timeouts_(std::move(timeouts)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : get_logger("dorvane_agent.commands")) {}

CommandResult CommandExecutor::make_result(std::string_view status, std::string output, std::optional<int> exit_code,
                                       std::optional<std::string> started_at) {
  return CommandResult{std::string(status), exit_code, std::move(output), std::move(started_at),
                       iso_utc(wall_now()), std::nullopt};
}

CheckPayload CommandExecutor::check_payload(std::string_view output) const {
  auto [reboot_required, reboot_pkgs] = read_reboot_state(options_.run_dir);
  return CheckPayload{parse_upgrade_sim(output), reboot_required, std::move(reboot_pkgs)};
}

// GCC 12 pairs Asio's frame deallocation with the aligned_alloc inside its
// frame allocator and calls them mismatched once both are inlined into this
// coroutine's ramp; they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<CommandResult> CommandExecutor::run(std::string name) {
  const auto entry = argv_map_.find(name);
  if (entry == argv_map_.end()) co_return make_result(RESULT_UNSUPPORTED, "unknown command " + literal_str(name));
  const std::vector<std::string> argv = entry->second;

  const std::string started_at = iso_utc(wall_now());
  std::optional<ChildProcess> child;
  std::optional<CommandResult> not_started;
  try {
    child.emplace(ChildProcess::spawn(co_await asio::this_coro::executor, argv));
  } catch (const SpawnError& failure) {
    not_started = start_failure(argv, failure);
  }
  if (not_started) co_return std::move(*not_started);

  OutputTail tail(options_.tail_cap);
  const auto limit = timeouts_.find(name);
  std::optional<int> exit_code;
  if (limit == timeouts_.end()) {
    exit_code = co_await collect_output(&*child, &tail);
  } else {
    exit_code = co_await collect_within(&*child, &tail, limit->second);
  }
  if (!exit_code) {
    const double stopping_since = monotonic_now();
    if (const std::optional<int> stopped = co_await await_stop(&*child)) {
      co_return make_result(RESULT_TIMEOUT,
                        fmt::format("timed out after {}s and was killed", number_text(limit->second)), stopped,
                        started_at);
    }
    const std::string grace = fmt::format("{:g}s", options_.stop_grace);
    logger_.warning("update helper for {} (pid {}) did not stop within {} of SIGTERM and is still running; "
                    "no other command starts until it has ended",
                    literal_str(name), child->pid(), grace);
    still_running_.emplace(co_await asio::this_coro::executor, outlive(std::move(*child), name, stopping_since));
    co_return make_result(RESULT_ERROR,
                      fmt::format("timed out after {}s; the helper did not stop within {} and is still running",
                                  number_text(limit->second), grace),
                      std::nullopt, started_at);
  }
  CommandResult result =
      make_result(*exit_code == 0 ? RESULT_SUCCESS : RESULT_ERROR, tail.text(), exit_code, started_at);
  if (*exit_code == 0 && name == "apt_check") result.check = check_payload(result.output);
  co_return result;
}
#pragma GCC diagnostic pop

bool CommandExecutor::helper_running() const { return still_running_ && !still_running_->done(); }

Task<std::optional<int>> CommandExecutor::collect_within(ChildProcess* child, OutputTail* tail, double limit) {
  // One deadline for reading the output and reaping the child together.
  const auto executor = co_await asio::this_coro::executor;
  auto [order, collect_error, exit_code, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, collect_output(child, tail), asio::deferred),
          asio::co_spawn(executor, loop_sleep(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Finished, even when the deadline passed in the same instant.
  if (!collect_error) co_return exit_code;
  if (order[0] == 0) std::rethrow_exception(collect_error);
  if (sleep_error) std::rethrow_exception(sleep_error);  // this task itself was cancelled
  // sudo relays SIGTERM to the helper; SIGKILL would end sudo alone.
  try {
    child->send_signal(SIGTERM);
  } catch (const std::system_error&) {
    // It has exited already: the wait below reaps it.
  }
  co_return std::nullopt;
}

Task<std::optional<int>> CommandExecutor::await_stop(ChildProcess* child) const {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, exit_error, exit_code, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, exit_discarding_output(child), asio::deferred),
          asio::co_spawn(executor, loop_sleep(options_.stop_grace), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!exit_error) {
    // A descendant that keeps the pipe open does not hold the command.
    child->close_output();
    co_return exit_code;
  }
  if (order[0] == 0) std::rethrow_exception(exit_error);
  if (sleep_error) std::rethrow_exception(sleep_error);
  co_return std::nullopt;
}

Task<void> CommandExecutor::outlive(ChildProcess child, std::string name, double since) {
  const int exit_code = co_await exit_discarding_output(&child);
  child.close_output();
  logger_.info("update helper for {} (pid {}) has ended with exit code {}, {:.1f}s after SIGTERM; commands are "
               "accepted again",
               literal_str(name), child.pid(), exit_code, std::max(0.0, monotonic_now() - since));
}

}  // namespace dorvane
