// The exporter's HTTP endpoint: an HTTP/1.1 server (Beast, on the agent's
// event loop) that answers scrapes of `/metrics` with what a render callback
// gives, optionally over TLS and behind basic auth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/clock.h"
#include "core/worker_pool.h"
#include "export/exposition_format.h"

namespace dorvane {

// The Content-Type header of an answer in `format`.
std::string_view content_type(ExpositionFormat format);

// The format an `Accept` header asks for, as Prometheus negotiates it: the
// first acceptable media range by falling quality (OpenMetrics for
// application/openmetrics-text of version 1.0.0, 0.0.1 or none; text for
// text/plain of version 0.0.4 or none); text when nothing matches.
ExpositionFormat negotiate_format(std::string_view accept);

// Whether an `Accept-Encoding` header accepts gzip (by name or `*`, at a
// quality above zero).
bool accepts_gzip(std::string_view accept_encoding);

// `text` as a gzip member (zlib).
std::string gzip(std::string_view text);

// Whether `password` matches the bcrypt `hash` (libcrypt). Blocks for as long
// as the hash's cost asks: never call it on the event loop.
bool bcrypt_matches(const std::string& password, const std::string& hash);

// Renders the body of a scrape in the format asked for.
using RenderMetrics = std::function<std::string(ExpositionFormat)>;
// Checks a password against its stored hash (bcrypt_matches unless a test
// counts the checks). Runs on a worker thread.
using PasswordCheck = std::function<bool(const std::string& password, const std::string& hash)>;

class HttpServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // an IP address
    std::uint16_t port = 0;          // 0: any free port (local_port tells which)
    // Both set: HTTPS only.
    std::string tls_cert_file;
    std::string tls_key_file;
    // User name -> bcrypt hash; empty: no authentication.
    std::map<std::string, std::string> basic_auth_users;
    // Where password checks run; required when basic_auth_users is not empty.
    WorkerPool* pool = nullptr;
    PasswordCheck check_password = bcrypt_matches;
    // How long a verified credential is taken without another check.
    double credential_cache_sec = 300.0;
    // Longest wait for one password check on the worker.
    double check_timeout_sec = 10.0;
    Clock clock = monotonic_now;
    std::size_t max_connections = 16;
    std::size_t max_header_bytes = 8192;
    // Time to read (and to write) one request, from the first byte awaited.
    double request_timeout_sec = 10.0;
  };

  // Binds and listens at once. Throws std::runtime_error naming the address
  // and the cause when it cannot ("cannot listen on 127.0.0.1:9559: Address
  // already in use"), or when the certificate or key cannot be loaded.
  HttpServer(const asio::any_io_executor& executor, Options options, RenderMetrics render);
  // Closes the listener and every open connection.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t local_port() const;
  // "127.0.0.1:9559" or "[::1]:9559".
  std::string address() const;

  // Accepts connections until cancelled; then closes the listener and the
  // connections still open.
  Task<void> serve();
  // Closes the listener and every open connection: serve returns.
  void close();

  // Connections open right now.
  std::size_t open_connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dorvane
