#include "devbackend/session.h"

#include <chrono>
#include <deque>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/async.h"
#include "core/value.h"
#include "devbackend/report.h"
#include "net/connection.h"

namespace dorvane::devbackend {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bounds the TLS handshake and the upgrade request of a new connection.
constexpr auto OPENING_TIMEOUT = std::chrono::seconds(10);
// Bounds the WebSocket upgrade and the closing handshake.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(5);
// Largest message accepted from an agent (a full metrics frame is far smaller).
constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// Largest body of a plain HTTP request (a remote-write batch is far smaller).
constexpr std::size_t MAX_REQUEST_BODY_BYTES = 32 * 1024 * 1024;
// How long a kept HTTP connection may wait for its next request.
constexpr auto KEEP_ALIVE_TIMEOUT = std::chrono::seconds(60);
constexpr std::string_view SERVER_NAME = "dorvane-devbackend";

// The path of a request target, without its query.
std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

template <typename NextLayer>
class WsSession final : public Session {
 public:
  using Ptr = std::shared_ptr<WsSession>;
  static constexpr bool TLS = !std::is_same_v<NextLayer, beast::tcp_stream>;

  template <typename... Args>
  WsSession(std::shared_ptr<SessionHost> host, std::string path, Args&&... args)
      : host_(std::move(host)), path_(std::move(path)), ws_(std::forward<Args>(args)...), wake_(ws_.get_executor()) {}

  // The whole life of the connection; `self` keeps the session alive.
  static awaitable<void> run(Ptr self) { co_await self->serve(); }

  void deliver(std::string text) override {
    if (!open()) return;
    queue_.push_back(std::move(text));
    wake_.cancel();
  }

  void close() override {
    if (state_ == State::Opening) {
      abort();
    } else if (state_ == State::Open) {
      close_requested_ = true;
      wake_.cancel();
    }
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    wake_.cancel();
  }

  bool open() const override { return state_ == State::Open && !close_requested_; }

 private:
  enum class State { Opening, Open, Ended };

  awaitable<void> serve() {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(OPENING_TIMEOUT);
    if constexpr (TLS) co_await ws_.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    HttpRequest request;
    // Requests for other paths than the upgrade path, one after another
    // while the client keeps the connection.
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_REQUEST_BODY_BYTES);
      if (first) {
        co_await http::async_read(ws_.next_layer(), buffer, parser, asio::use_awaitable);
      } else {
        lowest.expires_after(KEEP_ALIVE_TIMEOUT);
        auto [ec, size] = co_await http::async_read(ws_.next_layer(), buffer, parser, use_tuple);
        if (ec) {
          // The client closing a kept connection, or leaving it idle, is
          // the usual end of it.
          if (!quiet_end(ec)) host_->report(fmt::format("connection: {}", ec.message()));
          abort();
          co_return;
        }
      }
      request = parser.release();
      if (target_path(request.target()) == path_) break;
      std::optional<HttpResponse> response = host_->on_http_request(request);
      if (!response) {
        co_await refuse(request, http::status::not_found, "not found\n");
        co_return;
      }
      response->set(http::field::server, SERVER_NAME);
      response->keep_alive(request.keep_alive() && response->keep_alive());
      response->prepare_payload();
      auto [ec, size] = co_await http::async_write(ws_.next_layer(), *response, use_tuple);
      if (ec || !response->keep_alive()) {
        if (!ec) co_await shutdown_tls();
        abort();
        co_return;
      }
    }
    if (!websocket::is_upgrade(request)) {
      co_await refuse(request, http::status::upgrade_required, "websocket upgrade required\n");
      co_return;
    }

    // From here on the WebSocket's own timeouts apply.
    lowest.expires_never();
    ws_.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, SERVER_NAME); }));
    ws_.read_message_max(MAX_MESSAGE_BYTES);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_frame_received();
    });
    co_await ws_.async_accept(request, asio::use_awaitable);
    ws_.text(true);

    state_ = State::Open;
    host_->on_upgraded();
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop() && write_loop());
    host_->on_ended();
  }

  // The agent's close frame reaches either the reader (the agent closed
  // first) or our own closing handshake, which reads it itself.
  void close_frame_received() {
    if (close_frame_seen_) return;
    close_frame_seen_ = true;
    const websocket::close_reason& reason = ws_.reason();
    const std::string_view text(reason.reason.data(), reason.reason.size());
    host_->on_close_frame(static_cast<unsigned>(reason.code), text);
  }

  // Ends the session when it ends: the writer stops once state_ is Ended.
  awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) {
        // A clean close was already answered by the read; anything else
        // leaves a socket that is of no more use.
        if (ec != websocket::error::closed) {
          if (!close_frame_seen_ && state_ == State::Open && ec != asio::error::operation_aborted) {
            host_->report(fmt::format("disconnect: connection lost without a close frame ({})", ec.message()));
          }
          abort();
        }
        break;
      }
      try {
        host_->on_message(*this, beast::buffers_to_string(buffer.data()), !ws_.got_text());
      } catch (const std::exception& e) {
        // A fault in handling one agent's frame ends that agent's session only.
        host_->report(fmt::format("session error: {}", e.what()));
        abort();
        break;
      }
      if (stall_sec() > 0) {
        co_await stall_then_reset();
        break;
      }
    }
    state_ = State::Ended;
    wake_.cancel();
  }

  // Leaves what the agent sends unread in the socket, then closes it with
  // that data unread, which makes the kernel reset the connection.
  awaitable<void> stall_then_reset() {
    host_->report(fmt::format("stall: no longer reading this session for {}s", stall_sec()));
    asio::steady_timer pause(ws_.get_executor());
    pause.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(stall_sec())));
    co_await pause.async_wait(use_tuple);
    host_->report("stall: resetting the connection");
    abort();
  }

  awaitable<void> write_loop() {
    while (state_ == State::Open) {
      if (!queue_.empty()) {
        const std::string text = std::move(queue_.front());
        queue_.pop_front();
        auto [ec, size] = co_await ws_.async_write(asio::buffer(text), use_tuple);
        if (ec) co_return;
      } else if (close_requested_) {
        // Completes without error once the agent's close frame has arrived.
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
        if (!ec) close_frame_received();
        co_return;
      } else {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
      }
    }
  }

  awaitable<void> refuse(const HttpRequest& request, http::status status,
                         std::string_view body) {
    host_->report(fmt::format("connection: refused {} ({})", show_target(request.target()),
                              static_cast<unsigned>(status)));
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, SERVER_NAME);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(body);
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(ws_.next_layer(), response, use_tuple);
    co_await shutdown_tls();
    abort();
  }

  awaitable<void> shutdown_tls() {
    if constexpr (TLS) co_await ws_.next_layer().async_shutdown(use_tuple);
  }

  // The ends of a kept HTTP connection that are no failure.
  static bool quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == beast::error::timeout || ec == ssl::error::stream_truncated;
  }

  static std::string show_target(std::string_view target) {
    const Value text{target};
    return show(&text);
  }

  std::shared_ptr<SessionHost> host_;
  const std::string path_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer wake_;  // cancelled to wake the writer
  std::deque<std::string> queue_;
  State state_ = State::Opening;
  bool close_requested_ = false;
  bool close_frame_seen_ = false;
};

}  // namespace

std::shared_ptr<Session> start_session(std::shared_ptr<SessionHost> host, tcp::socket socket, ssl::context* tls,
                                       std::string path) {
  const auto executor = socket.get_executor();
  // Failures before the upgrade (TLS, the HTTP request) end that connection
  // only; closing it ourselves is no failure.
  auto on_end = [host](std::exception_ptr failure) {
    if (failure && !is_cancellation(failure)) host->report(fmt::format("connection: {}", failure_text(failure)));
  };
  if (tls != nullptr) {
    using TlsSession = WsSession<ssl::stream<beast::tcp_stream>>;
    auto session = std::make_shared<TlsSession>(std::move(host), std::move(path), std::move(socket), *tls);
    asio::co_spawn(executor, TlsSession::run(session), on_end);
    return session;
  }
  using PlainSession = WsSession<beast::tcp_stream>;
  auto session = std::make_shared<PlainSession>(std::move(host), std::move(path), std::move(socket));
  asio::co_spawn(executor, PlainSession::run(session), on_end);
  return session;
}

}  // namespace dorvane::devbackend
