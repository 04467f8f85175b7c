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
#include "agent/remote_writer.h"
#include "agent/scheduler.h"
#include "agent/state.h"
#include "commands/runner.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/logging.h"
#include "export/metrics_exporter.h"
#include "net/connection.h"
#include "net/connection_report.h"
#include "net/ws_client.h"

namespace dorvane {

class Agent {
 public:
  // Buffer, connect, random and uptime are required.
  struct Options {
    // Who the agent is to the backend, and where it delivers.
    std::string agent_id;
    std::string api_key;  // a secret: never logged
    std::string websocket_url;
    std::string hostname;                   // the host's node name, as the auth frame carries it
    std::vector<std::string> capabilities;  // announced to the backend at each login
    // The collectors to tick with their intervals, in the order they start;
    // the agent times every tick.
    std::vector<Scheduler::Job> collectors;
    std::unique_ptr<MetricBuffer> buffer;  // where every sample waits to be sent
    // The update commands; the agent adds how the answers are sent, its
    // logger and its sleep.
    CommandRunner::Options commands;
    std::shared_ptr<CommandRunner> command_runner;  // used instead of one built from `commands`
    Connect connect;
    std::function<double()> random;  // uniform in [0, 1): the jitter of reconnects
    std::function<double()> uptime;  // the host's uptime (heartbeats, the health line)
    Sleep sleep = loop_sleep;
    Logger* logger = nullptr;  // default: dorvane_agent.runtime
    // Handed to the session client (WsClient::Options); shorter only in tests.
    double long_session_sec = LONG_SESSION_SEC;
    Clock clock = monotonic_now;              // times the sessions and the agent's uptime
    Clock wall_clock = wall_now;              // the times the state shows
    std::optional<std::filesystem::path> state_path;  // where the state is kept; none: it is not
    double state_interval_sec = STATE_INTERVAL_SEC;
    // Told each state update, from the event loop (the service manager's
    // status and watchdog).
    std::function<void(const AgentState&)> on_state;
    // The Prometheus endpoint, bound when the agent is built; none: no
    // endpoint.
    std::optional<MetricsExporter::Options> exporter;
    // Pushing the queue to a remote-write engine; the buffer must have its
    // reader. None: no remote write.
    std::optional<RemoteWriter::Options> remote_write;
  };

  // `loop` is the event loop the agent will run on (the command runner starts
  // its tasks there). Throws std::invalid_argument when a required part is
  // missing, and std::runtime_error when the exporter cannot listen.
  Agent(asio::any_io_executor loop, Options options);

  // Runs the scheduler's, the client's and the monitor's loops concurrently.
  Task<void> run();
  // Sets the stop flags of the agent and its components; cancels nothing.
  void stop();
  // Once its loops have ended: the last words to the outputs (the stale
  // markers of remote write, within REMOTE_WRITE_STOP_SEC).
  Task<void> close_outputs();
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
  MetricsExporter* exporter() { return exporter_.get(); }
  RemoteWriter* remote_writer() { return remote_writer_.get(); }
  Logger& logger() const { return logger_; }
  // The agent's state as of now.
  AgentState state();
  // The agent's own health as the exporter shows it, as of now.
  AgentHealthMetrics health_metrics();
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }

  // The three operations the agent hands to its components (public for tests).
  Task<void> on_samples(std::string collector, std::vector<Sample> samples);
  Task<void> drain_loop(ConnectionPtr connection);
  void handle_frame(const Value& frame);

 private:
  using Row = MetricBuffer::Row;

  // Queues the payloads of one turn's ticks in one transaction, with the
  // back-off of failed inserts.
  void write_samples(std::span<const std::string> payloads);
  Task<void> send_batch(Connection& connection, std::vector<Row> rows, bool buffered);
  Task<void> delete_sent(std::vector<std::int64_t> ids);
  Task<void> watch_buffer();
  // Waits for rows to be added to the buffer, then a short pause to gather
  // more; a sync point that falls due meanwhile is made without a read.
  Task<void> wait_for_rows();
  // Writes the state file and tells the observer, every state interval.
  Task<void> state_loop();
  void publish_state();
  void on_session_event(SessionEvent event, const std::exception_ptr& failure);
  // The buffer's row count, nullopt when it cannot be counted.
  std::optional<std::int64_t> queued_rows();
  void note_command(const Value& frame, bool outgoing);
  // Answers scrapes until cancelled or stopped; returns at once without an exporter.
  Task<void> serve_scrapes();
  // The session with the backend, or nothing when the agent has none.
  Task<void> keep_session();
  // Remote write's loop; returns at once without remote write.
  Task<void> push_remotely();

  std::string agent_id_;
  std::string websocket_url_;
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
  std::uint64_t connection_attempts_ = 0;
  std::uint64_t samples_rejected_ = 0;  // as the backend's acks counted them
  std::unique_ptr<RemoteWriter> remote_writer_;
  // Last: its scrapes read every part above.
  std::unique_ptr<MetricsExporter> exporter_;
};

// Runs the agent until SIGINT or SIGTERM (or until it fails), then stops it in
// order. Rethrows a failure of the agent's loops after the orderly stop.
Task<void> serve(Agent& agent);
// The same, with signals already being watched (installed before the agent
// was built, so an early signal is not lost).
Task<void> serve(Agent& agent, asio::signal_set& signals);

}  // namespace dorvane
