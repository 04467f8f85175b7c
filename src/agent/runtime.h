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
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "agent/buffer.h"
#include "agent/health.h"
#include "agent/scheduler.h"
#include "commands/runner.h"
#include "core/async.h"
#include "core/config.h"
#include "core/logging.h"
#include "net/connection.h"
#include "net/ws_client.h"

namespace dorvane {

class Agent {
 public:
  struct Options {
    Connect connect;                          // default: the Beast WebSocket layer
    Sleep sleep = loop_sleep;
    std::unique_ptr<Scheduler> scheduler;     // used instead of the one the agent would build
    std::unique_ptr<MetricBuffer> buffer;     // used instead of opening buffer.path
    Logger* logger = nullptr;                 // default: dorvane_agent.runtime
    std::string hostname;                     // default: the host's node name
    std::shared_ptr<CommandRunner> command_runner;  // used instead of the one the agent would build
  };

  // `loop` is the event loop the agent will run on (the command runner starts
  // its tasks there).
  Agent(asio::any_io_executor loop, Config config) : Agent(std::move(loop), std::move(config), Options{}) {}
  Agent(asio::any_io_executor loop, Config config, Options options);

  // Runs the scheduler's, the client's and the monitor's loops concurrently.
  Task<void> run();
  // Sets the stop flags of the agent and its components; cancels nothing.
  void stop();

  const std::vector<std::string>& capabilities() const { return capabilities_; }
  std::int64_t seq() const { return seq_; }
  MetricBuffer& buffer() { return *buffer_; }
  WsClient& client() { return *client_; }
  HealthMonitor& monitor() { return *monitor_; }
  CommandRunner& command_runner() { return *command_runner_; }
  Scheduler& scheduler() { return *scheduler_; }
  const Config& config() const { return config_; }
  Logger& logger() const { return logger_; }

  // The three operations the agent hands to its components (public for tests).
  Task<void> _on_samples(std::vector<Sample> samples);
  Task<void> _drain_loop(ConnectionPtr connection);
  void _handle_frame(const Value& frame);

 private:
  using Row = MetricBuffer::Row;
  Task<void> _send_batch(Connection& connection, std::vector<Row> rows, bool buffered);
  Task<void> _delete_sent(std::vector<std::int64_t> ids);

  Config config_;
  Sleep sleep_;
  Logger& logger_;
  std::unique_ptr<MetricBuffer> buffer_;
  std::unique_ptr<HealthMonitor> monitor_;
  std::int64_t seq_ = 0;
  bool caught_up_ = false;
  bool stop_ = false;
  std::vector<std::string> capabilities_;
  std::unique_ptr<WsClient> client_;
  std::shared_ptr<CommandRunner> command_runner_;
  std::unique_ptr<Scheduler> scheduler_;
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
