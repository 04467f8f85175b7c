// Runs one of the four allowlisted update commands through the update helper
// (always as `/usr/bin/sudo -n <helper> <subcommand>`, never through a shell)
// and turns every outcome into a result record: success, error, timeout or
// unsupported. Nothing received from the backend becomes part of a command
// line: the name only selects a row of a fixed table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/logging.h"
#include "net/protocol.h"

namespace dorvane {

class ChildProcess;

// The most output, in bytes of UTF-8, that a result carries.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 65536;
// The most package names in each list of the check payload.
inline constexpr std::size_t MAX_UPGRADABLE_NAMES = 200;
// Seconds between announcing a reboot and starting it.
inline constexpr double REBOOT_SETTLE_SEC = 1.0;
// How long a helper past its time limit is given to stop after SIGTERM.
// sudo relays SIGTERM to the helper but cannot relay SIGKILL (the root
// helper would run on, re-parented), so the helper is never killed: one that
// does not stop within this grace keeps the executor busy until it ends.
inline constexpr double STOP_GRACE_SEC = 30.0;
inline constexpr std::array<std::string_view, 4> COMMAND_NAMES = {"apt_check", "apt_update", "apt_upgrade",
                                                                  "reboot"};
inline constexpr std::string_view SUDO_PATH = "/usr/bin/sudo";
inline constexpr std::string_view DEFAULT_RUN_DIR = "/var/run";

// Command name to argument vector. Ordered by name, which for the four
// allowlisted names is the order of COMMAND_NAMES.
using ArgvMap = std::map<std::string, std::vector<std::string>>;
// Command name to time limit in seconds; a name without an entry has none.
using Timeouts = std::map<std::string, double>;

// The argument table for `helper_path`: sudo -n, the helper and its subcommand.
ArgvMap helper_argv(const std::string& helper_path);

struct CommandResult {
  std::string status;                // one of the RESULT_* statuses
  std::optional<int> exit_code;      // none when no child ran to an exit
  std::string output;
  std::optional<std::string> started_at;
  std::string finished_at;
  std::optional<CheckPayload> check;  // a successful apt_check only
};

struct ExecutorOptions {
  std::size_t tail_cap = MAX_OUTPUT_BYTES;
  std::string run_dir = std::string(DEFAULT_RUN_DIR);
  double stop_grace = STOP_GRACE_SEC;
  Logger* logger = nullptr;  // default: dorvane_agent.commands
};

// The last bytes of a child's output, kept while it runs: as much of the end
// as cutting the whole output to `cap` bytes of decoded text can need.
class OutputTail {
 public:
  explicit OutputTail(std::size_t cap) : cap_(cap) {}
  void append(std::string_view bytes);
  // The output decoded (malformed sequences as U+FFFD) and cut with output_tail.
  std::string text() const;

 private:
  std::size_t cap_;
  std::string kept_;
};

class CommandExecutor {
 public:
  CommandExecutor(ArgvMap argv_map, Timeouts timeouts, ExecutorOptions options = {});
  virtual ~CommandExecutor() = default;

  // Runs the command to its end on the event loop. Every outcome of the
  // failure table is a returned record; only a failure no row covers (the
  // reboot flag file cannot be examined, say) escapes as an exception.
  virtual Task<CommandResult> run(std::string name);

  // True while a helper that did not stop after its time limit and the stop
  // grace still runs: no other command may start until it has ended.
  virtual bool helper_running() const;

  // The upgradable packages and the reboot state, from output already cut.
  CheckPayload check_payload(std::string_view output) const;

  // A record with `finished_at` stamped now.
  static CommandResult make_result(std::string_view status, std::string output, std::optional<int> exit_code = std::nullopt,
                               std::optional<std::string> started_at = std::nullopt);

 private:
  // Reads the output to its end and reaps the child within `limit` seconds;
  // past it, sends SIGTERM and returns nullopt.
  static Task<std::optional<int>> collect_within(ChildProcess* child, OutputTail* tail, double limit);
  // Waits up to the stop grace for a child that was sent SIGTERM to exit,
  // discarding its output, and reaps it. Nullopt while it still runs.
  Task<std::optional<int>> await_stop(ChildProcess* child) const;
  // Keeps watching a helper that outlived the stop grace until it ends.
  Task<void> outlive(ChildProcess child, std::string name, double since);

  ArgvMap argv_map_;
  Timeouts timeouts_;
  ExecutorOptions options_;
  Logger& logger_;
  std::optional<ChildTask> still_running_;
};

// The last `cap` bytes of a UTF-8 text, without a character that the cut split.
std::string output_tail(std::string_view output, std::size_t cap = MAX_OUTPUT_BYTES);

// The package names of the "Inst " lines of an apt-get simulation, at most `cap`.
std::vector<std::string> parse_upgrade_sim(std::string_view output, std::size_t cap = MAX_UPGRADABLE_NAMES);

// Whether the host asks for a reboot, and the packages that asked for it.
std::pair<bool, std::vector<std::string>> read_reboot_state(const std::string& run_dir = std::string(DEFAULT_RUN_DIR));

}  // namespace dorvane
