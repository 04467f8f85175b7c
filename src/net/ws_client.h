// Keeps the agent connected to the backend: one WebSocket session at a time,
// authenticated with the `auth` frame, heartbeats at the backend's period,
// every incoming frame handed to the runtime, and a jittered, capped,
// exponential back-off after any failure (net/backoff.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/value.h"
#include "net/backoff.h"
#include "net/connection.h"

namespace dorvane {

inline constexpr double DEFAULT_HEARTBEAT_INTERVAL = 10;

// The wait for the backend's first reply to `auth` is bounded by this.
inline constexpr double AUTH_REPLY_TIMEOUT_SEC = 30.0;

// The backend did not accept the session; what() is the reason. Where the
// reason quotes the backend, logged() is the same reason with the backend's
// text in literal form (cut short), as log lines show it.
class AuthError : public std::runtime_error {
 public:
  explicit AuthError(const std::string& reason) : AuthError(reason, reason) {}
  AuthError(const std::string& reason, std::string logged)
      : std::runtime_error(reason), logged_(std::move(logged)) {}
  const std::string& logged() const { return logged_; }

 private:
  std::string logged_;
};

// The backend answered `auth` with `auth_error`: it refused the agent's
// credentials (other AuthErrors are a missing or garbled reply).
class AuthRejected : public AuthError {
 public:
  using AuthError::AuthError;
};

// The text of a failure as a log line shows it: an AuthError's logged(),
// failure_text for any other.
std::string logged_failure_text(const std::exception_ptr& failure);

// Started as a task of its own once per authenticated session.
using OnReady = std::function<Task<void>(ConnectionPtr)>;
// Called for every valid frame received after authentication; must return at once.
using OnFrame = std::function<void(const Value&)>;

// The steps of the reconnect loop that an observer is told about.
enum class SessionEvent { Connecting, Authenticated, Retrying };
// Called at each step (with the failure for Retrying); must return at once.
using OnSessionEvent = std::function<void(SessionEvent, const std::exception_ptr&)>;

// Who the agent is to the backend: what its `auth` and `hello` frames carry.
struct AgentIdentity {
  std::string agent_id;
  std::string api_key;  // a secret: never logged
  std::string agent_version;
  std::string hostname;
  std::vector<std::string> capabilities;
};

class WsClient {
 public:
  // Connect, random and uptime are required.
  struct Options {
    Connect connect;
    Sleep sleep = loop_sleep;
    std::function<double()> random;  // uniform in [0, 1): the jitter of the back-off
    Clock clock = monotonic_now;     // times how long each session was authenticated
    std::function<double()> uptime;  // the host's uptime, which heartbeats carry
    double heartbeat_interval = DEFAULT_HEARTBEAT_INTERVAL;
    // A session authenticated this long ends the escalation of the back-off
    // (net/backoff.h); shorter only in tests.
    double long_session_sec = LONG_SESSION_SEC;
    OnReady on_ready;
    OnFrame on_frame;
    OnSessionEvent on_event;
    Logger* logger = nullptr;  // default: dorvane_agent.ws_client
  };

  // Throws std::invalid_argument when a required collaborator is missing.
  WsClient(std::string url, AgentIdentity identity, Options options);

  // The reconnect loop; returns once the stop flag is seen.
  Task<void> run();
  // Sets the stop flag; interrupts no wait and closes nothing.
  void stop() { stopped_ = true; }

  // Sends on the live session; WebSocketError "no live agent session" without one.
  // (Coroutine parameters are taken by value: the caller's temporaries may be gone
  // by the time the task runs.)
  Task<void> send_frame(Value frame);

  // Seconds to wait before the attempt-th reconnection (attempt >= 1).
  double compute_backoff(std::int64_t attempt);

  // Sends `auth` and returns the backend's `auth_ok` frame; AuthError otherwise.
  Task<Value> authenticate(Connection& connection);

  bool has_live_connection() const { return live_ != nullptr; }

 private:
  Task<void> run_session();
  Task<void> receive_loop(ConnectionPtr connection);
  Task<void> heartbeat_loop(ConnectionPtr connection, double period);
  double heartbeat_period(const Value& auth_ok);
  void tell(SessionEvent event, const std::exception_ptr& failure = nullptr);

  std::string url_;
  AgentIdentity identity_;
  Options options_;
  Logger& logger_;
  ReconnectBackoff backoff_;
  bool stopped_ = false;
  ConnectionPtr live_;
  std::optional<double> authenticated_at_;  // clock reading when the current session authenticated
};

}  // namespace dorvane
