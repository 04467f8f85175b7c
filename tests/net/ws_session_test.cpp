// Real WebSocket sessions over loopback: the session client against the
// development backend, over ws:// and over wss:// with a CA made at test time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "agent/buffer.h"
#include "devbackend/backend.h"
#include "platform/process.h"
#include "net/connection_report.h"
#include "net/ws_client.h"
#include "test_pki.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace beast = boost::beast;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestPki;

constexpr const char* API_KEY = "dorvane_test_SESSIONKEY42";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {  // nullopt: unset
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class WsSessionTest : public ::testing::Test {
 protected:
  WsSessionTest() { configure_logging(INFO, &log_); }
  ~WsSessionTest() override {
    configure_logging();
    EXPECT_EQ(log_.str().find("SESSIONKEY42"), std::string::npos) << log_.str();
  }

  devbackend::Backend& backend(std::optional<std::string> cert = {}, std::optional<std::string> key = {}) {
    devbackend::BackendOptions options;
    options.port = 0;
    options.api_key = API_KEY;
    options.heartbeat_interval_sec = 0.2;
    options.cert_file = std::move(cert);
    options.key_file = std::move(key);
    backend_ = std::make_unique<devbackend::Backend>(io_, std::move(options));
    backend_->start();
    return *backend_;
  }

  WsClient& client(const std::string& url) {
    WsClient::Options options;
    options.connect = beast_connector();
    options.random = [] { return 0.0; };  // quick, predictable back-off
    options.uptime = [] { return 1.0; };
    options.on_frame = [this](const Value& frame) { frames_.push_back(frame); };
    options.on_event = [this](SessionEvent event, const std::exception_ptr& failure) {
      if (event == SessionEvent::Retrying) failures_.push_back(failure);
    };
    client_ = std::make_unique<WsClient>(url, AgentIdentity{"agent-s", API_KEY, "0.1.0", "host-s", {"cpu"}},
                                         std::move(options));
    asio::co_spawn(io_, client_->run(), asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                     client_done_ = true;
                   }));
    return *client_;
  }

  // Runs the loop until `done` holds or the deadline passes.
  template <typename Pred>
  bool run_until(Pred done, double seconds = 10.0) {
    return testing::run_io_until(io_, std::move(done), seconds);
  }

  // Stops the client the way the runtime does: stop, then cancel.
  void finish() {
    if (!client_) return;
    client_->stop();
    cancel_.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until([&] { return client_done_; }));
  }

  std::size_t backend_frames_of(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& f : backend_->frames()) n += f.find("type")->as_str() == type;
    return n;
  }

  std::ostringstream log_;
  asio::io_context io_;
  std::unique_ptr<devbackend::Backend> backend_;
  std::unique_ptr<WsClient> client_;
  asio::cancellation_signal cancel_;
  bool client_done_ = false;
  std::vector<Value> frames_;
  std::vector<std::exception_ptr> failures_;  // of each failed session, in order
};

TEST_F(WsSessionTest, PlainSessionAuthenticatesHeartbeatsAndClosesWithTheHandshake) {
  auto& server = backend();
  client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
  ASSERT_TRUE(run_until([&] { return backend_frames_of("heartbeat") >= 3; }));
  EXPECT_EQ(server.sessions_accepted(), 1u);
  EXPECT_EQ(server.frames().front().find("api_key")->as_str(), "[REDACTED]");  // the key did arrive, masked there
  EXPECT_TRUE(client_->has_live_connection());
  EXPECT_GE(frames_.size(), 2u);  // heartbeat_ack frames reached on_frame
  finish();
  EXPECT_TRUE(run_until([&] { return server.closes_received() == 1; }));
  EXPECT_THAT(log_.str(), HasSubstr("INFO dorvane_agent.ws_client: authenticated\n"));
  EXPECT_EQ(log_.str().find("reconnect"), std::string::npos) << log_.str();
}

TEST_F(WsSessionTest, ConcurrentSendersNeverInterleave) {
  auto& server = backend();
  client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
  ASSERT_TRUE(run_until([&] { return client_->has_live_connection(); }));
  const std::string payload(20000, 'x');
  int sent = 0;
  for (int i = 0; i < 40; ++i) {
    Value frame(Map{{Value("type"), Value("probe")}, {Value("n"), Value(i)}, {Value("pad"), Value(payload)}});
    asio::co_spawn(io_, client_->send_frame(std::move(frame)), [&](std::exception_ptr e) { sent += !e; });
  }
  ASSERT_TRUE(run_until([&] { return backend_frames_of("probe") == 40; }));
  EXPECT_EQ(sent, 40);
  std::vector<std::int64_t> order;
  for (const auto& f : server.frames()) {
    if (f.find("type")->as_str() == "probe") {
      order.push_back(f.find("n")->as_int());
      EXPECT_EQ(f.find("pad")->as_str().size(), payload.size());
    }
  }
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<std::int64_t>(i));
  finish();
}

TEST_F(WsSessionTest, ServerClosingMidSessionLeadsToAReconnect) {
  auto& server = backend();
  server.close_after_frames(3);  // auth and two heartbeats
  client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
  ASSERT_TRUE(run_until([&] { return server.sessions_accepted() == 2; }));
  EXPECT_THAT(log_.str(), HasSubstr("reconnect in 0.8s (attempt 1): "));
  finish();
}

// What the operator is told of a wrong path and of a port nobody listens on.
TEST_F(WsSessionTest, WrongPathAndClosedPortAreToldInWords) {
  auto& server = backend();
  const std::string wrong_path = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agnet";
  client(wrong_path);
  ASSERT_TRUE(run_until([&] { return !failures_.empty(); }));
  const ConnectionTrouble declined = describe_connection_failure(failures_.front(), wrong_path);
  EXPECT_EQ(declined.cause, "the backend answered 404 for /ws/agnet");
  EXPECT_EQ(declined.hint, "check server.url");
  finish();

  // A port that was just free: nothing listens there.
  asio::ip::tcp::acceptor probe(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string closed_port = "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/ws/agent";
  probe.close();
  failures_.clear();
  client_done_ = false;
  client(closed_port);
  ASSERT_TRUE(run_until([&] { return !failures_.empty(); }));
  EXPECT_THAT(describe_connection_failure(failures_.front(), closed_port).cause,
              ::testing::StartsWith("connection refused by 127.0.0.1:"));
  finish();
}

TEST_F(WsSessionTest, WrongKeyIsRejectedAndRetried) {
  auto& server = backend();
  client_ = nullptr;
  WsClient::Options options;
  options.connect = beast_connector();
  options.random = [] { return 0.0; };
  options.uptime = [] { return 1.0; };
  WsClient wrong("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent",
                 AgentIdentity{"agent-s", "dorvane_test_WRONG", "0.1.0", "h", {}}, std::move(options));
  bool done = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io_, wrong.run(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
  ASSERT_TRUE(run_until([&] { return server.sessions_rejected() == 2; }));
  EXPECT_THAT(log_.str(), HasSubstr("(attempt 1): 'invalid api key'"));
  wrong.stop();
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(run_until([&] { return done; }));
}

// A backend that accepts one session, answers `auth` with `auth_ok` (and
// whatever frames it is told to send next), then misbehaves: it sends the
// first part of a frame and stalls, or it stops reading and so never answers
// the closing handshake. Its socket stays open until the test ends.
class MisbehavingPeer {
 public:
  enum class Fault { HalfFrame, IgnoresClose };

  MisbehavingPeer(asio::io_context& io, Fault fault, std::vector<std::string> frames_after_auth = {})
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), fault_(fault), frames_(std::move(frames_after_auth)) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/agent"; }
  bool misbehaving() const { return misbehaving_; }

  // Everything the agent sent after the peer began to misbehave, up to the
  // end of the connection; `ended` turns true when the agent closed it.
  const std::string& bytes_after() const { return after_; }
  bool ended() const { return ended_; }

 private:
  Task<void> serve() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    ws_ = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(std::move(socket));
    co_await ws_->async_accept(asio::use_awaitable);
    beast::flat_buffer auth;
    co_await ws_->async_read(auth, asio::use_awaitable);
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(std::string(R"({"type":"auth_ok","heartbeat_interval_sec":60})")),
                              asio::use_awaitable);
    for (const auto& frame : frames_) co_await ws_->async_write(asio::buffer(frame), asio::use_awaitable);
    auto& raw = beast::get_lowest_layer(*ws_).socket();
    if (fault_ == Fault::HalfFrame) {
      // An unmasked text frame announced with 200 bytes of payload, 20 of them sent.
      const std::string half = std::string("\x81\x7e\x00\xc8", 4) + std::string(20, 'x');
      co_await asio::async_write(raw, asio::buffer(half), asio::use_awaitable);
    }
    misbehaving_ = true;
    // Takes what arrives (heartbeats, a close frame) and never answers.
    std::array<char, 4096> chunk;
    for (;;) {
      auto [error, n] = co_await raw.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      after_.append(chunk.data(), n);
      if (error) break;
    }
    ended_ = true;
  }

  asio::ip::tcp::acceptor acceptor_;
  Fault fault_;
  std::vector<std::string> frames_;
  std::unique_ptr<beast::websocket::stream<beast::tcp_stream>> ws_;
  bool misbehaving_ = false;
  std::string after_;
  bool ended_ = false;
};

// Stop ends the session in bounded time however the backend behaves: the
// closing handshake is given 2 s, then the socket is closed. (Without the
// bound a half-received frame held the close until Beast's own 30 s timer.)
class WsStopTest : public WsSessionTest {
 protected:
  void expect_bounded_stop(MisbehavingPeer::Fault fault) {
    MisbehavingPeer peer(io_, fault);
    client(peer.url());
    ASSERT_TRUE(run_until([&] { return peer.misbehaving() && client_->has_live_connection(); }));
    run_until([] { return false; }, 0.3);  // the agent's read takes in what was sent

    const auto stopped_at = std::chrono::steady_clock::now();
    client_->stop();
    cancel_.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until([&] { return client_done_; }, 8.0)) << "the session did not end";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
    EXPECT_FALSE(client_->has_live_connection());
    // The agent sent its close frame (opcode 8) and waited for the answer...
    EXPECT_NE(peer.bytes_after().find('\x88'), std::string::npos);
    EXPECT_GE(took, 1.5);
    // ...then closed the socket: the peer sees the end of the connection.
    EXPECT_TRUE(run_until([&] { return peer.ended(); }, 2.0));
  }
};

TEST_F(WsStopTest, EndsWhileAFrameIsHalfReceived) { expect_bounded_stop(MisbehavingPeer::Fault::HalfFrame); }

TEST_F(WsStopTest, EndsWhenTheBackendNeverAnswersTheClose) {
  expect_bounded_stop(MisbehavingPeer::Fault::IgnoresClose);
}

// A backend that stops reading: sends stop completing once the kernel holds a
// little unsent data, so a stall keeps the samples in the agent's buffer
// instead of in a socket whose content a reset would throw away. (Without the
// bound the kernel took megabytes before the first send waited.)
TEST_F(WsSessionTest, ABackendThatStopsReadingHoldsTheSendsBackEarly) {
  using asio::ip::tcp;
  // The backend's receive window is kept small, as a busy backend's would be.
  tcp::acceptor acceptor(io_);
  acceptor.open(tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  std::unique_ptr<beast::websocket::stream<beast::tcp_stream>> peer;
  asio::co_spawn(io_, [&]() -> Task<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    peer = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(std::move(socket));
    co_await peer->async_accept(asio::use_awaitable);  // and never reads again
  }, asio::detached);

  constexpr std::size_t FRAME_BYTES = 4096;
  std::size_t sent_bytes = 0;
  bool connected = false;
  asio::co_spawn(io_, [&]() -> Task<void> {
    const ConnectionPtr connection =
        co_await beast_connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    connected = true;
    for (;;) {
      co_await connection->send(std::string(FRAME_BYTES, 'x'));
      sent_bytes += FRAME_BYTES;
    }
  }, asio::detached);
  ASSERT_TRUE(run_until([&] { return connected; }));
  // Runs until the sends have stalled for half a second.
  std::size_t last = SIZE_MAX;
  while (sent_bytes != last) {
    last = sent_bytes;
    run_until([] { return false; }, 0.5);
  }
  // The backend's window (a few times 16 KiB on loopback) plus the bound on
  // what may sit unsent, with room for one frame more.
  EXPECT_GT(sent_bytes, 0u);
  EXPECT_LT(sent_bytes, 256u * 1024) << "the kernel took " << sent_bytes << " bytes the backend never read";
  io_.stop();
}

// A number of any length in a frame from the backend is read as a number, not
// dropped.
TEST_F(WsSessionTest, FramesWithNumbersOfAnyLengthReachTheRuntime) {
  const std::string digits = "9" + std::string(9999, '7');
  MisbehavingPeer peer(io_, MisbehavingPeer::Fault::IgnoresClose,
                       {R"({"type":"metrics_ack","seq":)" + digits + R"(,"rejected":-)" + digits + "}"});
  client(peer.url());
  ASSERT_TRUE(run_until([&] { return !frames_.empty(); }));
  const Value& ack = frames_.front();
  EXPECT_EQ(ack.find("type")->as_str(), "metrics_ack");
  ASSERT_EQ(ack.find("seq")->kind(), Value::Kind::BigInt);
  EXPECT_EQ(ack.find("seq")->as_big_int().digits, digits);
  EXPECT_EQ(ack.find("rejected")->as_big_int().digits, "-" + digits);
  finish();
}

// The descriptors of this process: number and what it points at.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().find("/fd") != std::string::npos) continue;  // the listing itself
    found.emplace(std::stoi(entry.path().filename().string()), target.string());
  }
  return found;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// Everything the agent opens while it runs a session and keeps its buffer is
// close-on-exec, and an update command's child sees nothing of it: its
// standard input and the pipe of its output, no more.
TEST_F(WsSessionTest, AgentDescriptorsAreCloseOnExecAndNoChildInheritsThem) {
  auto& server = backend();
  const auto before = open_descriptors();
  TempDir dir;
  MetricBuffer buffer(dir.file("buffer.sqlite"), 100);
  buffer.enqueue(R"({"collector": "cpu"})");
  client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
  ASSERT_TRUE(run_until([&] { return client_->has_live_connection(); }));

  std::size_t agent_descriptors = 0;
  bool saw_buffer = false;
  bool saw_connection = false;
  for (const auto& [fd, target] : open_descriptors()) {
    if (before.contains(fd)) continue;
    if (target.starts_with("socket:") && local_port(fd) == server.port()) continue;  // the backend's side
    ++agent_descriptors;
    saw_buffer = saw_buffer || target.find("buffer.sqlite") != std::string::npos;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ") is inherited by exec";
    if (target.starts_with("socket:") && local_port(fd) != 0) {
      // The connection sends each frame at once (no Nagle delay).
      saw_connection = true;
      int no_delay = 0;
      socklen_t size = sizeof no_delay;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
      EXPECT_NE(no_delay, 0) << "descriptor " << fd;
    }
  }
  EXPECT_TRUE(saw_buffer);
  EXPECT_TRUE(saw_connection);
  EXPECT_GE(agent_descriptors, 2u);  // at least the buffer and the connection

  std::string listing;
  bool child_done = false;
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        const std::vector<std::string> argv{"/bin/sh", "-c", "ls /proc/$$/fd"};
        const auto executor = co_await asio::this_coro::executor;
        ChildProcess child = ChildProcess::spawn(executor, argv);
        co_await child.read_output([&](std::string_view bytes) { listing += bytes; });
        co_await child.wait_exit();
      },
      [&](std::exception_ptr) { child_done = true; });
  ASSERT_TRUE(run_until([&] { return child_done; }));
  EXPECT_EQ(listing, "0\n1\n2\n");
  finish();
}

class WssSessionTest : public WsSessionTest {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static TestPki* pki_;
};
TestPki* WssSessionTest::pki_ = nullptr;

TEST_F(WssSessionTest, TrustedCertificateAndMatchingHostNameGiveASession) {
  ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
  auto& server = backend(pki_->file("good.pem"), pki_->file("good.key"));
  // The CA named by SSL_CERT_FILE, or found by its hashed name in
  // SSL_CERT_DIR with no bundle file at all.
  struct Store {
    std::optional<std::string> file, dir;
  };
  const Store stores[] = {{pki_->file("ca.pem"), std::nullopt}, {std::nullopt, pki_->file("ca-dir")}};
  for (const auto& store : stores) {
    ScopedEnv file("SSL_CERT_FILE", store.file);
    ScopedEnv dir("SSL_CERT_DIR", store.dir);
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      client("wss://" + host + ":" + std::to_string(server.port()) + "/ws/agent");
      const std::size_t before = server.sessions_accepted();
      ASSERT_TRUE(run_until([&] { return server.sessions_accepted() == before + 1; }))
          << store.file.value_or(*store.dir) << " " << host << log_.str();
      finish();
      client_done_ = false;
    }
  }
  EXPECT_EQ(log_.str().find("reconnect"), std::string::npos) << log_.str();
}

TEST_F(WssSessionTest, UntrustedCertificateOrWrongHostNameIsRefused) {
  ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
  struct Case {
    std::string trust;  // the trust store the client uses
    std::string cert;   // what the server presents
    std::string cause;  // as the operator is told
  };
  const Case cases[] = {
      {pki_->file("good.pem"), "good", "TLS certificate not trusted"},  // a store without the CA
      {pki_->file("ca.pem"), "other", "host name mismatch"},            // made out to another host
  };
  for (const auto& c : cases) {
    log_.str("");
    failures_.clear();
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    ScopedEnv no_dir("SSL_CERT_DIR", pki_->file("empty-dir"));
    auto& server = backend(pki_->file(c.cert + ".pem"), pki_->file(c.cert + ".key"));
    client("wss://localhost:" + std::to_string(server.port()) + "/ws/agent");
    ASSERT_TRUE(run_until([&] { return log_.str().find("(attempt 2)") != std::string::npos; })) << c.cert;
    EXPECT_EQ(server.sessions_accepted(), 0u);
    EXPECT_THAT(log_.str(), HasSubstr("certificate verify failed")) << log_.str();
    ASSERT_FALSE(failures_.empty());
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws/agent";
    EXPECT_THAT(describe_connection_failure(failures_.front(), url).cause, ::testing::StartsWith(c.cause));
    EXPECT_FALSE(client_->has_live_connection());
    finish();
    client_done_ = false;
  }
}

// A TLS server on loopback that offers TLS 1.1 at most (at security level 0,
// where this OpenSSL still makes such handshakes), with the certificate the
// test CA made out to localhost. It counts how the handshakes ended.
class OldTlsServer {
 public:
  OldTlsServer(asio::io_context& io, const TestPki& pki)
      : tls_(asio::ssl::context::tls_server), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX* const context = tls_.native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    tls_.use_certificate_chain_file(pki.file("good.pem"));
    tls_.use_private_key_file(pki.file("good.key"), asio::ssl::context::pem);
    asio::co_spawn(io, serve(), asio::detached);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int completed() const { return completed_; }
  int refused() const { return refused_; }

 private:
  Task<void> serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor_.get_executor(), handshake(std::move(socket)), asio::detached);
    }
  }

  Task<void> handshake(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    ++(error ? refused_ : completed_);
  }

  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  int completed_ = 0;
  int refused_ = 0;
};

// The agent asks for TLS 1.2 or later itself: a host whose OpenSSL
// configuration allows TLS 1.0 and 1.1 at security level 0 does not make it
// accept a backend that offers only TLS 1.1.
TEST_F(WssSessionTest, ABackendOfferingOnlyOldTlsIsRefusedWhateverTheSystemAllows) {
  ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
  OldTlsServer server(io_, *pki_);

  // A client that allows TLS 1.1 completes a handshake: the refusal below is
  // the agent's own.
  asio::ssl::context old_client(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(old_client.native_handle(), TLS1_VERSION);
  SSL_CTX_set_cipher_list(old_client.native_handle(), "DEFAULT:@SECLEVEL=0");
  asio::ssl::stream<asio::ip::tcp::socket> probe(io_, old_client);
  bool probed = false;
  boost::system::error_code probe_error;
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        co_await probe.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                                  asio::use_awaitable);
        auto [error] = co_await probe.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        probe_error = error;
      },
      [&](std::exception_ptr) { probed = true; });
  ASSERT_TRUE(run_until([&] { return probed && server.completed() + server.refused() == 1; }));
  if (probe_error) GTEST_SKIP() << "this OpenSSL makes no TLS 1.1 handshake even at security level 0: " << probe_error.message();
  ASSERT_EQ(server.completed(), 1);

  // The whole agent, under an OpenSSL configuration that allows TLS 1.0 and
  // security level 0 to every program that does not ask for more.
  TempDir dir;
  const std::string openssl_conf = dir.write("openssl.cnf",
                                             "openssl_conf = openssl_init\n"
                                             "[openssl_init]\nssl_conf = ssl_sect\n"
                                             "[ssl_sect]\nsystem_default = system_default_sect\n"
                                             "[system_default_sect]\nMinProtocol = TLSv1\n"
                                             "CipherString = DEFAULT:@SECLEVEL=0\n");
  const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws/agent";
  const std::string config = dir.write("agent.yaml",
                                       "agent: {id: tls-agent}\n"
                                       "authentication: {api_key: " + std::string(API_KEY) + "}\n"
                                       "server: {url: '" + url + "'}\n"
                                       "collectors: {gpu: false}\n"
                                       "buffer: {path: '" + dir.file("buffer.sqlite") + "'}\n");
  const std::vector<std::string> argv = {"/usr/bin/env",
                                         "OPENSSL_CONF=" + openssl_conf,
                                         "SSL_CERT_FILE=" + pki_->file("ca.pem"),
                                         "SSL_CERT_DIR=" + dir.file("no-such-dir"),
                                         DORVANE_AGENT_BINARY,
                                         "run",
                                         "--config",
                                         config};
  std::optional<ChildProcess> agent;
  std::string output;
  bool ended = false;
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        agent.emplace(ChildProcess::spawn(co_await asio::this_coro::executor, argv));
        co_await agent->read_output([&](std::string_view bytes) { output += bytes; });
        co_await agent->wait_exit();
      },
      [&](std::exception_ptr) { ended = true; });
  struct Stop {
    std::function<void()> run;
    ~Stop() { run(); }
  } stop{[&] {
    if (agent && !ended) agent->send_signal(SIGTERM);
    EXPECT_TRUE(run_until([&] { return ended; }, 20.0)) << output;
  }};

  ASSERT_TRUE(run_until([&] { return output.find("TLS handshake failed") != std::string::npos; }, 20.0))
      << output;
  EXPECT_EQ(server.completed(), 1) << "the agent completed a handshake at TLS 1.1\n" << output;
  EXPECT_GE(server.refused(), 1);
  EXPECT_THAT(output, HasSubstr("WARNING dorvane_agent.ws_client: connection to " + url + " failed: TLS handshake failed ("))
      << output;
}

}  // namespace
}  // namespace dorvane
