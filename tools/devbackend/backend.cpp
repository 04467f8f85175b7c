#include "devbackend/backend.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/async.h"
#include "core/json.h"
#include "core/literal.h"
#include "net/connection.h"
#include "net/protocol.h"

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
constexpr std::string_view REDACTED = "[REDACTED]";
constexpr std::string_view SERVER_NAME = "dorvane-devbackend";

std::string_view type_of(const Value& frame) {
  const Value* type = frame.find("type");
  return type != nullptr && type->is_str() ? std::string_view(type->as_str()) : std::string_view();
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A member as it appears in a summary line: text as it is when that keeps the
// line readable, numbers as number text, "-" when the member is absent.
std::string show(const Value* value) {
  if (value == nullptr) return "-";
  switch (value->kind()) {
    case Value::Kind::Str:
      return printable_ascii(value->as_str()) ? value->as_str() : literal_str(value->as_str());
    case Value::Kind::Int:
      return number_text(value->as_int());
    case Value::Kind::Real:
      return number_text(value->as_real());
    case Value::Kind::Bool:
      return value->as_bool() ? "true" : "false";
    case Value::Kind::Null:
      return "null";
    default:
      try {
        return to_json(*value);
      } catch (const JsonWriteError&) {
        return literal(*value);
      }
  }
}

std::string show_list(const Value* value) {
  if (value == nullptr || !value->is_list()) return show(value);
  std::string out;
  for (const Value& item : value->as_list()) {
    if (!out.empty()) out += ',';
    out += show(&item);
  }
  return out;
}

// Counts in order of first appearance.
class Tally {
 public:
  void add(const std::string& key, std::size_t n = 1) {
    auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == key; });
    if (it == counts_.end()) {
      counts_.emplace_back(key, n);
    } else {
      it->second += n;
    }
    total_ += n;
  }
  std::size_t total() const { return total_; }
  // "cpu:2 memory:2" with separator ":" and " ".
  std::string join(std::string_view between, std::string_view separator) const {
    std::string out;
    for (const auto& [key, n] : counts_) {
      if (!out.empty()) out += separator;
      out += fmt::format("{}{}{}", key, between, n);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::size_t>> counts_;
  std::size_t total_ = 0;
};

Tally samples_by_collector(const Value& metrics) {
  Tally tally;
  const Value* samples = metrics.find("samples");
  if (samples == nullptr || !samples->is_list()) return tally;
  for (const Value& sample : samples->as_list()) tally.add(show(sample.find("collector")));
  return tally;
}

std::string sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

bool is_auth_ok(std::string_view raw_text) {
  try {
    return type_of(parse_message(raw_text, false)) == TYPE_AUTH_OK;
  } catch (const ProtocolError&) {
    return false;
  }
}

// The path of a request target, without its query.
std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

asio::ip::address listen_address(asio::io_context& io, const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", tcp::resolver::passive);
  return results.begin()->endpoint().address();
}

}  // namespace

bool keys_match(std::string_view expected, std::string_view given) {
  // Digests have one length, so neither the length of the given key nor the
  // position of its first wrong byte shows in the time taken.
  const std::string a = sha256(expected), b = sha256(given);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Value mask_secrets(Value frame) {
  if (frame.is_map() && frame.find("api_key") != nullptr) frame.set("api_key", REDACTED);
  return frame;
}

std::string summary_line(const Value& frame, std::string_view outcome) {
  const Value* type = frame.find("type");
  const std::string_view name = type_of(frame);
  std::string line;
  if (name == TYPE_AUTH) {
    line = fmt::format("auth agent={} caps={}", show(frame.find("agent_id")),
                       show_list(frame.find("capabilities")));
  } else if (name == TYPE_HEARTBEAT) {
    line = fmt::format("heartbeat uptime={}", show(frame.find("uptime_sec")));
  } else if (name == TYPE_METRICS) {
    const Tally samples = samples_by_collector(frame);
    line = fmt::format("metrics seq={} samples={} buffered={} [{}]", show(frame.find("seq")),
                       samples.total(), show(frame.find("buffered")), samples.join(":", " "));
  } else if (name == TYPE_COMMAND_ACK) {
    line = fmt::format("command_ack {} {}", show(frame.find("command_id")), show(frame.find("status")));
  } else if (name == TYPE_COMMAND_RESULT) {
    line = fmt::format("command_result {} {} exit={}", show(frame.find("command_id")),
                       show(frame.find("status")), show(frame.find("exit_code")));
  } else {
    line = fmt::format("{} (not an agent frame)", show(type));
  }
  if (!outcome.empty()) line += fmt::format(" -> {}", outcome);
  return line;
}

std::vector<std::string> closing_summary(const std::vector<Value>& frames, std::size_t sessions_accepted,
                                         std::size_t sessions_rejected) {
  Tally types, samples;
  std::optional<std::int64_t> first_seq, last_seq;
  for (const Value& frame : frames) {
    const Value* type = frame.find("type");
    types.add(type != nullptr && type->is_str() ? type->as_str() : show(type));
    if (type_of(frame) != TYPE_METRICS) continue;
    if (const Value* list = frame.find("samples"); list != nullptr && list->is_list()) {
      for (const Value& sample : list->as_list()) samples.add(show(sample.find("collector")));
    }
    const Value* seq = frame.find("seq");
    if (seq != nullptr && seq->kind() == Value::Kind::Int) {
      first_seq = std::min(first_seq.value_or(seq->as_int()), seq->as_int());
      last_seq = std::max(last_seq.value_or(seq->as_int()), seq->as_int());
    }
  }
  auto with_parts = [](const Tally& tally) {
    return tally.total() == 0 ? fmt::format("{}", tally.total())
                              : fmt::format("{} ({})", tally.total(), tally.join(" ", ", "));
  };
  return {
      "frames: " + with_parts(types),
      "samples: " + with_parts(samples),
      first_seq ? fmt::format("seq: {}..{}", *first_seq, *last_seq) : std::string("seq: none"),
      fmt::format("sessions: {} accepted, {} rejected", sessions_accepted, sessions_rejected),
  };
}

// One agent connection as the rest of the backend sees it.
class Session : public std::enable_shared_from_this<Session> {
 public:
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

  Phase phase = Phase::AwaitingAuth;
  std::size_t frames_received = 0;
};

struct Backend::Core : std::enable_shared_from_this<Core> {
  Core(asio::io_context& io_context, BackendOptions backend_options);

  void start_session(tcp::socket socket);
  void on_message(Session& session, std::string_view data, bool binary);
  void on_close_frame() { ++closes_received; }
  void on_upgraded() { ++connections; }
  void on_ended() { --connections; }
  void report(std::string_view line);

  asio::io_context& io;
  BackendOptions options;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::optional<std::string> first_reply;
  std::optional<std::size_t> close_after;
  std::vector<Value> frames;
  std::size_t sessions_accepted = 0, sessions_rejected = 0, closes_received = 0, connections = 0;
  std::vector<std::weak_ptr<Session>> sessions;       // every connection, pruned as they end
  std::vector<std::weak_ptr<Session>> authenticated;  // in order of authentication
  bool started = false;

 private:
  std::string answer_first(Session& session, const Value* frame);
  void answer(Session& session, const Value& frame);
};

namespace {

template <typename NextLayer>
class WsSession final : public Session {
 public:
  using Ptr = std::shared_ptr<WsSession>;
  static constexpr bool TLS = !std::is_same_v<NextLayer, beast::tcp_stream>;

  template <typename... Args>
  explicit WsSession(std::shared_ptr<Backend::Core> core, Args&&... args)
      : core_(std::move(core)), ws_(std::forward<Args>(args)...), wake_(ws_.get_executor()) {}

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
    http::request<http::string_body> request;
    co_await http::async_read(ws_.next_layer(), buffer, request, asio::use_awaitable);
    if (target_path(request.target()) != core_->options.path) {
      co_await refuse(request, http::status::not_found, "not found\n");
      co_return;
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
    core_->on_upgraded();
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop() && write_loop());
    core_->on_ended();
  }

  // The agent's close frame reaches either the reader (the agent closed
  // first) or our own closing handshake, which reads it itself.
  void close_frame_received() {
    if (close_frame_seen_) return;
    close_frame_seen_ = true;
    core_->on_close_frame();
  }

  // Ends the session when it ends: the writer stops once state_ is Ended.
  awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) {
        // A clean close was already answered by the read; anything else
        // leaves a socket that is of no more use.
        if (ec != websocket::error::closed) abort();
        break;
      }
      try {
        core_->on_message(*this, beast::buffers_to_string(buffer.data()), !ws_.got_text());
      } catch (const std::exception& e) {
        // A fault in handling one agent's frame ends that agent's session only.
        core_->report(fmt::format("session error: {}", e.what()));
        abort();
        break;
      }
    }
    state_ = State::Ended;
    wake_.cancel();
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

  awaitable<void> refuse(const http::request<http::string_body>& request, http::status status,
                         std::string_view body) {
    core_->report(fmt::format("connection: refused {} ({})", show_target(request.target()),
                              static_cast<unsigned>(status)));
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, SERVER_NAME);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(body);
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(ws_.next_layer(), response, use_tuple);
    if constexpr (TLS) co_await ws_.next_layer().async_shutdown(use_tuple);
    abort();
  }

  static std::string show_target(std::string_view target) {
    const Value text{target};
    return show(&text);
  }

  std::shared_ptr<Backend::Core> core_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer wake_;  // cancelled to wake the writer
  std::deque<std::string> queue_;
  State state_ = State::Opening;
  bool close_requested_ = false;
  bool close_frame_seen_ = false;
};

}  // namespace

Backend::Core::Core(asio::io_context& io_context, BackendOptions backend_options)
    : io(io_context), options(std::move(backend_options)), acceptor(io_context) {
  if (options.api_key.empty()) throw BackendOptionError("an API key is required");
  if (options.cert_file.has_value() != options.key_file.has_value()) {
    throw BackendOptionError("TLS needs both a certificate file and a key file");
  }
  const auto address = listen_address(io, options.address);
  if (!address.is_loopback() && !options.allow_non_loopback) {
    throw BackendOptionError(fmt::format(
        "refusing to listen on non-loopback address {} (allow remote agents explicitly)", options.address));
  }
  try {
    serialize(Map{{"type", TYPE_AUTH_OK}, {"heartbeat_interval_sec", options.heartbeat_interval_sec}});
  } catch (const ProtocolError&) {
    throw BackendOptionError("the heartbeat interval has no JSON form");
  }
  if (options.cert_file) {
    try {
      tls.emplace(ssl::context::tls_server);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls->use_certificate_chain_file(*options.cert_file);
      tls->use_private_key_file(*options.key_file, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error(fmt::format("cannot load the TLS certificate {} with the key {}: {}",
                                           literal_str(*options.cert_file), literal_str(*options.key_file),
                                           e.code().message()));
    }
  }
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

void Backend::Core::start_session(tcp::socket socket) {
  std::erase_if(sessions, [](const auto& s) { return s.expired(); });
  std::erase_if(authenticated, [](const auto& s) { return s.expired(); });
  // Failures before the upgrade (TLS, the HTTP request) end that connection
  // only; closing it ourselves is no failure.
  auto on_end = [core = shared_from_this()](std::exception_ptr failure) {
    if (failure && !is_cancellation(failure)) core->report(fmt::format("connection: {}", failure_text(failure)));
  };
  if (tls) {
    using TlsSession = WsSession<ssl::stream<beast::tcp_stream>>;
    auto session = std::make_shared<TlsSession>(shared_from_this(), std::move(socket), *tls);
    sessions.push_back(session);
    asio::co_spawn(io, TlsSession::run(session), on_end);
  } else {
    using PlainSession = WsSession<beast::tcp_stream>;
    auto session = std::make_shared<PlainSession>(shared_from_this(), std::move(socket));
    sessions.push_back(session);
    asio::co_spawn(io, PlainSession::run(session), on_end);
  }
}

void Backend::Core::report(std::string_view line) {
  if (options.summary_out != nullptr) *options.summary_out << line << '\n' << std::flush;
}

void Backend::Core::on_message(Session& session, std::string_view data, bool binary) {
  Value frame;
  try {
    frame = parse_message(data, binary);
  } catch (const ProtocolError& e) {
    const bool first = session.phase == Session::Phase::AwaitingAuth;
    report(fmt::format("invalid message: {}{}", e.what(), first ? " -> " + answer_first(session, nullptr) : ""));
    return;
  }
  const Value masked = mask_secrets(frame);
  frames.push_back(masked);
  if (options.frames_out != nullptr) *options.frames_out << to_json(masked) << '\n' << std::flush;
  ++session.frames_received;

  std::string outcome;
  if (session.phase == Session::Phase::AwaitingAuth) {
    outcome = answer_first(session, &frame);
  } else if (session.phase == Session::Phase::Authenticated) {
    answer(session, frame);
  }
  report(summary_line(masked, outcome));
  if (close_after && session.frames_received >= *close_after) session.close();
  if (options.on_frame) options.on_frame(masked);
}

std::string Backend::Core::answer_first(Session& session, const Value* frame) {
  auto accept = [&] {
    session.phase = Session::Phase::Authenticated;
    ++sessions_accepted;
    authenticated.push_back(session.weak_from_this());
  };
  if (first_reply) {
    session.deliver(*first_reply);
    if (is_auth_ok(*first_reply)) {
      accept();
    } else {
      session.phase = Session::Phase::Unauthenticated;
    }
    return "raw reply";
  }
  const bool is_auth = frame != nullptr && type_of(*frame) == TYPE_AUTH;
  const Value* key = is_auth ? frame->find("api_key") : nullptr;
  if (key != nullptr && key->is_str() && keys_match(options.api_key, key->as_str())) {
    Value reply = Map{{"type", TYPE_AUTH_OK}};
    if (!options.heartbeat_interval_sec.is_null()) reply.set("heartbeat_interval_sec", options.heartbeat_interval_sec);
    session.deliver(serialize(reply));
    accept();
    return "ok";
  }
  const std::string_view message = is_auth ? "invalid api key" : "expected an auth frame first";
  session.deliver(serialize(Map{{"type", TYPE_AUTH_ERROR}, {"message", message}}));
  session.phase = Session::Phase::Rejected;
  ++sessions_rejected;
  session.close();
  return "rejected";
}

void Backend::Core::answer(Session& session, const Value& frame) {
  const std::string_view type = type_of(frame);
  if (type == TYPE_HEARTBEAT) {
    session.deliver(serialize(Map{{"type", TYPE_HEARTBEAT_ACK}}));
  } else if (type == TYPE_METRICS) {
    const Value* seq = frame.find("seq");
    session.deliver(serialize(Map{{"type", TYPE_METRICS_ACK}, {"seq", seq ? *seq : Value()}, {"rejected", 0}}));
  }
}

Backend::Backend(asio::io_context& io, BackendOptions options)
    : core_(std::make_shared<Core>(io, std::move(options))) {}

Backend::~Backend() {
  // Pending handlers may outlive this object; they must not reach the
  // caller's streams or callback any more.
  core_->options.frames_out = nullptr;
  core_->options.summary_out = nullptr;
  core_->options.on_frame = nullptr;
  boost::system::error_code ignored;
  core_->acceptor.close(ignored);
  for (const auto& weak : core_->sessions) {
    if (auto session = weak.lock()) session->abort();
  }
}

std::uint16_t Backend::port() const { return core_->acceptor.local_endpoint().port(); }
bool Backend::tls() const { return core_->tls.has_value(); }

void Backend::start() {
  if (core_->started) return;
  core_->started = true;
  auto accept_loop = [](std::shared_ptr<Core> core) -> awaitable<void> {
    while (core->acceptor.is_open()) {
      auto [ec, socket] = co_await core->acceptor.async_accept(use_tuple);
      if (!core->acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: let the moment pass.
        asio::steady_timer pause(core->io, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      core->start_session(std::move(socket));
    }
  };
  asio::co_spawn(core_->io, accept_loop(core_), asio::detached);
}

void Backend::stop() {
  boost::system::error_code ignored;
  core_->acceptor.close(ignored);
  for (const auto& weak : core_->sessions) {
    if (auto session = weak.lock()) session->close();
  }
}

const std::vector<Value>& Backend::frames() const { return core_->frames; }
std::size_t Backend::sessions_accepted() const { return core_->sessions_accepted; }
std::size_t Backend::sessions_rejected() const { return core_->sessions_rejected; }
std::size_t Backend::closes_received() const { return core_->closes_received; }
std::size_t Backend::connections() const { return core_->connections; }

void Backend::set_first_reply(std::optional<std::string> raw_text) { core_->first_reply = std::move(raw_text); }
void Backend::close_after_frames(std::optional<std::size_t> n) { core_->close_after = n; }

bool Backend::send_to_agent(const Value& frame) {
  for (auto it = core_->authenticated.rbegin(); it != core_->authenticated.rend(); ++it) {
    if (auto session = it->lock(); session && session->open()) {
      session->deliver(serialize(frame));
      return true;
    }
  }
  return false;
}

bool Backend::send_command(std::string_view name, std::string_view command_id) {
  return send_to_agent(Map{{"type", TYPE_COMMAND}, {"command_id", command_id}, {"name", name}});
}

}  // namespace dorvane::devbackend
