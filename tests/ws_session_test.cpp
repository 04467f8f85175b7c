// Real WebSocket sessions over loopback: the session client against the
// development backend, over ws:// and over wss:// with a CA made at test time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "devbackend/backend.h"
#include "net/ws_client.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

constexpr const char* API_KEY = "dorvane_test_SESSIONKEY42";

// A CA, a server certificate it signed for localhost and 127.0.0.1, and a
// certificate from the same CA for another host name only.
class TestPki {
 public:
  TestPki() {
    const std::string d = dir_.path().string();
    const std::string script =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=dorvane-test-ca"
        " 2>/dev/null"
        "; for name in good:DNS:localhost,IP:127.0.0.1 other:DNS:elsewhere.test; do"
        "   n=${name%%:*}; san=${name#*:};"
        "   openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null;"
        "   printf 'subjectAltName=%s\\n' $san > $n.ext;"
        "   openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 1"
        "     -extfile $n.ext 2>/dev/null;"
        " done";
    // The script is quoted as a single argument, so the ${name%%:*} and ${name#*:} expansions run
    // inside bash and not in the shell that std::system starts.
    ok_ = std::system(("bash -c " + testing::shell_quote(script)).c_str()) == 0;
  }
  // Tests assert this first, because a failed script leaves some or all of the expected files
  // missing.
  bool ok() const { return ok_; }
  // Paths lie inside dir_, which lives as long as this object, so the suite-wide instance keeps
  // the files for every test.
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Sets an environment variable for the object's lifetime. On destruction it puts back the earlier
// value, or unsets the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the literals passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

class WsSessionTest : public ::testing::Test {
 protected:
  // All log output is captured in log_, so tests can search it and the destructor can scan it for
  // the key.
  WsSessionTest() { configure_logging(INFO, &log_); }
  ~WsSessionTest() override {
    configure_logging();
    // Fails the test if the distinctive tail of API_KEY reached the log in any form.
    EXPECT_EQ(log_.str().find("SESSIONKEY42"), std::string::npos) << log_.str();
  }

  // Each call replaces any earlier backend. Port 0 lets the system pick a free port, which port()
  // reads back. The backend's auth reply carries the 0.2 s heartbeat interval, so three heartbeats
  // arrive within about a second.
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
    // With random fixed at 0 the back-off delays are fixed, so reconnect log lines can be matched
    // word for word.
    options.random = [] { return 0.0; };  // quick, predictable back-off
    options.uptime = [] { return 1.0; };
    options.on_frame = [this](const Value& frame) { frames_.push_back(frame); };
    client_ = std::make_unique<WsClient>(url, AgentIdentity{"agent-s", API_KEY, "0.1.0", "host-s", {"cpu"}},
                                         std::move(options));
    // run() is bound to cancel_, and its completion handler sets client_done_ whether it ended
    // normally or with an exception.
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
    // stop() comes before the terminal cancellation, as the comment above says. The plain-session
    // test then expects the backend to count exactly one close frame.
    if (!client_) return;
    client_->stop();
    cancel_.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until([&] { return client_done_; }));
  }

  std::size_t backend_frames_of(const std::string& type) const {
    std::size_t n = 0;
    // Every recorded frame must carry a "type" field here, because the result of find() is
    // dereferenced directly.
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
};

TEST_F(WsSessionTest, PlainSessionAuthenticatesHeartbeatsAndClosesWithTheHandshake) {
  auto& server = backend();
  client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
  // Three heartbeats at the 0.2 s interval show the session stayed up across several intervals.
  ASSERT_TRUE(run_until([&] { return backend_frames_of("heartbeat") >= 3; }));
  EXPECT_EQ(server.sessions_accepted(), 1u);
  // The first recorded frame is the auth frame, which the backend stores with its key masked.
  EXPECT_EQ(server.frames().front().find("api_key")->as_str(), "[REDACTED]");  // the key did arrive, masked there
  EXPECT_TRUE(client_->has_live_connection());
  EXPECT_GE(frames_.size(), 2u);  // heartbeat_ack frames reached on_frame
  finish();
  EXPECT_TRUE(run_until([&] { return server.closes_received() == 1; }));
  EXPECT_THAT(log_.str(), HasSubstr("INFO dorvane_agent.ws_client: authenticated\n"));
  EXPECT_EQ(log_.str().find("reconnect"), std::string::npos);
}

TEST_F(WsSessionTest, ConcurrentSendersNeverInterleave) {
  auto& server = backend();
  client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
  ASSERT_TRUE(run_until([&] { return client_->has_live_connection(); }));
  // Forty 20000-byte frames are sent from separate coroutines. The backend must receive each one
  // whole and in order 0 to 39, which shows the client never mixes one frame's bytes with
  // another's.
  const std::string payload(20000, 'x');
  int sent = 0;
  for (int i = 0; i < 40; ++i) {
    Value frame(Map{{Value("type"), Value("probe")}, {Value("n"), Value(i)}, {Value("pad"), Value(payload)}});
    // sent counts completions without an exception. The handlers run on io_ inside run_until, so
    // the reference to this local stays valid.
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
  // The backend closes a session once that session has counted three frames. A second accepted
  // session shows the client reconnected.
  server.close_after_frames(3);  // auth and two heartbeats
  client("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent");
  ASSERT_TRUE(run_until([&] { return server.sessions_accepted() == 2; }));
  // The 0.8 s first delay follows from random being fixed at 0.
  EXPECT_THAT(log_.str(), HasSubstr("reconnect in 0.8s (attempt 1): "));
  finish();
}

TEST_F(WsSessionTest, WrongKeyIsRejectedAndRetried) {
  auto& server = backend();
  // This test drives its own client with a wrong key, so finish() and client_ are not used.
  client_ = nullptr;
  WsClient::Options options;
  options.random = [] { return 0.0; };
  WsClient wrong("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent",
                 AgentIdentity{"agent-s", "dorvane_test_WRONG", "0.1.0", "h", {}}, std::move(options));
  bool done = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io_, wrong.run(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
  // Two rejections show the client tried again after the first auth_error.
  ASSERT_TRUE(run_until([&] { return server.sessions_rejected() == 2; }));
  EXPECT_THAT(log_.str(), HasSubstr("(attempt 1): invalid api key"));
  wrong.stop();
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(run_until([&] { return done; }));
}

class WssSessionTest : public WsSessionTest {
 protected:
  // The certificates are made once and shared by both tests of the suite.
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
  ScopedEnv trust("SSL_CERT_FILE", pki_->file("ca.pem"));
  auto& server = backend(pki_->file("good.pem"), pki_->file("good.key"));
  // Both a host name and an IP literal must match the good certificate's subjectAltName entries.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    client("wss://" + host + ":" + std::to_string(server.port()) + "/ws/agent");
    const std::size_t before = server.sessions_accepted();
    // `before` is taken per iteration, so each pass waits for exactly one more accepted session.
    ASSERT_TRUE(run_until([&] { return server.sessions_accepted() == before + 1; })) << host << log_.str();
    finish();
    // finish() leaves client_done_ true, so it is reset for the next client to be awaited.
    client_done_ = false;
  }
  EXPECT_EQ(log_.str().find("reconnect"), std::string::npos) << log_.str();
}

TEST_F(WssSessionTest, UntrustedCertificateOrWrongHostNameIsRefused) {
  ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
  struct Case {
    std::string trust;  // the trust store the client uses
    std::string cert;   // what the server presents
  };
  const Case cases[] = {
      {pki_->file("good.pem"), "good"},  // a store without the CA: untrusted
      {pki_->file("ca.pem"), "other"},   // trusted, but made out to another host
  };
  for (const auto& c : cases) {
    // Clearing the log keeps each case's checks to its own lines.
    log_.str("");
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    // The script never creates this path, so no certificate directory adds trust beyond
    // SSL_CERT_FILE.
    ScopedEnv no_dir("SSL_CERT_DIR", pki_->file("empty-dir"));
    auto& server = backend(pki_->file(c.cert + ".pem"), pki_->file(c.cert + ".key"));
    client("wss://localhost:" + std::to_string(server.port()) + "/ws/agent");
    // A second-attempt log line proves the first attempt failed and was retried.
    ASSERT_TRUE(run_until([&] { return log_.str().find("(attempt 2)") != std::string::npos; })) << c.cert;
    EXPECT_EQ(server.sessions_accepted(), 0u);
    EXPECT_THAT(log_.str(), HasSubstr("certificate verify failed")) << log_.str();
    EXPECT_FALSE(client_->has_live_connection());
    finish();
    client_done_ = false;
  }
}

}  // namespace
}  // namespace dorvane
