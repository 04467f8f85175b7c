// What the receive loop sees of the update commands: every `command` frame is
// answered without holding up the loop, at most one command runs at a time,
// an accepted command is acknowledged and later settled by exactly one
// `command_result`, and a reboot is reported as "rebooting" before it starts.
// Running commands are tied to no session: a network failure never
// interrupts an upgrade halfway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_journal.h"
#include "commands/executor.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/value.h"

namespace dorvane {

// Hands one frame to the live connection of the current session; fails when
// there is none or it is lost.
using SendFrame = std::function<Task<void>(Value)>;

// The most command frames waiting to be answered at once; a backend that
// floods the agent with more has the rest dropped and counted.
inline constexpr std::size_t MAX_PENDING_COMMAND_FRAMES = 32;
// At most one WARNING about dropped command frames per this many seconds.
inline constexpr double DROPPED_FRAMES_REPORT_SEC = 60.0;

class CommandRunner {
 public:
  struct Options {
    std::string agent_id;
    ArgvMap argv_map;  // its keys are the command names accepted
    Timeouts timeouts;  // of the executor built from argv_map
    SendFrame send;
    bool enabled = true;
    std::shared_ptr<CommandExecutor> executor;  // default: one built from argv_map and timeouts
    double reboot_settle = REBOOT_SETTLE_SEC;
    Logger* logger = nullptr;  // default: dorvane_agent.commands
    Sleep sleep = loop_sleep;  // the pause before a reboot, the pace of the dropped-frames report
    Clock clock = monotonic_now;  // times each command for its log line
    // The ids of commands already started; none: ids are not remembered.
    std::shared_ptr<CommandJournal> journal;
  };

  // Dispatch and execution tasks are started on `loop`, so `handle` never
  // meets a missing event loop.
  CommandRunner(asio::any_io_executor loop, Options options);

  // True while the slot holds an execution task that has not finished, or a
  // helper that outlived its command still runs.
  bool busy() const;

  // How many commands ended with each result, by (command name, result),
  // since the runner was built; a name the runner does not accept counts as
  // "unknown", so the backend cannot grow the table without bound.
  using EndedCounts = std::map<std::pair<std::string, std::string>, std::uint64_t>;
  const EndedCounts& ended_counts() const { return ended_; }

  // Starts dispatch_frame(frame) as a task of its own and returns at once; with
  // MAX_PENDING_COMMAND_FRAMES dispatches pending, drops the frame instead.
  void handle(Value frame);

  // One task per frame: refuses, or takes the slot and acknowledges.
  Task<void> dispatch_frame(Value frame);
  // The slot's task: runs the command and sends its one terminal result.
  Task<void> execute(std::string command_id, std::string name);
  // The best-effort "internal agent error" result; its failure is ignored.
  Task<void> send_error(std::string command_id);

 private:
  // Whether the answers to a command with this id can be written at all.
  bool answerable(const std::string& command_id) const;
  Task<void> run_command(std::string command_id, std::string name);
  Task<void> reboot_host(std::string command_id);
  // The log line of a command that has ended (refused, settled or failed).
  void log_ended(const std::string& command_id, const std::string& name, std::string_view result,
                 std::optional<std::int64_t> exit_code, double since);
  // Counts a dropped frame; the first drop is reported at once, the rest of
  // each period at its end.
  void note_dropped();
  Task<void> report_dropped();

  asio::any_io_executor loop_;
  std::string agent_id_;
  ArgvMap argv_map_;
  SendFrame send_;
  bool enabled_;
  std::shared_ptr<CommandExecutor> executor_;
  double reboot_settle_;
  Logger& logger_;
  Sleep sleep_;
  Clock clock_;
  std::shared_ptr<CommandJournal> journal_;
  std::optional<ChildTask> slot_;
  std::size_t pending_frames_ = 0;
  std::size_t dropped_frames_ = 0;  // not yet reported
  bool reporting_dropped_ = false;
  EndedCounts ended_;
};

}  // namespace dorvane
