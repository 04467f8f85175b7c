/*
 * Runs the development backend: an accept loop hands each TCP connection to a session, and the
 * shared Core answers that session's WebSocket frames and remote-write HTTP requests. Core is held
 * by shared_ptr and captured by the accept loop and the timer coroutines, so those can outlive
 * Backend; the destructor therefore detaches output and aborts live sessions. A session's first
 * frame decides authentication, through a key comparison or a configured raw reply, and afterwards
 * heartbeats and metrics are acknowledged, optionally after a delay. Counters, recorded frames and
 * rule violations are read back through Backend's accessors.
 */
#include "devbackend/backend.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/literal.h"
#include "devbackend/frame_check.h"
#include "devbackend/session.h"
#include "net/protocol.h"

namespace dorvane::devbackend {

namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Awaited operations yield an (error_code, result) pair instead of throwing, so failed accepts and
// timer waits are handled inline.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Returns the raw digest bytes, whose length EVP_Digest reports in size; they are used only for
// comparison.
std::string sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// A text from an agent as a summary line shows it.
std::string show_text(std::string_view text) {
  // Wrapping the text in a Value makes show() render it the same way as frame values in summary
  // lines.
  const Value value{std::string(text)};
  return show(&value);
}

// Text that does not parse counts as not auth_ok instead of throwing.
bool is_auth_ok(std::string_view raw_text) {
  try {
    return frame_type(parse_message(raw_text, false)) == wire::TYPE_AUTH_OK;
  } catch (const ProtocolError&) {
    return false;
  }
}

// A literal address is used as it is. A name is resolved passively and only the first result is
// used, and a failed lookup throws from resolve().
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
  // CRYPTO_memcmp takes the same time whatever the contents, and both digests have the same size.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Core is the SessionHost for every session, so sessions report upgrades, messages, close frames
// and their end back into it.
struct Backend::Core : SessionHost, std::enable_shared_from_this<Core> {
  Core(asio::io_context& io_context, BackendOptions backend_options);

  void start_session(tcp::socket socket);
  // connections counts sessions that upgraded and have not yet ended; on_ended decrements it.
  void on_upgraded() override { ++connections; }
  void on_message(Session& session, std::string_view data, bool binary) override;
  void on_close_frame(unsigned code, std::string_view reason) override {
    ++closes_received;
    report(reason.empty() ? fmt::format("disconnect: close frame from the agent ({})", code)
                          : fmt::format("disconnect: close frame from the agent ({} {})", code, show_text(reason)));
  }
  void on_ended() override { --connections; }
  void report(std::string_view line) override { output.line(line); }
  std::optional<HttpResponse> on_http_request(const HttpRequest& request) override;

  asio::io_context& io;
  BackendOptions options;
  Report output;  // the operator's lines and the frames file
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  // When set, this text is sent verbatim as the answer to each session's first message, in place
  // of the key check.
  std::optional<std::string> first_reply;
  std::optional<std::size_t> close_after;
  // Set once, so the stall applies only to the first session authenticated during Core's lifetime.
  bool stall_scheduled = false;
  std::size_t sessions_accepted = 0, sessions_rejected = 0, closes_received = 0, connections = 0;
  // Weak pointers keep ended sessions from being held alive; both lists are pruned when a new
  // connection arrives.
  std::vector<std::weak_ptr<Session>> sessions;       // every connection, pruned as they end
  std::vector<std::weak_ptr<Session>> authenticated;  // in order of authentication
  std::vector<std::string> violations;                // of the frame and remote-write rules, in order
  RemoteWriteReceiver remote_write;
  bool started = false;

 private:
  std::string answer_first(Session& session, const Value* frame);
  void answer(Session& session, const Value& frame);
  // Sends a reply now, or after the configured delay of acknowledgements.
  void acknowledge(Session& session, std::string reply);
  void schedule_stall(std::weak_ptr<Session> session);
};

Backend::Core::Core(asio::io_context& io_context, BackendOptions backend_options)
    : io(io_context),
      options(std::move(backend_options)),
      output(options.frames_out, options.summary_out),
      acceptor(io_context) {
  // Every option is checked before any TLS setup or socket binding, so a bad combination throws
  // and nothing listens.
  if (options.api_key.empty()) throw BackendOptionError("an API key is required");
  if (options.cert_file.has_value() != options.key_file.has_value()) {
    throw BackendOptionError("TLS needs both a certificate file and a key file");
  }
  if (options.remote_write_failure && !options.remote_write) {
    throw BackendOptionError("a remote-write failure status needs remote write");
  }
  try {
    remote_write.set_failure(options.remote_write_failure);
  } catch (const std::invalid_argument& e) {
    throw BackendOptionError(e.what());
  }
  const auto address = listen_address(io, options.address);
  if (!address.is_loopback() && !options.allow_non_loopback) {
    throw BackendOptionError(fmt::format(
        "refusing to listen on non-loopback address {} (allow remote agents explicitly)", options.address));
  }
  try {
    // The auth_ok reply is serialized once here, so an interval with no JSON form fails at
    // construction and not at the first login.
    serialize(Map{{"type", wire::TYPE_AUTH_OK}, {"heartbeat_interval_sec", options.heartbeat_interval_sec}});
  } catch (const ProtocolError&) {
    throw BackendOptionError("the heartbeat interval has no JSON form");
  }
  if (options.cert_file) {
    try {
      tls.emplace(ssl::context::tls_server);
      // Only TLS 1.2 and later remain enabled.
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls->use_certificate_chain_file(*options.cert_file);
      tls->use_private_key_file(*options.key_file, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      // Load failures become runtime_error, not BackendOptionError, and the message shows both
      // paths through literal_str.
      throw std::runtime_error(fmt::format("cannot load the TLS certificate {} with the key {}: {}",
                                           literal_str(*options.cert_file), literal_str(*options.key_file),
                                           e.code().message()));
    }
  }
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again soon after an earlier listener on it closed.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

void Backend::Core::start_session(tcp::socket socket) {
  std::erase_if(sessions, [](const auto& s) { return s.expired(); });
  std::erase_if(authenticated, [](const auto& s) { return s.expired(); });
  sessions.push_back(
      devbackend::start_session(shared_from_this(), std::move(socket), tls ? &*tls : nullptr, options.path));
}

void Backend::Core::on_message(Session& session, std::string_view data, bool binary) {
  Value frame;
  try {
    frame = parse_message(data, binary);
  } catch (const ProtocolError& e) {
    // A message that does not parse while auth is awaited still gets the first-frame answer with
    // no frame, which rejects the session unless a raw first reply is configured. Later parse
    // failures are only reported.
    const bool first = session.phase() == Session::Phase::AwaitingAuth;
    report(fmt::format("invalid message: {}{}", e.what(), first ? " -> " + answer_first(session, nullptr) : ""));
    return;
  }
  // The masked copy is what gets recorded, summarized and handed to on_frame; the parsed frame is
  // used only to answer.
  const Value masked = output.record(frame);
  const std::size_t frames_received = session.count_frame();
  for (std::string& violation : session.frame_checks().check(data, binary, frame)) {
    report("frame check: " + violation);
    violations.push_back(std::move(violation));
  }

  std::string outcome;
  // Frames in the Rejected or Unauthenticated phase are recorded and checked but get no answer.
  if (session.phase() == Session::Phase::AwaitingAuth) {
    outcome = answer_first(session, &frame);
  } else if (session.phase() == Session::Phase::Authenticated) {
    answer(session, frame);
  }
  report(summary_line(masked, outcome));
  // The count is per session, so with close_after at 3 every new session is closed after its own
  // third frame.
  if (close_after && frames_received >= *close_after) session.close();
  if (options.on_frame) options.on_frame(masked);
}

std::optional<HttpResponse> Backend::Core::on_http_request(const HttpRequest& request) {
  namespace http = boost::beast::http;
  const std::string_view target = request.target();
  // The query string is ignored when matching the path. Returning nullopt means this method gives
  // no response for the request.
  if (!options.remote_write || target.substr(0, target.find('?')) != remote_write::PATH) return std::nullopt;
  auto header = [&](auto field) -> std::optional<std::string> {
    const auto it = request.find(field);
    if (it == request.end()) return std::nullopt;
    return std::string(it->value());
  };
  RemoteWriteRequest received;
  received.method = std::string(request.method_string());
  received.content_encoding = header(http::field::content_encoding);
  received.content_type = header(http::field::content_type);
  received.version = header(remote_write::VERSION_HEADER);
  received.user_agent = header(http::field::user_agent);
  received.body = request.body();
  RemoteWriteAnswer answer = remote_write.receive(received);
  for (std::string& violation : answer.violations) {
    report(violation);
    violations.push_back(std::move(violation));
  }
  report(answer.summary);

  HttpResponse response{static_cast<http::status>(answer.status), request.version()};
  if (!answer.body.empty()) {
    response.set(http::field::content_type, "text/plain");
    response.body() = std::move(answer.body);
  }
  // When the receiver asks for a retry delay, the header is always "1".
  if (answer.retry_after) response.set(http::field::retry_after, "1");
  if (answer.status == 405) response.set(http::field::allow, "POST");
  return response;
}

std::string Backend::Core::answer_first(Session& session, const Value* frame) {
  auto accept = [&] {
    session.set_phase(Session::Phase::Authenticated);
    ++sessions_accepted;
    authenticated.push_back(session.weak_from_this());
    if (options.stall_after_sec && !stall_scheduled) schedule_stall(session.weak_from_this());
  };
  // The configured reply goes out whatever the agent sent. If it is not auth_ok, the session
  // becomes Unauthenticated and is neither closed nor counted as rejected.
  if (first_reply) {
    session.deliver(*first_reply);
    if (is_auth_ok(*first_reply)) {
      accept();
    } else {
      session.set_phase(Session::Phase::Unauthenticated);
    }
    return "raw reply";
  }
  const bool is_auth = frame != nullptr && frame_type(*frame) == wire::TYPE_AUTH;
  const Value* key = is_auth ? frame->find("api_key") : nullptr;
  // The key must be a string and must match, and reject_auth refuses even a matching key.
  if (key != nullptr && key->is_str() && keys_match(options.api_key, key->as_str()) && !options.reject_auth) {
    Value reply = Map{{"type", wire::TYPE_AUTH_OK}};
    // A null interval leaves the field out of the reply.
    if (!options.heartbeat_interval_sec.is_null()) reply.set("heartbeat_interval_sec", options.heartbeat_interval_sec);
    session.deliver(serialize(reply));
    accept();
    return "ok";
  }
  // A missing or unparsed first frame, or one whose type is not auth, gets the first message. An
  // auth frame gets the second message if every login is refused, and otherwise the third.
  const std::string_view message = !is_auth                ? "expected an auth frame first"
                                   : options.reject_auth ? "every login is refused (--reject-auth)"
                                                         : "invalid api key";
  session.deliver(serialize(Map{{"type", wire::TYPE_AUTH_ERROR}, {"message", message}}));
  session.set_phase(Session::Phase::Rejected);
  ++sessions_rejected;
  // The auth_error frame is delivered before the close is requested.
  session.close();
  return "rejected: " + std::string(message);
}

void Backend::Core::schedule_stall(std::weak_ptr<Session> session) {
  stall_scheduled = true;
  // The coroutine holds Core strongly so its options stay readable, but holds the session weakly,
  // so a session that has ended is skipped. Because wait errors come back as a tuple, a cancelled
  // wait still falls through to the lock.
  auto stall = [](std::shared_ptr<Core> core, std::weak_ptr<Session> weak) -> awaitable<void> {
    asio::steady_timer wait(core->io, std::chrono::duration_cast<asio::steady_timer::duration>(
                                          std::chrono::duration<double>(*core->options.stall_after_sec)));
    co_await wait.async_wait(use_tuple);
    if (auto target = weak.lock()) target->stall_then_reset(core->options.stall_for_sec);
  };
  asio::co_spawn(io, stall(shared_from_this(), std::move(session)), asio::detached);
}

void Backend::Core::answer(Session& session, const Value& frame) {
  const std::string_view type = frame_type(frame);
  if (type == wire::TYPE_HEARTBEAT) {
    acknowledge(session, serialize(Map{{"type", wire::TYPE_HEARTBEAT_ACK}}));
  } else if (type == wire::TYPE_METRICS) {
    const Value* seq = frame.find("seq");
    const Value* samples = frame.find("samples");
    const std::size_t count = samples && samples->is_list() ? samples->as_list().size() : 0;
    // For example, with reject_samples at 5 and a frame carrying 3 samples, rejected is 3. A
    // missing seq is echoed as a null Value.
    const auto rejected = static_cast<std::int64_t>(std::min(options.reject_samples, count));
    acknowledge(session, serialize(Map{{"type", wire::TYPE_METRICS_ACK}, {"seq", seq ? *seq : Value()}, {"rejected", rejected}}));
  }
}

void Backend::Core::acknowledge(Session& session, std::string reply) {
  // A delay of zero or less delivers at once. Otherwise each reply gets its own timer and is
  // dropped if its session has ended by then.
  if (options.slow_ack_sec <= 0) {
    session.deliver(std::move(reply));
    return;
  }
  auto later = [](std::shared_ptr<Core> core, std::weak_ptr<Session> weak, std::string text) -> awaitable<void> {
    asio::steady_timer wait(core->io, std::chrono::duration_cast<asio::steady_timer::duration>(
                                          std::chrono::duration<double>(core->options.slow_ack_sec)));
    co_await wait.async_wait(use_tuple);
    if (auto target = weak.lock()) target->deliver(std::move(text));
  };
  asio::co_spawn(io, later(shared_from_this(), session.weak_from_this(), std::move(reply)), asio::detached);
}

Backend::Backend(asio::io_context& io, BackendOptions options)
    : core_(std::make_shared<Core>(io, std::move(options))) {}

Backend::~Backend() {
  // Pending handlers may outlive this object; they must not reach the
  // caller's streams or callback any more.
  core_->output.detach();
  core_->options.on_frame = nullptr;
  boost::system::error_code ignored;
  // Closing the acceptor makes the accept loop exit at its next check.
  core_->acceptor.close(ignored);
  for (const auto& weak : core_->sessions) {
    if (auto session = weak.lock()) session->abort();
  }
}

// Reports the bound port, so a requested port of 0 reads back as the one the system chose.
std::uint16_t Backend::port() const { return core_->acceptor.local_endpoint().port(); }
bool Backend::tls() const { return core_->tls.has_value(); }

void Backend::start() {
  // A second call does nothing, so only one accept loop runs.
  if (core_->started) return;
  core_->started = true;
  auto accept_loop = [](std::shared_ptr<Core> core) -> awaitable<void> {
    while (core->acceptor.is_open()) {
      auto [ec, socket] = co_await core->acceptor.async_accept(use_tuple);
      // Closing the acceptor completes a pending accept, so the loop checks again before using the
      // result.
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

// Unlike the destructor, this closes sessions instead of aborting them and leaves output and
// on_frame attached.
void Backend::stop() {
  boost::system::error_code ignored;
  core_->acceptor.close(ignored);
  for (const auto& weak : core_->sessions) {
    if (auto session = weak.lock()) session->close();
  }
}

const std::vector<Value>& Backend::frames() const { return core_->output.frames(); }
std::size_t Backend::sessions_accepted() const { return core_->sessions_accepted; }
std::size_t Backend::sessions_rejected() const { return core_->sessions_rejected; }
std::size_t Backend::closes_received() const { return core_->closes_received; }
std::size_t Backend::connections() const { return core_->connections; }
const std::vector<std::string>& Backend::violations() const { return core_->violations; }
const RemoteWriteSeries& Backend::remote_write_series() const { return core_->remote_write.series(); }
std::size_t Backend::remote_write_requests() const { return core_->remote_write.requests().size(); }
const std::vector<RemoteWriteRecord>& Backend::remote_write_answers() const { return core_->remote_write.requests(); }
std::string Backend::remote_write_summary() const { return core_->remote_write.summary(); }
void Backend::set_remote_write_failure(std::optional<int> status) { core_->remote_write.set_failure(status); }

void Backend::set_first_reply(std::optional<std::string> raw_text) { core_->first_reply = std::move(raw_text); }
void Backend::close_after_frames(std::optional<std::size_t> n) { core_->close_after = n; }

bool Backend::send_to_agent(const Value& frame) {
  // Walks from the newest authenticated session and sends to the first that is still alive and
  // open; it returns false when none is.
  for (auto it = core_->authenticated.rbegin(); it != core_->authenticated.rend(); ++it) {
    if (auto session = it->lock(); session && session->open()) {
      session->deliver(serialize(frame));
      return true;
    }
  }
  return false;
}

bool Backend::send_command(std::string_view name, std::string_view command_id) {
  // Command frames carry the same wire fields for every name.
  return send_to_agent(Map{{"type", wire::TYPE_COMMAND}, {"command_id", command_id}, {"name", name}});
}

}  // namespace dorvane::devbackend
