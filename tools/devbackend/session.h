// One agent connection of the development backend: the TLS handshake when
// the backend serves wss, the upgrade request, then a WebSocket session whose
// reader hands every message to the backend and whose writer sends what the
// backend delivers, one message at a time, until either side closes. Plain
// HTTP requests to the other paths the backend serves are answered on the
// same connection for as long as the client keeps it alive.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "devbackend/frame_check.h"

namespace dorvane::devbackend {

namespace asio = boost::asio;

class Session;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What a session tells the backend that accepted it. All calls come from the
// session's executor.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The WebSocket upgrade has been accepted.
  virtual void on_upgraded() = 0;
  // One complete message, text or binary, as it arrived.
  virtual void on_message(Session& session, std::string_view data, bool binary) = 0;
  // The agent's close frame has arrived (once per session), with its code
  // and reason.
  virtual void on_close_frame(unsigned code, std::string_view reason) = 0;
  // An upgraded session has ended.
  virtual void on_ended() = 0;
  // A line for the operator: a refused request, a failed connection.
  virtual void report(std::string_view line) = 0;
  // A request for another path than the upgrade path: the answer when the
  // backend serves that path (the connection then stays open for the next
  // request unless either side asks to close it), else nullopt (refused with
  // 404 and closed).
  virtual std::optional<HttpResponse> on_http_request(const HttpRequest& request) = 0;
};

// One agent connection as the rest of the backend sees it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Where the agent stands with the backend; the backend moves it along.
  enum class Phase { AwaitingAuth, Authenticated, Unauthenticated, Rejected };

  virtual ~Session() = default;
  // Queues a text message; messages leave one at a time, in order.
  virtual void deliver(std::string text) = 0;
  // The closing handshake once the queued messages are out; before the
  // upgrade, the connection is simply closed.
  virtual void close() = 0;
  // Closes the socket at once.
  virtual void abort() = 0;
  // Upgraded, not ended and not closing.
  virtual bool open() const = 0;

  Phase phase() const { return phase_; }
  void set_phase(Phase phase) { phase_ = phase; }
  // Counts one more received frame; returns the count so far.
  std::size_t count_frame() { return ++frames_received_; }
  // After the message being read now, the reader stops reading for that
  // long, then resets the connection: a backend that stalls, then drops.
  void stall_then_reset(double seconds) { stall_sec_ = seconds; }
  // The check of what this agent sends.
  FrameChecker& frame_checks() { return frame_checks_; }

 protected:
  double stall_sec() const { return stall_sec_; }

 private:
  Phase phase_ = Phase::AwaitingAuth;
  std::size_t frames_received_ = 0;
  double stall_sec_ = 0;
  FrameChecker frame_checks_;
};

// Serves one accepted connection on the socket's executor: over TLS when
// `tls` is given, upgraded only for requests to `path`; other requests go to
// the host, which answers them or has them refused. `host` is kept alive while the connection lasts; a failure before
// the upgrade ends this connection only and is reported to it.
std::shared_ptr<Session> start_session(std::shared_ptr<SessionHost> host, asio::ip::tcp::socket socket,
                                       asio::ssl::context* tls, std::string path);

}  // namespace dorvane::devbackend
