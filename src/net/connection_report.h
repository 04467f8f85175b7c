// What the operator is told about the connection to the backend, beyond the
// session client's own lines: the cause of a failure in words with what to
// do about it, at most one such line per interval while the failures go on,
// and one line when a session is authenticated again.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/logging.h"
#include "net/ws_client.h"

namespace dorvane {

struct ConnectionTrouble {
  std::string cause;  // in words: "connection refused by backend.example:443"
  std::string hint;   // what to do about it; empty when there is nothing to suggest
  bool auth_rejected = false;
};

// The cause of a failed session to `url` (as given to the client).
ConnectionTrouble describe_connection_failure(const std::exception_ptr& failure, const std::string& url);

class ConnectionReport {
 public:
  // While the failures go on, a trouble line is repeated at most this often.
  static constexpr double REPEAT_INTERVAL_SEC = 600.0;

  struct Options {
    std::string url;  // shown with its credentials masked
    std::string agent_id;
    std::function<std::optional<std::int64_t>()> rows_queued;  // nullopt: unknown
    Clock clock = monotonic_now;
    Logger* logger = nullptr;  // default: dorvane_agent.ws_client
  };

  explicit ConnectionReport(Options options);

  // The session client's observer (WsClient::Options::on_event).
  void on_event(SessionEvent event, const std::exception_ptr& failure);

 private:
  void report_failure(const std::exception_ptr& failure, double now);

  Options options_;
  std::string shown_url_;
  Logger& logger_;
  bool attempted_ = false;                 // a session has ended before
  bool up_ = false;                        // the current session is authenticated
  std::optional<double> down_since_;       // when the current outage began
  std::optional<double> last_line_at_;     // when its last trouble line was written
};

}  // namespace dorvane
