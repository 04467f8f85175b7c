/*
 * Serves `/` and `/metrics` over HTTP/1.1, on plain TCP or on TLS when a certificate or key is
 * configured, with optional Basic authentication. `HttpServer::serve` accepts connections and
 * hands each to a `StreamSession`, which reads one request header at a time, decides access, route
 * and method in `respond`, and writes the answer. For `/metrics`, `respond` picks the exposition
 * format and compression from the request headers. All sessions and the server share one
 * `ServerState` through `shared_ptr`: the listening socket, the set of open sessions, the cache of
 * verified passwords and the count of password checks running. `stop` closes the acceptor and
 * every open session.
 */
#include "export/http_server.h"

#include <crypt.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace dorvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Sent in `WWW-Authenticate` with each 401, so that clients answer with Basic credentials.
constexpr std::string_view REALM_CHALLENGE = "Basic realm=\"dorvane-agent\"";
constexpr std::string_view INDEX_PAGE =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><meta charset=\"utf-8\"><title>dorvane-agent</title></head>\n"
    "<body>\n"
    "<h1>dorvane-agent</h1>\n"
    "<p><a href=\"/metrics\">Metrics</a></p>\n"
    "</body>\n"
    "</html>\n";
// Password checks in flight at once: the worker pool is shared with the
// collectors, so a flood of wrong passwords may hold at most this many of its
// threads.
constexpr int MAX_CONCURRENT_CHECKS = 2;

using Digest = std::array<unsigned char, 32>;

// Converts fractional seconds to clock ticks, truncating toward zero; for example, 1.5 becomes
// 1500 ms.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Strips only spaces and tabs; for example, " gzip\t" becomes "gzip".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lowercases ASCII A-Z only, with no locale; every other byte stays the same.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One element of a comma-separated header: its value (lower case) and parameters.
struct HeaderElement {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case, values unquoted
  // 1.0 when there is no q parameter; a parsed q is clamped into [0, 1].
  double q = 1.0;
};

std::vector<HeaderElement> header_elements(std::string_view header) {
  std::vector<HeaderElement> elements;
  std::size_t pos = 0;
  while (pos <= header.size()) {
    const auto comma = header.find(',', pos);
    const std::string_view item =
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
    std::size_t part_pos = 0;
    HeaderElement element;
    bool first = true;
    while (part_pos <= item.size()) {
      const auto semicolon = item.find(';', part_pos);
      const std::string_view part = trim(
          item.substr(part_pos, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - part_pos));
      part_pos = semicolon == std::string_view::npos ? item.size() + 1 : semicolon + 1;
      if (first) {
        element.value = lower(part);
        first = false;
        continue;
      }
      const auto equals = part.find('=');
      // A parameter without '=' is skipped.
      if (equals == std::string_view::npos) continue;
      const std::string name = lower(trim(part.substr(0, equals)));
      std::string_view value = trim(part.substr(equals + 1));
      // Quotes are removed only when the value both starts and ends with one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name == "q") {
        char* end = nullptr;
        const std::string text(value);
        const double q = std::strtod(text.c_str(), &end);
        // "0.5" gives 0.5 and "2" gives 1.0; "abc", "0.5x" and negative values give 0, which the
        // callers treat as not acceptable.
        element.q = end != text.c_str() && *end == '\0' && q >= 0 ? std::min(q, 1.0) : 0.0;
      } else {
        element.params.emplace_back(name, std::string(value));
      }
    }
    // An empty item, as in "a,,b", has an empty value and is dropped.
    if (!element.value.empty()) elements.push_back(std::move(element));
  }
  return elements;
}

// Returns the first match. An absent parameter and an empty one both give an empty view.
std::string_view param(const HeaderElement& element, std::string_view name) {
  for (const auto& [key, value] : element.params) {
    if (key == name) return value;
  }
  return {};
}

// An IPv6 literal contains colons, so it is bracketed; for example, "::1" and 9100 give
// "[::1]:9100".
std::string address_text(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Used only to compare a presented password with the one last verified for that user.
Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Collects 6 bits per character and emits a byte whenever 8 are pending; for example, "YWI=" gives
// "ab". Older bits shift out of the 32-bit word, but only the pending low bits are ever read.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') {
      ++padding;
      continue;
    } else {
      return std::nullopt;
    }
    // Any data character after an '=' rejects the whole input.
    if (padding > 0) return std::nullopt;  // data after padding
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // More than two '=' characters are rejected.
  if (padding > 2) return std::nullopt;
  return out;
}

struct Credential {
  std::string user;
  std::string password;
};

// The scheme name is compared case-insensitively. The decoded text is split at its first colon, so
// a password may contain colons and a user name may not.
std::optional<Credential> basic_credential(std::string_view header) {
  header = trim(header);
  const auto space = header.find(' ');
  if (space == std::string_view::npos || lower(header.substr(0, space)) != "basic") return std::nullopt;
  const auto decoded = base64_decode(trim(header.substr(space + 1)));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credential{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Lets `ServerState` close sessions whatever their stream type.
class Session {
 public:
  virtual ~Session() = default;
  virtual void close() = 0;
};

struct ServerState {
  ServerState(const asio::any_io_executor& executor, HttpServer::Options options, RenderMetrics render)
      : executor(executor), options(std::move(options)), render(std::move(render)), acceptor(executor) {}

  // Iterates over a copy, so the loop is unaffected if sessions leave `sessions` while they close.
  void stop() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    const std::set<Session*> open = sessions;
    for (Session* session : open) session->close();
  }

  asio::any_io_executor executor;
  HttpServer::Options options;
  RenderMetrics render;
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;
  std::string address;
  // Each `StreamSession` inserts itself in its constructor and erases itself in its destructor.
  std::set<Session*> sessions;
  struct Verified {
    Digest digest;
    double until;
  };
  // An entry lets a repeated request with the same password skip the slow check until `until`,
  // measured on `options.clock()`.
  std::map<std::string, Verified> verified;  // user -> the password last verified
  // Raised and lowered only by `check_access`, and kept at or below MAX_CONCURRENT_CHECKS.
  int checks_in_flight = 0;
};

// Busy is answered with 503 and Retry-After; Refused is answered with 401.
enum class Access { Granted, Refused, Busy };

using Response = http::response<http::string_body>;

// HTTP/1.1 plain text; the callers set extra headers and then call `prepare_payload`.
Response plain(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = text;
  return res;
}

// One connection over either `beast::tcp_stream` or `beast::ssl_stream`; `TLS` selects the
// handshake and shutdown steps at compile time.
template <typename Stream>
class StreamSession final : public Session, public std::enable_shared_from_this<StreamSession<Stream>> {
 public:
  StreamSession(std::shared_ptr<ServerState> state, Stream stream)
      : state_(std::move(state)), stream_(std::move(stream)) {
    state_->sessions.insert(this);
  }
  ~StreamSession() override { state_->sessions.erase(this); }

  // Closing the TCP socket aborts any pending read or write, so the coroutine sees an error and
  // ends.
  void close() override { beast::get_lowest_layer(stream_).close(); }

  // The `self` copy keeps the session alive until the coroutine returns; `start_session` keeps no
  // pointer of its own.
  Task<void> run() {
    const auto self = this->shared_from_this();
    try {
      co_await exchange();
    } catch (...) {
      // a connection that fails or is closed just ends
    }
    close();
  }

 private:
  static constexpr bool TLS = !std::is_same_v<Stream, beast::tcp_stream>;

  // Re-armed before each read, write, handshake and shutdown, so the timeout applies to each step
  // rather than to the whole connection.
  void arm() { beast::get_lowest_layer(stream_).expires_after(seconds(state_->options.request_timeout_sec)); }

  Task<void> exchange() {
    using asio::as_tuple;
    using asio::use_awaitable;
    if constexpr (TLS) {
      arm();
      auto [error] = co_await stream_.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
      if (error) co_return;
    }
    // Declared outside the loop, so bytes read past one header, such as a pipelined request, stay
    // for the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a fresh parser with its own header
      // limit.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(state_->options.max_header_bytes));
      arm();
      auto [error, bytes] = co_await http::async_read_header(stream_, buffer, parser, as_tuple(use_awaitable));
      (void)bytes;
      if (error == http::error::header_limit) {
        co_await refuse(http::status::request_header_fields_too_large, "Request Header Fields Too Large\n");
        co_return;
      }
      if (error == http::error::end_of_stream || error == http::error::partial_message) co_return;
      // Remaining HTTP parse errors mean a malformed request and get a 400. Errors from other
      // categories, such as a timeout or a reset, fall through to the plain return.
      if (error.category() == http::make_error_code(http::error::bad_target).category()) {
        co_await refuse(http::status::bad_request, "Bad Request\n");
        co_return;
      }
      if (error) co_return;  // timed out, reset or closed
      // With an empty body, a parser that is not done after the header means the request declared
      // a Content-Length or chunked body, which gets a 413.
      if (!parser.is_done()) {  // the request announces a body
        co_await refuse(http::status::payload_too_large, "Payload Too Large\n");
        co_return;
      }
      const auto& request = parser.get();
      Response response = co_await respond(request);
      // The connection stays open only if the client asked for that.
      response.keep_alive(request.keep_alive());
      arm();
      auto [write_error, written] = co_await http::async_write(stream_, response, as_tuple(use_awaitable));
      (void)written;
      if (write_error || !response.keep_alive()) break;
    }
    co_await finish();
  }

  // Answers with `status` and closes: the rest of what the client sent is read
  // and dropped, so that closing does not reset the connection before the
  // client has read the answer.
  Task<void> refuse(http::status status, std::string_view text) {
    using asio::as_tuple;
    using asio::use_awaitable;
    Response response = plain(status, text);
    response.keep_alive(false);
    response.prepare_payload();
    arm();
    auto [error, written] = co_await http::async_write(stream_, response, as_tuple(use_awaitable));
    (void)written;
    if (error) co_return;
    co_await finish();
  }

  // TLS sends close_notify. Plain TCP half-closes the sending side and then discards input until
  // the client closes, an error occurs or the armed timeout expires.
  Task<void> finish() {
    using asio::as_tuple;
    using asio::use_awaitable;
    arm();
    if constexpr (TLS) {
      co_await stream_.async_shutdown(as_tuple(use_awaitable));
    } else {
      boost::system::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      std::array<char, 4096> discard;
      for (;;) {
        auto [error, n] = co_await stream_.async_read_some(asio::buffer(discard), as_tuple(use_awaitable));
        (void)n;
        if (error) break;
      }
    }
  }

  // No configured users grants every request. An unknown user is refused without running the slow
  // check. A cached, unexpired digest that matches under constant-time comparison grants access.
  // Only otherwise is the stored hash checked on the worker pool.
  Task<Access> check_access(const http::request<http::empty_body>& request) {
    const auto& users = state_->options.basic_auth_users;
    if (users.empty()) co_return Access::Granted;
    const auto credential = basic_credential(request[http::field::authorization]);
    if (!credential) co_return Access::Refused;
    const auto user = users.find(credential->user);
    if (user == users.end()) co_return Access::Refused;
    const Digest digest = sha256(credential->password);
    if (const auto known = state_->verified.find(credential->user);
        known != state_->verified.end() && known->second.until > state_->options.clock() &&
        CRYPTO_memcmp(known->second.digest.data(), digest.data(), digest.size()) == 0) {
      co_return Access::Granted;
    }
    // At the concurrency limit, or with no pool, the client gets 503 rather than 401, so it can
    // retry.
    if (state_->checks_in_flight >= MAX_CONCURRENT_CHECKS || state_->options.pool == nullptr) co_return Access::Busy;
    auto call = state_->options.pool->try_submit<bool>(
        [check = state_->options.check_password, password = credential->password, hash = user->second] {
          return check(password, hash);
        });
    if (!call) co_return Access::Busy;
    ++state_->checks_in_flight;
    // Lowers the count on every path after the increment, including timeout and exceptions.
    struct Release {
      ServerState& state;
      ~Release() { --state.checks_in_flight; }
    } release{*state_};
    // If the check does not finish within `check_timeout_sec`, the answer is 503.
    if (!co_await call->wait_for(state_->options.check_timeout_sec)) co_return Access::Busy;
    bool matches = false;
    try {
      // An exception thrown by the check counts as a mismatch.
      matches = call->result();
    } catch (...) {
      matches = false;
    }
    if (!matches) co_return Access::Refused;
    state_->verified[credential->user] = {digest, state_->options.clock() + state_->options.credential_cache_sec};
    co_return Access::Granted;
  }

  // Access is decided before the path, so without credentials even an unknown path gets 401. Then
  // come the path (404), the method (405) and the body.
  Task<Response> respond(const http::request<http::empty_body>& request) {
    const Access access = co_await check_access(request);
    if (access == Access::Busy) {
      Response response = plain(http::status::service_unavailable, "Service Unavailable\n");
      response.set(http::field::retry_after, "1");
      response.prepare_payload();
      co_return response;
    }
    if (access == Access::Refused) {
      Response response = plain(http::status::unauthorized, "Unauthorized\n");
      response.set(http::field::www_authenticate, REALM_CHALLENGE);
      response.prepare_payload();
      co_return response;
    }
    std::string_view path = request.target();
    // The query string is ignored; for example, "/metrics?x=1" routes as "/metrics".
    path = path.substr(0, path.find('?'));
    if (path != "/" && path != "/metrics") {
      Response response = plain(http::status::not_found, "Not Found\n");
      response.prepare_payload();
      co_return response;
    }
    const bool head = request.method() == http::verb::head;
    if (!head && request.method() != http::verb::get) {
      Response response = plain(http::status::method_not_allowed, "Method Not Allowed\n");
      response.set(http::field::allow, "GET, HEAD");
      response.prepare_payload();
      co_return response;
    }
    Response response{http::status::ok, 11};
    if (path == "/") {
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = INDEX_PAGE;
    } else {
      const ExpositionFormat format = negotiate_format(request[http::field::accept]);
      try {
        // A render that throws is answered with 500 instead of ending the connection.
        response.body() = state_->render(format);
      } catch (...) {
        Response failed = plain(http::status::internal_server_error, "Internal Server Error\n");
        failed.prepare_payload();
        co_return failed;
      }
      response.set(http::field::content_type, content_type(format));
      if (accepts_gzip(request[http::field::accept_encoding])) {
        response.body() = gzip(response.body());
        response.set(http::field::content_encoding, "gzip");
      }
      // Vary is set on every metrics answer, compressed or not, because its encoding depends on
      // Accept-Encoding.
      response.set(http::field::vary, "Accept-Encoding");
    }
    response.prepare_payload();
    // `prepare_payload` has already set Content-Length, so a HEAD reports the length a GET would
    // receive.
    if (head) response.body().clear();  // the length stays that of the body a GET gets
    co_return response;
  }

  std::shared_ptr<ServerState> state_;
  Stream stream_;
};

template <typename Stream>
void start_session(const std::shared_ptr<ServerState>& state, Stream stream) {
  auto session = std::make_shared<StreamSession<Stream>>(state, std::move(stream));
  asio::co_spawn(state->executor, session->run(), asio::detached);
}

}  // namespace

// Exists so the type the header names can be the shared state.
struct HttpServer::State : ServerState {
  using ServerState::ServerState;
};

std::string_view content_type(ExpositionFormat format) {
  return format == ExpositionFormat::openmetrics ? OPENMETRICS_CONTENT_TYPE : TEXT_CONTENT_TYPE;
}

ExpositionFormat negotiate_format(std::string_view accept) {
  std::vector<HeaderElement> elements = header_elements(accept);
  std::stable_sort(elements.begin(), elements.end(),
                   [](const HeaderElement& a, const HeaderElement& b) { return a.q > b.q; });
  for (const auto& element : elements) {
    if (element.q <= 0) continue;
    const std::string_view version = param(element, "version");
    if (element.value == "application/openmetrics-text" &&
        (version.empty() || version == "1.0.0" || version == "0.0.1")) {
      return ExpositionFormat::openmetrics;
    }
    if (element.value == "text/plain" && (version.empty() || version == "0.0.4")) return ExpositionFormat::text;
  }
  return ExpositionFormat::text;
}

// "gzip" or "*" with q above 0 counts; for example, "gzip;q=0" gives false.
bool accepts_gzip(std::string_view accept_encoding) {
  for (const auto& element : header_elements(accept_encoding)) {
    if ((element.value == "gzip" || element.value == "*") && element.q > 0) return true;
  }
  return false;
}

// Starts with deflateBound's estimate. Throws if compression cannot start or does not reach the
// stream end.
std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("cannot start gzip compression");
  }
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  int status;
  do {
    // Doubles the buffer only once deflate has filled it, then deflates again from where the
    // output stopped.
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    status = deflate(&z, Z_FINISH);
  } while (status == Z_OK || status == Z_BUF_ERROR);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

// Rehashes the password using the stored hash as crypt's setting. A null result or one starting
// with '*' counts as failure. A match needs equal length and equal bytes under a constant-time
// comparison.
bool bcrypt_matches(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* computed = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  if (computed == nullptr || computed[0] == '*') return false;
  const std::size_t size = std::strlen(computed);
  return size == hash.size() && CRYPTO_memcmp(computed, hash.data(), size) == 0;
}

// The host must be an IP literal, since no name resolution is done. Open, reuse_address, bind and
// listen run in order, and the first failure throws with the address in the message.
HttpServer::HttpServer(const asio::any_io_executor& executor, Options options, RenderMetrics render)
    : state_(std::make_shared<State>(executor, std::move(options), std::move(render))) {
  const Options& o = state_->options;
  state_->address = address_text(o.host, o.port);
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(o.host, error);
  if (error) throw std::runtime_error(fmt::format("cannot listen on {}: not an IP address", state_->address));
  const tcp::endpoint endpoint(ip, o.port);
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error(fmt::format("cannot listen on {}: {}", state_->address, error.message()));
  // Rebuilt from the bound port, so a configured port 0 reports the port the system chose.
  state_->address = address_text(o.host, local_port());

  // TLS is on when either file is set; a file that fails to load throws. SSLv2, SSLv3, TLS 1.0 and
  // TLS 1.1 are disabled.
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(o.tls_cert_file, error);
    if (error) {
      throw std::runtime_error(
          fmt::format("cannot load the TLS certificate {}: {}", o.tls_cert_file, error.message()));
    }
    tls->use_private_key_file(o.tls_key_file, ssl::context::pem, error);
    if (error) {
      throw std::runtime_error(fmt::format("cannot load the TLS key {}: {}", o.tls_key_file, error.message()));
    }
    state_->tls = std::move(tls);
  }
}

// Sessions still running hold their own reference to the state, so they can finish after the
// server is gone.
HttpServer::~HttpServer() { state_->stop(); }

void HttpServer::close() { state_->stop(); }

// If the acceptor is closed, the ignored error yields a default endpoint, whose port is 0.
std::uint16_t HttpServer::local_port() const {
  boost::system::error_code error;
  return state_->acceptor.local_endpoint(error).port();
}

std::string HttpServer::address() const { return state_->address; }

std::size_t HttpServer::open_connections() const { return state_->sessions.size(); }

// The local `state` copy and the `Stop` guard stop the listener and close all sessions whenever
// this coroutine ends, including on cancellation.
Task<void> HttpServer::serve() {
  const std::shared_ptr<ServerState> state = state_;
  struct Stop {
    ServerState& state;
    ~Stop() { state.stop(); }
  } stop{*state};
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      // A closed acceptor or a cancellation ends the loop; any other accept error is retried after
      // 0.1 s.
      if (!state->acceptor.is_open() || co_await cancellation_requested()) co_return;
      co_await loop_sleep(0.1);  // out of descriptors, say: try again shortly
      continue;
    }
    // Past `max_connections`, a new socket is closed without any response.
    if (state->sessions.size() >= state->options.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (state->tls) {
      start_session(state, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *state->tls));
    } else {
      start_session(state, beast::tcp_stream(std::move(socket)));
    }
  }
}

}  // namespace dorvane
