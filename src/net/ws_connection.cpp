// Boost.Beast implementation of the Connection interface, over plain TCP for
// ws:// and over TLS for wss://.
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/text.h"
#include "net/connection.h"
#include "net/tls_client.h"

namespace dorvane {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Converts fractional seconds to the steady clock's tick type. duration_cast truncates, so on a
// nanosecond clock 2.5 becomes 2,500,000,000 ticks and anything under one tick becomes zero.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

template <typename Stream>
class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  template <typename... Args>
  explicit BeastConnection(std::shared_ptr<ssl::context> tls, double close_timeout_sec, Args&&... args)
      : tls_(std::move(tls)), close_timeout_sec_(close_timeout_sec), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // Writes one text frame. The first sender sets writing_ and proceeds; a sender that arrives
  // while it is set queues in wait_turn until pass_turn hands it the turn. pass_turn also runs on
  // failure, so a failed write still releases the next queued sender. The text lives in the
  // coroutine frame, which the buffer refers to until async_write completes.
  Task<void> send(std::string text) override {
    const auto self = this->shared_from_this();
    if (writing_) co_await wait_turn();
    writing_ = true;
    try {
      co_await wait_until_writable();
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
    } catch (...) {
      pass_turn();
      throw;
    }
    pass_turn();
  }

  // Reads one whole message. Any read error, including a cancellation or the peer's close, is
  // thrown as system_error. The Message flag records whether the frame was binary.
  Task<Message> recv() override {
    const auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    // The read listens to the caller's cancellation and to the close's
    // deadline, so that a close never waits on a stalled read.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    if (caller.is_connected()) {
      // The handler holds only a weak pointer, so a caller's slot that outlives the connection
      // neither keeps it alive nor reaches a destroyed one.
      caller.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
        if (const auto connection = weak.lock()) connection->read_cancel_.emit(type);
      });
    }
    auto [error, size] = co_await ws_.async_read(
        buffer, asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    // Detached after the read, so that a later cancellation of the caller no longer reaches this
    // connection.
    if (caller.is_connected()) caller.clear();
    if (error) throw boost::system::system_error(error);
    co_return Message{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
  }

  // The closing handshake, bounded: a read still pending may take part in it
  // (it receives the backend's close frame) until the deadline. Past it the
  // pending read and the close are cancelled, which breaks the wait of each
  // for the other when a frame was half received, and in every case the
  // socket is closed at the end.
  Task<void> close() override {
    const auto self = this->shared_from_this();
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(seconds(close_timeout_sec_));
    const auto timed_out = std::make_shared<bool>(false);
    deadline.async_wait([self, timed_out](const boost::system::error_code& error) {
      // When the deadline is cancelled because the close finished in time, the handler sees an
      // error and does nothing.
      if (error) return;
      *timed_out = true;
      self->read_cancel_.emit(asio::cancellation_type::terminal);
      self->close_cancel_.emit(asio::cancellation_type::terminal);
      self->close_socket();
    });
    auto [error] = co_await ws_.async_close(
        websocket::close_code::normal,
        asio::bind_cancellation_slot(close_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    // The timer is cancelled first so its handler cannot fire later; the socket is then closed
    // whatever the handshake's outcome.
    deadline.cancel();
    close_socket();
    // A timeout is reported in preference to the error that the cancelled close itself returned.
    if (*timed_out) throw boost::system::system_error(beast::error::timeout, "closing handshake");
    if (error) throw boost::system::system_error(error);
  }

 private:
  // Beast allows one write in flight: later senders queue here in order.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    // The timer never expires: only a cancel wakes it. woken tells a hand-off of the turn apart
    // from any other cancellation.
    asio::steady_timer timer;
    bool woken = false;
  };

  // Queues the caller until pass_turn wakes it. That wake arrives as an operation_aborted error,
  // which is swallowed because the turn now belongs to this caller. Any other cancellation removes
  // the waiter from the queue and rethrows, and writing_ stays with its current holder.
  Task<void> wait_turn() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    try {
      co_await waiter->timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      if (!waiter->woken) {
        std::erase(waiters_, waiter);
        throw;
      }
    }
  }

  // Waits until the kernel holds less than UNSENT_LIMIT_BYTES unsent (see
  // connect_first): a backend that stops reading then holds the samples in
  // the buffer, not in a socket whose content a reset would lose. The socket
  // is asked first, because the reactor's readiness is edge-triggered: a
  // wait started on a socket that is writable already would last until the
  // next event of any kind.
  Task<void> wait_until_writable() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // After each completed wait the socket is asked again, and the wait resumes while poll still
    // reports no room.
    for (;;) {
      pollfd writable{socket.native_handle(), POLLOUT, 0};
      if (::poll(&writable, 1, 0) != 0) co_return;  // writable, or an error the write reports
      co_await socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
    }
  }

  // Hands the turn to the oldest queued sender, so writes go out in the order their senders
  // arrived. With no one queued, the turn is released.
  void pass_turn() {
    if (waiters_.empty()) {
      writing_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->woken = true;  // the turn passes straight on: writing_ stays set
    next->timer.cancel();
  }

  void close_socket() {
    // Errors are ignored because both the deadline handler and close() call this, so the socket
    // may already be closed.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Declared before ws_, so it is destroyed after it, since members are destroyed in reverse
  // order.
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  double close_timeout_sec_;
  websocket::stream<Stream> ws_;
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal close_cancel_;
  bool writing_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Upgrades an already connected stream. It clears the TCP deadline left from connecting, so that
// the WebSocket timeouts set here govern from then on. It also caps the size of one incoming
// message and runs the HTTP upgrade handshake.
template <typename Conn>
Task<void> open_websocket(Conn& conn, const WsEndpoint& endpoint, const WsSettings& settings) {
  auto& ws = conn.ws();
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = seconds(settings.handshake_timeout_sec);
  timeouts.idle_timeout = seconds(settings.idle_timeout_sec);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(settings.max_message_bytes);
  websocket::response_type response;
  auto [error] = co_await ws.async_handshake(response, endpoint.host_header(), endpoint.target,
                                             asio::as_tuple(asio::use_awaitable));
  // A refused upgrade becomes UpgradeDeclined, which carries the HTTP status and the target; a 403
  // on "/agent" reads "HTTP status 403 for /agent".
  if (error == websocket::error::upgrade_declined) {
    throw UpgradeDeclined(error, response.result_int(), endpoint.target);
  }
  if (error) throw boost::system::system_error(error);
}

}  // namespace

UpgradeDeclined::UpgradeDeclined(boost::system::error_code error, unsigned status, std::string target)
    : boost::system::system_error(error, "HTTP status " + std::to_string(status) + " for " + target),
      status_(status),
      target_(std::move(target)) {}

TlsVerifyError::TlsVerifyError(boost::system::error_code error, long verify_result)
    : boost::system::system_error(error, X509_verify_cert_error_string(verify_result)),
      verify_result_(verify_result) {}

bool is_loopback_host(std::string_view host) {
  if (ascii_upper(host) == "LOCALHOST") return true;
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(host), error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool is_plaintext_remote(const std::string& url) {
  if (!url.starts_with("ws://")) return false;
  try {
    return !is_loopback_host(parse_ws_url(url).host);
  } catch (const WebSocketError&) {
    return true;  // no host that could be loopback
  }
}

// A colon marks an IPv6 literal, which needs brackets. The port is always appended, so host "::1"
// with port "8080" gives "[::1]:8080".
std::string WsEndpoint::host_header() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

WsEndpoint parse_ws_url(const std::string& url) {
  WsEndpoint ep;
  std::string_view rest = url;
  if (rest.starts_with("wss://")) {
    ep.tls = true;
    rest.remove_prefix(6);
  } else if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else {
    throw WebSocketError("not a ws:// or wss:// URL");
  }
  const auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  ep.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (ep.target.front() == '?') ep.target.insert(0, "/");
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw WebSocketError("invalid IPv6 host in URL");
    ep.host = std::string(authority.substr(1, close - 1));
    if (authority.size() > close + 1 && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    // Without brackets, the last colon separates the port. With no colon at all, substr(0, npos)
    // keeps the whole authority as the host.
    const auto colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) throw WebSocketError("URL has no host");
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  return ep;
}

Task<ConnectionPtr> beast_connect(std::string url, WsSettings settings) {
  const WsEndpoint endpoint = parse_ws_url(url);
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto addresses = co_await resolver.async_resolve(endpoint.host, endpoint.port, asio::use_awaitable);

  if (!endpoint.tls) {
    auto conn = std::make_shared<BeastConnection<beast::tcp_stream>>(nullptr, settings.close_timeout_sec, executor);
    auto& tcp_layer = beast::get_lowest_layer(conn->ws());
    tcp_layer.expires_after(seconds(settings.connect_timeout_sec));
    co_await connect_first(tcp_layer, addresses);
    co_await open_websocket(*conn, endpoint, settings);
    co_return conn;
  }

  const std::shared_ptr<ssl::context> tls = client_tls_context();
  auto conn = std::make_shared<BeastConnection<beast::ssl_stream<beast::tcp_stream>>>(tls, settings.close_timeout_sec, executor, *tls);
  auto& tls_stream = conn->ws().next_layer();
  expect_peer(tls_stream, endpoint.host);
  auto& tcp_layer = beast::get_lowest_layer(conn->ws());
  tcp_layer.expires_after(seconds(settings.connect_timeout_sec));
  co_await connect_first(tcp_layer, addresses);
  co_await client_handshake(tls_stream);
  co_await open_websocket(*conn, endpoint, settings);
  co_return conn;
}

Connect beast_connector(WsSettings settings) {
  return [settings](const std::string& url) { return beast_connect(url, settings); };
}

// Counts a boost system_error (which UpgradeDeclined and TlsVerifyError derive from) or a
// WebSocketError as a connection failure; any other exception gives false.
bool is_connection_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error&) {
    return true;
  } catch (const WebSocketError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace dorvane
