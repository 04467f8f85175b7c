#include "commands/runner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/literal.h"
#include "net/protocol.h"

namespace dorvane {

namespace {

// co_spawn runs a new task inline up to its first suspension when it is
// called on the loop's own thread; a task that must not get ahead of its
// creator first gives the loop one turn.
Task<void> next_turn() { co_await asio::post(asio::use_awaitable); }

}  // namespace

CommandRunner::CommandRunner(asio::any_io_executor loop, Options options)
    : loop_(std::move(loop)),
      agent_id_(std::move(options.agent_id)),
      argv_map_(std::move(options.argv_map)),
      send_(std::move(options.send)),
      enabled_(options.enabled),
      reboot_settle_(options.reboot_settle),
      logger_(options.logger ? *options.logger : get_logger("dorvane_agent.commands")),
      sleep_(std::move(options.sleep)),
      clock_(options.clock ? std::move(options.clock) : Clock(monotonic_now)),
      journal_(std::move(options.journal)) {
  executor_ = options.executor ? std::move(options.executor)
                               : std::make_shared<CommandExecutor>(argv_map_, std::move(options.timeouts),
                                                                   ExecutorOptions{.logger = &logger_});
}

bool CommandRunner::answerable(const std::string& command_id) const {
  try {
    serialize(build_command_ack(command_id, agent_id_));
    return true;
  } catch (const ProtocolError&) {
    return false;
  }
}

bool CommandRunner::busy() const { return (slot_ && !slot_->done()) || executor_->helper_running(); }

void CommandRunner::handle(Value frame) {
  // Each pending dispatch holds its frame while it waits to send its answer.
  if (pending_frames_ >= MAX_PENDING_COMMAND_FRAMES) {
    note_dropped();
    return;
  }
  ++pending_frames_;
  // Dispatch tasks begin in the order their frames arrived.
  asio::co_spawn(loop_, dispatch_frame(std::move(frame)), [this](const std::exception_ptr&) { --pending_frames_; });
}

void CommandRunner::note_dropped() {
  ++dropped_frames_;
  if (reporting_dropped_) return;
  reporting_dropped_ = true;
  asio::co_spawn(loop_, report_dropped(), asio::detached);
}

Task<void> CommandRunner::report_dropped() {
  while (dropped_frames_ > 0) {
    logger_.warning("{} command frame(s) dropped unanswered: {} frames are already waiting to be answered",
                    std::exchange(dropped_frames_, 0), MAX_PENDING_COMMAND_FRAMES);
    co_await sleep_(DROPPED_FRAMES_REPORT_SEC);
  }
  reporting_dropped_ = false;
}

Task<void> CommandRunner::dispatch_frame(Value frame) {
  co_await next_turn();  // the receive loop goes on at once
  const Value* id_value = frame.find("command_id");
  if (id_value == nullptr || !id_value->is_str() || id_value->as_str().empty()) {
    logger_.warning("command frame without usable command_id: {}", literal_excerpt(frame));
    co_return;  // a command without an id cannot be answered
  }
  const std::string command_id = id_value->as_str();
  if (!answerable(command_id)) {
    // Every answer quotes the id; a command that could never be reported
    // (an upgrade that ran unseen) is not started at all.
    logger_.warning("command frame without usable command_id: {}", literal_excerpt(frame));
    co_return;
  }
  const Value* name_value = frame.find("name");
  const std::string name = name_value != nullptr && name_value->is_str() ? name_value->as_str() : "";
  const double received_at = clock_();
  logger_.info("remote command {} received (id {})", literal_str(name), literal_str(command_id));

  bool started = false;
  // A named closure: it must outlive the coroutine it starts.
  const auto dispatch = [&]() -> Task<void> {
    if (!enabled_ || !argv_map_.contains(name)) {
      const std::string output = enabled_ ? "unknown command " + literal_str(name) : "";
      log_ended(command_id, name, RESULT_UNSUPPORTED, std::nullopt, received_at);
      co_await send_(build_command_result(command_id, agent_id_, RESULT_UNSUPPORTED, std::nullopt, output));
      co_return;
    }
    if (journal_ && journal_->contains(command_id)) {
      log_ended(command_id, name, RESULT_ERROR, std::nullopt, received_at);
      co_await send_(build_command_result(command_id, agent_id_, RESULT_ERROR, std::nullopt,
                                          "command id " + literal_str(command_id) + " was already run"));
      co_return;
    }
    if (busy()) {
      log_ended(command_id, name, RESULT_ERROR, std::nullopt, received_at);
      co_await send_(build_command_result(command_id, agent_id_, RESULT_ERROR, std::nullopt,
                                          "another command is running"));
      co_return;
    }
    // The id is on disk before anything runs (a failure here refuses the
    // command), and there is no suspension between the busy test and taking
    // the slot: two frames can never both start a command.
    if (journal_) journal_->remember(command_id);
    slot_.emplace(loop_, execute(command_id, name));
    started = true;
    co_await send_(build_command_ack(command_id, agent_id_));
  };
  const std::exception_ptr failure = co_await settle(dispatch());
  if (!failure) co_return;
  logger_.exception(failure, "command dispatch failed");
  // Once the command runs, its own task settles it: an error result here
  // would give the backend a second, contradicting terminal result.
  if (!started) {
    log_ended(command_id, name, RESULT_ERROR, std::nullopt, received_at);
    co_await send_error(command_id);
  }
}

Task<void> CommandRunner::execute(std::string command_id, std::string name) {
  const double started_at = clock_();
  co_await next_turn();  // the dispatch hands the ack to the connection first
  Task<void> command = name == "reboot" ? reboot_host(command_id) : run_command(command_id, name);
  const std::exception_ptr failure = co_await settle(std::move(command));
  if (!failure) co_return;
  logger_.exception(failure, "command execution failed");
  log_ended(command_id, name, RESULT_ERROR, std::nullopt, started_at);
  co_await send_error(command_id);
}

void CommandRunner::log_ended(const std::string& command_id, const std::string& name, std::string_view result,
                              std::optional<std::int64_t> exit_code, double since) {
  ++ended_[{argv_map_.contains(name) ? name : std::string("unknown"), std::string(result)}];
  logger_.info("remote command {} (id {}) ended: {}, exit code {}, after {:.1f}s", literal_str(name),
               literal_str(command_id), result, exit_code ? std::to_string(*exit_code) : std::string("none"),
               std::max(0.0, clock_() - since));
}

Task<void> CommandRunner::run_command(std::string command_id, std::string name) {
  const double started_at = clock_();
  const CommandResult result = co_await executor_->run(name);
  const std::optional<std::int64_t> exit_code =
      result.exit_code ? std::optional<std::int64_t>(*result.exit_code) : std::nullopt;
  log_ended(command_id, name, result.status, exit_code, started_at);
  co_await send_(build_command_result(command_id, agent_id_, result.status, exit_code, result.output,
                                      result.started_at, result.finished_at, result.check));
}

Task<void> CommandRunner::reboot_host(std::string command_id) {
  // The host goes down with the helper, so the result is reported first; a
  // failed send means no reboot at all.
  co_await send_(build_command_result(command_id, agent_id_, RESULT_REBOOTING));
  log_ended(command_id, "reboot", RESULT_REBOOTING, std::nullopt, clock_());
  if (reboot_settle_ > 0) co_await sleep_(reboot_settle_);
  co_await executor_->run("reboot");  // its outcome is neither sent nor logged
}

Task<void> CommandRunner::send_error(std::string command_id) {
  // A failure here has nobody left to tell; only a cancellation travels on.
  co_await settle(send_(build_command_result(command_id, agent_id_, RESULT_ERROR, std::nullopt,
                                             "internal agent error")));
}

}  // namespace dorvane
