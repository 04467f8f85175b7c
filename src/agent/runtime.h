// The service: one Agent that owns every long-lived component and wires
// collection to delivery, and `serve`, which runs it until SIGINT or SIGTERM.
//
// Every collected sample goes into the buffer first; the drain task of each
// authenticated session pages through the buffer oldest first, sends each
// page as one `metrics` frame and deletes the rows once the send returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "agent/buffer.h"
#include "agent/health.h"
#include "agent/scheduler.h"
#include "agent/state.h"
#include "commands/runner.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/logging.h"
#include "net/connection.h"
#include "net/connection_report.h"
#include "net/ws_client.h"

namespace dorvane {

class Agent {
 public:
  struct Options {
    Connect connect;                          // default: the Beast WebSocket layer
    Sleep sleep = loop_sleep;
    std::unique_ptr<Scheduler> scheduler;     // used instead of the one the agent would build
    // Used instead of opening buffer.path; its own options time its failures.
    std::unique_ptr<MetricBuffer> buffer;
    Logger* logger = nullptr;                 // default: dorvane_agent.runtime
    std::string hostname;                     // default: the host's node name
    std::shared_ptr<CommandRunner> command_runner;  // used instead of the one the agent would build
    double buffer_failure_limit_sec = BUFFER_FAILURE_LIMIT_SEC;
    // Handed to the session client (WsClient::Options); shorter only in tests.
    double long_session_sec = LONG_SESSION_SEC;
    Clock clock = monotonic_now;              // times runs of buffer failures (of the buffer it opens)
    Clock wall_clock = wall_now;              // the times the state shows
    // Where the state is kept; default: beside buffer.path when the agent
    // opens its own buffer, none otherwise.
    std::optional<std::filesystem::path> state_path;
    double state_interval_sec = STATE_INTERVAL_SEC;
    // Told each state update, from the event loop (the service manager's
    // status and watchdog).
    std::function<void(const AgentState&)> on_state;
  };

  // `loop` is the event loop the agent will run on (the command runner starts
  // its tasks there).
  Agent(asio::any_io_executor loop, Config config) : Agent(std::move(loop), std::move(config), Options{}) {}
  Agent(asio::any_io_executor loop, Config config, Options options);

  // Runs the scheduler's, the client's and the monitor's loops concurrently.
  Task<void> run();
  // Sets the stop flags of the agent and its components; cancels nothing.
  void stop();
  // Logs the stop line (uptime, samples sent, rows left queued) once its
  // loops have ended.
  void report_stopped();

  const std::vector<std::string>& capabilities() const { return capabilities_; }
  std::int64_t seq() const { return seq_; }
  MetricBuffer& buffer() { return *buffer_; }
  WsClient& client() { return *client_; }
  HealthMonitor& monitor() { return *monitor_; }
  CommandRunner& command_runner() { return *command_runner_; }
  Scheduler& scheduler() { return *scheduler_; }
  const Config& config() const { return config_; }
  Logger& logger() const { return logger_; }
  // The agent's state as of now.
  AgentState state();
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }

  // The three operations the agent hands to its components (public for tests).
  Task<void> _on_samples(std::vector<Sample> samples);
  Task<void> _drain_loop(ConnectionPtr connection);
  void _handle_frame(const Value& frame);

 private:
  using Row = MetricBuffer::Row;

  // Queues the payloads of one turn's ticks in one transaction, with the
  // back-off of failed inserts.
  void _write_samples(std::span<const std::string> payloads);
  Task<void> _send_batch(Connection& connection, std::vector<Row> rows, bool buffered);
  Task<void> _delete_sent(std::vector<std::int64_t> ids);
  Task<void> _watch_buffer();
  // Waits for rows to be added to the buffer, then a short pause to gather
  // more; a sync point that falls due meanwhile is made without a read.
  Task<void> _wait_for_rows();
  // Writes the state file and tells the observer, every state interval.
  Task<void> _state_loop();
  void _publish_state();
  void _on_session_event(SessionEvent event, const std::exception_ptr& failure);
  // The buffer's row count, nullopt when it cannot be counted.
  std::optional<std::int64_t> _rows_queued();
  void _note_command(const Value& frame, bool outgoing);

  Config config_;
  Sleep sleep_;
  Logger& logger_;
  Clock clock_;
  Event buffer_fatal_;
  Event rows_added_;  // set by every insert, lowered by the drain before it reads
  std::exception_ptr buffer_fatal_error_;
  std::unique_ptr<MetricBuffer> buffer_;
  std::unique_ptr<HealthMonitor> monitor_;
  // Samples of the current turn of the loop, and whether their write is queued.
  std::vector<std::string> pending_payloads_;
  bool write_queued_ = false;
  std::int64_t seq_ = 0;
  bool caught_up_ = false;
  bool stop_ = false;
  std::vector<std::string> capabilities_;
  std::unique_ptr<ConnectionReport> connection_report_;
  std::unique_ptr<WsClient> client_;
  std::shared_ptr<CommandRunner> command_runner_;
  std::unique_ptr<Scheduler> scheduler_;

  Clock wall_clock_;
  std::optional<std::filesystem::path> state_path_;
  double state_interval_sec_;
  std::function<void(const AgentState&)> on_state_;
  bool state_write_failing_ = false;
  bool publishing_ = false;  // the state loop runs
  AgentState state_;  // the parts kept as they change; counts are read when published
  std::optional<double> started_at_;  // clock time the run began
};

// The capability names of a configuration: the enabled collectors in their
// fixed order, then "updates" when the remote commands are enabled.
std::vector<std::string> agent_capabilities(const Config& config);

// Runs the agent until SIGINT or SIGTERM (or until it fails), then stops it in
// order. Rethrows a failure of the agent's loops after the orderly stop.
Task<void> serve(Agent& agent);
// The same, with signals already being watched (installed before the agent
// was built, so an early signal is not lost).
Task<void> serve(Agent& agent, asio::signal_set& signals);

}  // namespace dorvane
