// The WebSocket layer as the session client sees it: open a connection to a
// ws:// or wss:// URL, send text messages, receive text or binary messages,
// close with the closing handshake. Concurrent senders never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "core/async.h"
#include "core/failure.h"

namespace dorvane {

// A failure of the WebSocket layer that carries no system error code (for
// example a send with no live session). Network and protocol failures of
// the layer itself arrive as boost::system::system_error.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The backend answered the opening handshake with an HTTP status other than
// 101 (a wrong path gives 404). A system_error, so it is a connection failure.
class UpgradeDeclined : public boost::system::system_error {
 public:
  UpgradeDeclined(boost::system::error_code error, unsigned status, std::string target);
  unsigned status() const { return status_; }
  const std::string& target() const { return target_; }

 private:
  unsigned status_;
  std::string target_;
};

// The backend's certificate failed verification; `verify_result` is
// OpenSSL's X509_V_ERR_* code (X509_V_ERR_HOSTNAME_MISMATCH for a
// certificate made out to another host).
class TlsVerifyError : public boost::system::system_error {
 public:
  TlsVerifyError(boost::system::error_code error, long verify_result);
  long verify_result() const { return verify_result_; }

 private:
  long verify_result_;
};

struct Message {
  std::string data;
  bool binary = false;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends one text message; waits its turn behind other senders.
  virtual Task<void> send(std::string text) = 0;
  // The next message; fails once the connection is closed, cleanly or not.
  virtual Task<Message> recv() = 0;
  // The closing handshake.
  virtual Task<void> close() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;
using Connect = std::function<Task<ConnectionPtr>(const std::string& url)>;

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsEndpoint {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  std::string target;  // path (and query), "/" when empty
  // The Host header: host:port, an IPv6 literal in brackets.
  std::string host_header() const;
};

// Throws WebSocketError for a URL that is not ws:// or wss:// with a host.
WsEndpoint parse_ws_url(const std::string& url);

// Whether `host` (as parse_ws_url gives it) is this machine's loopback:
// "localhost" in any letter case, an address in 127.0.0.0/8 (also written as
// an IPv4-mapped IPv6 address), or ::1.
bool is_loopback_host(std::string_view host);

// Whether `url` is ws:// to a host that is not loopback: the API key and every
// frame then cross a network unencrypted.
bool is_plaintext_remote(const std::string& url);

// Settings of the WebSocket layer.
struct WsSettings {
  double connect_timeout_sec = 30.0;    // TCP connect, TLS and opening handshake together
  double handshake_timeout_sec = 30.0;  // the opening handshake
  double close_timeout_sec = 2.0;       // the closing handshake; the socket is closed after it
  double idle_timeout_sec = 20.0;       // a ping after half of it, the connection dropped after all of it
  std::size_t max_message_bytes = 1u << 20;
};

// Opens a connection with Boost.Beast: TCP, TLS for wss:// (server
// certificate and host name verified against the system trust store, which
// honours SSL_CERT_FILE and SSL_CERT_DIR; SNI sent), then the opening
// handshake with Host host:port and the URL's path.
Task<ConnectionPtr> beast_connect(std::string url, WsSettings settings = {});

// `beast_connect` with these settings, as a Connect collaborator.
Connect beast_connector(WsSettings settings = {});

// True for the failures of a connection itself (network, TLS and WebSocket
// errors), which end a session but are no fault of the agent.
bool is_connection_failure(const std::exception_ptr& error);

}  // namespace dorvane
