// A small real backend for development, demos and end-to-end tests: it
// accepts agents over WebSocket (optionally TLS), checks the API key of their
// first frame, answers heartbeats and metrics, records every frame it
// receives, and can send commands to the most recent agent. It can also take
// remote-write requests on the same address (devbackend/remote_write.h).
//
// Everything runs on the io_context given to the constructor; the accessors
// and switches must be used from that io_context's thread.
//
// The parts: this server (listening, TLS, authentication, answers), one
// session per agent connection (devbackend/session.h), the report of what
// arrived (devbackend/report.h) and the command sender
// (devbackend/command_sender.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/value.h"
#include "devbackend/remote_write.h"
#include "devbackend/report.h"

namespace dorvane::devbackend {

namespace asio = boost::asio;

// Options that the backend cannot work with: an empty API key, only one of
// the certificate and key files, a non-loopback address without permission.
class BackendOptionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct BackendOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8765;  // 0 = any free port
  std::string api_key;        // must not be empty; other keys get auth_error
  std::optional<std::string> cert_file, key_file;  // both given: wss (TLS), else ws
  Value heartbeat_interval_sec = 10;  // sent in auth_ok as given; null leaves the member out
  std::string path = "/ws/agent";     // accepted upgrade path; others get HTTP 404
  bool allow_non_loopback = false;    // refuse a non-loopback address unless set
  std::ostream* frames_out = nullptr;   // every received frame as one compact JSON line (key masked)
  std::ostream* summary_out = nullptr;  // one short human line per received frame
  // Called with every recorded frame (key masked), after the backend has
  // answered it.
  std::function<void(const Value& frame)> on_frame;
  // A backend that stalls: the first session to authenticate stops being
  // read this long after its authentication, stays unread for
  // `stall_for_sec`, then its connection is reset. Later sessions are served
  // as usual.
  std::optional<double> stall_after_sec;
  double stall_for_sec = 60;
  // A difficult backend: every login refused; each metrics frame acknowledged
  // with up to this many of its samples rejected; every acknowledgement
  // (heartbeat_ack, metrics_ack) sent this many seconds late.
  bool reject_auth = false;
  std::size_t reject_samples = 0;
  double slow_ack_sec = 0;
  // Also a remote-write receiver: POST requests to remote_write::PATH are
  // read, checked and answered (204, or 400 when they cannot be read).
  bool remote_write = false;
  // A difficult receiver: every remote-write request answered with this
  // status (400 to 599; 429 and 5xx with "Retry-After: 1"). Needs
  // `remote_write`.
  std::optional<int> remote_write_failure;
};

class Backend {
 public:
  // Binds and listens at once. Throws BackendOptionError for unusable
  // options, std::runtime_error for certificate or key files that cannot be
  // loaded, boost::system::system_error when the address cannot be bound.
  Backend(asio::io_context& io, BackendOptions options);
  // Closes the listening socket and every connection without a handshake.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::uint16_t port() const;
  bool tls() const;

  // Starts accepting connections.
  void start();
  // Stops accepting and closes every session with the closing handshake.
  void stop();

  // Every frame received from agents, in order; an `api_key` member reads
  // "[REDACTED]".
  const std::vector<Value>& frames() const;
  std::size_t sessions_accepted() const;  // auth_ok sent
  std::size_t sessions_rejected() const;  // auth_error sent
  std::size_t closes_received() const;    // close frames received from agents
  std::size_t connections() const;        // WebSocket connections open now
  // Every way a received frame broke the frame rules, in order ("metrics:
  // seq 3 after seq 5 in the same session"), and every way a remote-write
  // request broke the protocol's rules ("remote write check: series
  // {__name__=\"up\"} has timestamp 1000 after 2000"); each is also reported.
  const std::vector<std::string>& violations() const;

  // The remote-write points accepted (answered 2xx) by series, the labels
  // of each series sorted by name, each series' points in the order they
  // arrived.
  const RemoteWriteSeries& remote_write_series() const;
  // The number of remote-write requests received, whatever their answer.
  std::size_t remote_write_requests() const;
  // Each remote-write request received: its answer's status and its size.
  const std::vector<RemoteWriteRecord>& remote_write_answers() const;
  // The closing summary's remote-write line ("remote write: 2 requests
  // (204 2), 6 samples in 3 series").
  std::string remote_write_summary() const;
  // From now on answers every remote-write request with this status (400 to
  // 599), or again as a receiver does with nullopt. Throws
  // std::invalid_argument for another status.
  void set_remote_write_failure(std::optional<int> status);

  // When set, this raw text is the answer to every session's first message,
  // instead of auth_ok or auth_error. A text that parses as an auth_ok frame
  // makes the session authenticated; with any other text the session stays
  // unauthenticated (later frames are recorded but not answered) and the
  // backend leaves closing to the agent.
  void set_first_reply(std::optional<std::string> raw_text);
  // Closes a session (closing handshake) once it has received n frames, its
  // first frame included, after answering the n-th.
  void close_after_frames(std::optional<std::size_t> n);

  // Sends a frame to the most recently authenticated agent still connected;
  // false when there is none. Throws ProtocolError for a frame without a
  // JSON form.
  bool send_to_agent(const Value& frame);
  // Sends {"type":"command","command_id":id,"name":name}.
  bool send_command(std::string_view name, std::string_view command_id);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Equal texts, compared in a time that does not depend on where they differ
// or on their lengths.
bool keys_match(std::string_view expected, std::string_view given);

}  // namespace dorvane::devbackend
