/*
 * Tests WsClient's session loop against scripted FakeConnections and virtual time, so reconnect
 * delays and heartbeats are checked without real waiting. The fixture hands out one scripted
 * outcome per connect() call and records the URL and virtual time of each attempt. It also
 * captures log output and every frame passed to on_frame, and spawns run() with a cancellation
 * slot the tests can fire. The tests cover back-off values, authentication and heartbeats, how
 * first replies are judged, sending only on a live session, the long-session reset of the attempt
 * count, on_ready, stop() and cancellation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/json.h"
#include "fake_connection.h"
#include "net/protocol.h"
#include "net/ws_client.h"
#include "virtual_time.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeConnection;
using testing::VirtualTime;

// Checked never to appear in the log lines of the failed-authentication test.
constexpr const char* API_KEY = "dorvane_live_TOPSECRET123";

class WsClientTest : public ::testing::Test {
 protected:
  // Captures DEBUG and above in log_; the destructor restores the default logging setup.
  WsClientTest() { configure_logging(DEBUG, &log_); }
  ~WsClientTest() override { configure_logging(); }

  // Each connect() takes the next scripted outcome: a connection, or a failure.
  std::shared_ptr<FakeConnection> next_connection() {
    // Queued on the script; connect() hands outcomes out in the order they were queued.
    auto conn = std::make_shared<FakeConnection>(io_);
    script_.push_back(conn);
    return conn;
  }
  // A null entry makes that connect() throw connection_refused.
  void next_connect_fails() { script_.push_back(nullptr); }

  // Overrides connect, sleep, clock, uptime and on_frame. It keeps the caller's random if one is
  // set, plus any other options such as long_session_sec or on_ready, and replaces any earlier
  // client.
  WsClient& client(WsClient::Options options = {}) {
    options.connect = [this](const std::string& url) -> Task<ConnectionPtr> {
      urls_.push_back(url);
      connected_at_.push_back(time_.now());
      // An attempt past the end of the script parks on a huge virtual sleep, so it stays pending
      // within the times these tests run to.
      if (script_.empty()) co_await time_.sleep(1e9);  // no more scripted attempts: wait
      auto conn = script_.front();
      script_.pop_front();
      if (!conn) throw boost::system::system_error(asio::error::connection_refused);
      co_return conn;
    };
    options.sleep = time_.sleeper();
    options.clock = time_.clock();
    // A draw of 0.5 gives the middle of each back-off range: 1.0 s for attempt 1.
    if (!options.random) options.random = [] { return 0.5; };
    // A fixed uptime makes the heartbeat text predictable; it appears as 12.5 in the heartbeat
    // pattern.
    options.uptime = [] { return 12.5; };
    options.on_frame = [this](const Value& frame) { frames_.push_back(frame); };
    client_ = std::make_unique<WsClient>(
        "wss://backend/ws/agent", AgentIdentity{"agent-1", API_KEY, "0.1.0", "host-a", {"cpu", "updates"}},
        std::move(options));
    return *client_;
  }

  void start() {
    // The bound slot lets cancel_.emit reach run(). The handler records that run() finished and
    // with which exception.
    asio::co_spawn(io_, client_->run(),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                     finished_ = true;
                     error_ = e;
                   }));
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    // Drops the first 24 characters of each line, leaving the level and logger name that the tests
    // match.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(24));
    return out;
  }

  static std::string type_of(const std::string& frame) { return parse_json(frame).find("type")->as_str(); }

  asio::io_context io_;
  VirtualTime time_{io_};
  asio::cancellation_signal cancel_;
  std::ostringstream log_;
  std::deque<std::shared_ptr<FakeConnection>> script_;
  std::vector<std::string> urls_;
  std::vector<double> connected_at_;  // virtual time of each connect()
  std::vector<Value> frames_;
  std::unique_ptr<WsClient> client_;
  bool finished_ = false;
  std::exception_ptr error_;
};

// The expectations fit 2^(attempt-1) times (0.8 + 0.4r) up to attempt 6, then 48 + 12r from
// attempt 7 on. For example, attempt 3 at r = 0 gives 4 × 0.8 = 3.2.
TEST_F(WsClientTest, BackoffTable) {
  double r = 0.5;
  WsClient& c = client({.random = [&] { return r; }});
  std::vector<double> mid, low;
  for (int attempt = 1; attempt <= 8; ++attempt) mid.push_back(c.compute_backoff(attempt));
  r = 0.0;
  for (int attempt = 1; attempt <= 8; ++attempt) low.push_back(c.compute_backoff(attempt));
  // At the cap the delay is spread uniformly over [48, 60): 0.5 lands mid-range.
  EXPECT_THAT(mid, ElementsAre(1, 2, 4, 8, 16, 32, 54, 54));
  EXPECT_THAT(low, ElementsAre(0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 48, 48));
  r = 0.999999;
  // 48 + 12 × 0.999999 = 59.999988, just under the 60 s cap. Attempt 3 near r = 1 stays under 4 ×
  // 1.2 = 4.8.
  EXPECT_DOUBLE_EQ(c.compute_backoff(5000), 59.999988);
  EXPECT_LT(c.compute_backoff(5000), 60.0);
  EXPECT_LT(c.compute_backoff(3), 4.8);
  r = 0.0;
  EXPECT_EQ(c.compute_backoff(5000), 48.0);
  // An attempt count at the int64 maximum still yields the capped value.
  EXPECT_EQ(c.compute_backoff(std::numeric_limits<std::int64_t>::max()), 48.0);
}

TEST_F(WsClientTest, AuthenticatesThenHeartbeatsAtOnceAndPerPeriod) {
  auto conn = next_connection();
  client();
  start();
  // run_until(0) runs all work ready at the start without advancing virtual time, so only the auth
  // frame has gone out.
  time_.run_until(0);
  ASSERT_EQ(conn->sent.size(), 1u);
  EXPECT_EQ(conn->sent[0],
            std::string(R"({"type":"auth","protocol_version":1,"agent_id":"agent-1","api_key":")") + API_KEY +
                R"(","agent_version":"0.1.0","hostname":"host-a","capabilities":["cpu","updates"]})");
  // The session is not live until the auth reply arrives.
  EXPECT_FALSE(client_->has_live_connection());
  conn->push(R"({"type":"auth_ok","heartbeat_interval_sec":30})");
  time_.run_until(0);
  EXPECT_TRUE(client_->has_live_connection());
  ASSERT_EQ(conn->sent.size(), 2u);  // first heartbeat before any wait
  EXPECT_THAT(conn->sent[1], ::testing::MatchesRegex(
                                 R"(\{"type":"heartbeat","agent_id":"agent-1","sent_at":"[0-9T:Z-]+","uptime_sec":12\.5\})"));
  // Advancing virtual time fires each pending heartbeat sleep in turn.
  time_.run_until(95);
  EXPECT_EQ(conn->sent.size(), 5u);  // at 0, 30, 60, 90
  EXPECT_THAT(log_lines(), ElementsAre("INFO dorvane_agent.ws_client: authenticated"));
  EXPECT_EQ(urls_, std::vector<std::string>{"wss://backend/ws/agent"});
}

TEST_F(WsClientTest, HeartbeatPeriodFromAuthOk) {
  struct Case {
    const char* auth_ok;
    double period;
    bool warned;
  };
  // A missing interval keeps the 10 s default without a warning. A positive number or numeric
  // string is used. Zero, negative, infinite, null, boolean or non-numeric values fall back to 10
  // s and log a WARNING.
  const Case cases[] = {
      {R"({"type":"auth_ok"})", 10, false},
      {R"({"type":"auth_ok","heartbeat_interval_sec":30})", 30, false},
      {R"({"type":"auth_ok","heartbeat_interval_sec":"15"})", 15, false},
      {R"({"type":"auth_ok","heartbeat_interval_sec":2.5})", 2.5, false},
      {R"({"type":"auth_ok","heartbeat_interval_sec":"abc"})", 10, true},
      {R"({"type":"auth_ok","heartbeat_interval_sec":0})", 10, true},
      {R"({"type":"auth_ok","heartbeat_interval_sec":null})", 10, true},
      {R"({"type":"auth_ok","heartbeat_interval_sec":-5})", 10, true},
      {R"({"type":"auth_ok","heartbeat_interval_sec":Infinity})", 10, true},
      {R"({"type":"auth_ok","heartbeat_interval_sec":true})", 10, true},
  };
  // Each case gets its own io_context, virtual clock and log stream, so sleeps() holds only that
  // client's waits.
  for (const auto& c : cases) {
    std::ostringstream log;
    configure_logging(INFO, &log);
    asio::io_context io;
    VirtualTime time(io);
    auto conn = std::make_shared<FakeConnection>(io);
    WsClient client("ws://b", AgentIdentity{"a", "k", "0.1.0", "h", {}},
                    {.connect = [&](const std::string&) -> Task<ConnectionPtr> { co_return conn; },
                     .sleep = time.sleeper(),
                     .random = [] { return 0.5; },
                     .uptime = [] { return 0.0; }});
    asio::co_spawn(io, client.run(), asio::detached);
    conn->push(c.auth_ok);
    time.run_until(100);
    // The second recorded sleep is the first pause after the immediate heartbeat.
    ASSERT_GE(time.sleeps().size(), 2u);
    EXPECT_EQ(time.sleeps()[0], AUTH_REPLY_TIMEOUT_SEC);  // the bounded wait for the reply
    EXPECT_EQ(time.sleeps()[1], c.period) << c.auth_ok;
    EXPECT_EQ(log.str().find("WARNING") != std::string::npos, c.warned) << c.auth_ok << log.str();
    client.stop();
  }
  // Restores the fixture's logging, which each case above redirected.
  configure_logging(DEBUG, &log_);
}

TEST_F(WsClientTest, FailedAuthenticationsBackOffWithTheirReasons) {
  struct Case {
    const char* first_reply;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"type":"auth_error"})", "auth rejected"},
      {R"({"type":"auth_error","message":"bad key"})", "'bad key'"},
      {R"({"type":"auth_error","message":{"code":7}})", "{'code': 7}"},
      {R"({"type":"heartbeat_ack"})", "unexpected first frame type: 'heartbeat_ack'"},
      {R"({"type":null})", "unexpected first frame type: None"},
      {"not json", "invalid JSON frame: "},
      {R"([1,2])", "frame must be a JSON object with a 'type'"},
  };
  // Seven connections each answer auth with one bad first reply, then an eighth attempt is
  // refused. That makes eight back-offs, which run 1, 2, 4, 8, 16, 32, 54 and 54 s at r = 0.5.
  for (const auto& c : cases) {
    auto conn = next_connection();
    conn->push(c.first_reply);
  }
  next_connect_fails();
  client();
  start();
  time_.run_until(1000);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  const double delays[] = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 54.0, 54.0};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Reasons quote values in the style shown in the cases, such as 'bad key' and None.
    EXPECT_THAT(lines[i], HasSubstr(fmt::format("INFO dorvane_agent.ws_client: reconnect in {:.1f}s (attempt {}): {}",
                                                delays[i], i + 1, cases[i].reason)));
  }
  EXPECT_THAT(lines.back(), HasSubstr("(attempt 8): Connection refused"));
  std::vector<double> backoffs;
  // Removes the auth-reply waits and the parking sleep of the ninth connect(), leaving only the
  // back-off pauses. The pauses total 171 s, so the ninth attempt is reached before 1000.
  for (double pause : time_.sleeps()) {
    if (pause != AUTH_REPLY_TIMEOUT_SEC && pause < 1e9) backoffs.push_back(pause);
  }
  EXPECT_EQ(backoffs, std::vector<double>(std::begin(delays), std::end(delays)));
  // The API key sent in the auth frame must not leak into any log line.
  for (const auto& line : lines) EXPECT_EQ(line.find("TOPSECRET"), std::string::npos);
}

TEST_F(WsClientTest, AuthReplyWaitIsBounded) {
  auto silent = next_connection();
  client();
  start();
  // Just before the reply bound nothing has been logged. After it, the attempt is logged as timed
  // out and the silent connection is closed.
  time_.run_until(29.9);
  EXPECT_TRUE(log_lines().empty());
  time_.run_until(30.5);
  EXPECT_THAT(log_lines(), ElementsAre(HasSubstr("(attempt 1): timed out waiting for auth reply")));
  EXPECT_TRUE(silent->closed);
}

TEST_F(WsClientTest, FramesAfterAuthReachOnFrameAndInvalidOnesAreDropped) {
  auto conn = next_connection();
  client();
  start();
  conn->push(R"({"type":"auth_ok"})");
  // Invalid JSON and a frame without a type are dropped without a log line. The binary message
  // with a BOM is parsed like any other frame.
  conn->push("{broken");
  conn->push(R"({"type":"metrics_ack","rejected":0})");
  conn->push(R"({"no":"type"})");
  conn->push(std::string("\xef\xbb\xbf{\"type\":\"command\"}"), true);
  time_.run_until(1);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[0].find("type")->as_str(), "metrics_ack");
  EXPECT_EQ(frames_[1].find("type")->as_str(), "command");
  EXPECT_THAT(log_lines(), ElementsAre(HasSubstr("authenticated")));
}

TEST_F(WsClientTest, SendFrameOnlyOnTheLiveSession) {
  auto first = next_connection();
  auto second = next_connection();
  client();
  // Spawns one send and runs only the work ready at the current virtual time. It reports "sent",
  // the failure text, or "pending" if the send did not finish.
  auto try_send = [this](const char* type) {
    std::string outcome = "pending";
    asio::co_spawn(io_, client_->send_frame(Value(Map{{Value("type"), Value(type)}})), [&outcome](std::exception_ptr e) {
      outcome = e ? failure_text(e) : "sent";
    });
    time_.run_until(time_.now());
    return outcome;
  };
  EXPECT_EQ(try_send("early"), "no live agent session");
  start();
  time_.run_until(0);
  EXPECT_EQ(try_send("during_auth"), "no live agent session");  // auth sent, no reply yet
  // A 1000 s period keeps later heartbeats from landing after the sends checked below.
  first->push(R"({"type":"auth_ok","heartbeat_interval_sec":1000})");
  time_.run_until(0);
  EXPECT_EQ(try_send("live"), "sent");
  EXPECT_EQ(type_of(first->sent.back()), "live");
  // Dropping the session starts attempt 1's 1.0 s back-off, so the second connection opens at 1.0.
  first->drop();
  time_.run_until(0.5);  // back-off of attempt 1 is running
  EXPECT_EQ(try_send("between"), "no live agent session");
  EXPECT_TRUE(first->closed);
  // By 1.5 the second connection has sent auth, and the reply pushed next makes it live.
  time_.run_until(1.5);
  second->push(R"({"type":"auth_ok","heartbeat_interval_sec":1000})");
  time_.run_until(1.5);
  EXPECT_EQ(try_send("second"), "sent");
  EXPECT_EQ(type_of(second->sent.back()), "second");
}

TEST_F(WsClientTest, DroppedSessionsKeepCountingAttempts) {
  // Three refusals at r = 0 wait 0.8, 1.6 and 3.2 s before the connection that authenticates.
  for (int i = 0; i < 3; ++i) next_connect_fails();
  auto conn = next_connection();
  conn->push(R"({"type":"auth_ok"})");
  client({.random = [] { return 0.0; }});
  start();
  time_.run_until(50);  // authenticated at 5.6, so the session is under a minute
  conn->drop();
  time_.run_until(300);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[3], HasSubstr("authenticated"));
  // The short session counted as a failure, so the count continues at attempt 4: 8 × 0.8 = 6.4 s.
  EXPECT_THAT(lines[4], HasSubstr("reconnect in 6.4s (attempt 4): "));
}

// A session authenticated for a minute or more ends the escalation: its end
// is followed by a short spread wait (attempt 0), then the usual sequence
// from attempt 1. Shorter sessions count as failures, as on a flapping backend.
TEST_F(WsClientTest, ALongSessionStartsTheCountAgain) {
  for (int i = 0; i < 8; ++i) next_connect_fails();
  auto first = next_connection();
  first->push(R"({"type":"auth_ok"})");
  for (int i = 0; i < 2; ++i) next_connect_fails();
  auto second = next_connection();
  second->push(R"({"type":"auth_ok"})");
  // Eight draws of 0.5 serve the eight refusals, then 0.9 serves the spread wait. Once the queue
  // is empty, the lambda returns 0.5.
  std::deque<double> draws(8, 0.5);
  draws.push_back(0.9);  // the spread wait after the long session
  client({.random = [&] {
    const double r = draws.empty() ? 0.5 : draws.front();
    if (!draws.empty()) draws.pop_front();
    return r;
  }});
  start();
  time_.run_until(171);
  ASSERT_EQ(connected_at_.size(), 9u);
  EXPECT_EQ(connected_at_.back(), 171.0);  // authenticated at once
  time_.run_until(231);                    // exactly 60 s later the session drops
  first->drop();
  time_.run_until(238.5 + 59.5);  // the next session lasts under a minute
  second->drop();
  time_.run_until(1000);

  // Eight refusals with waits of 1 to 54 s reach 171. The long session ends at 231, and the 4.5 s
  // spread wait gives 235.5. Two refusals add 1 and 2 s, reaching 238.5. That session ends at 298
  // after 59.5 s, which counts as a failure, so attempt 3 waits 4 s until 302.
  EXPECT_THAT(connected_at_, ElementsAre(0, 1, 3, 7, 15, 31, 63, 117, 171, 235.5, 236.5, 238.5, 302));
  const std::string prefix = "INFO dorvane_agent.ws_client: ";
  std::vector<std::string> expected;
  for (const char* wait : {"1.0s (attempt 1)", "2.0s (attempt 2)", "4.0s (attempt 3)", "8.0s (attempt 4)",
                           "16.0s (attempt 5)", "32.0s (attempt 6)", "54.0s (attempt 7)", "54.0s (attempt 8)"}) {
    expected.push_back(prefix + "reconnect in " + wait + ": Connection refused");
  }
  expected.push_back(prefix + "authenticated");
  expected.push_back(prefix + "reconnect in 4.5s (attempt 0): ");
  expected.push_back(prefix + "reconnect in 1.0s (attempt 1): Connection refused");
  expected.push_back(prefix + "reconnect in 2.0s (attempt 2): Connection refused");
  expected.push_back(prefix + "authenticated");
  expected.push_back(prefix + "reconnect in 4.0s (attempt 3): ");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), expected.size()) << log_.str();
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::StartsWith(expected[i]));
}

// The threshold of a long session is an option of the client: with 5 s, a
// session of 5 s ends the escalation and one of 4.5 s counts as a failure.
TEST_F(WsClientTest, TheLongSessionThresholdIsAnOption) {
  // Both connections authenticate at once; the third connect() finds the script empty and parks.
  auto first = next_connection();
  first->push(R"({"type":"auth_ok"})");
  auto second = next_connection();
  second->push(R"({"type":"auth_ok"})");
  client({.long_session_sec = 5.0});
  start();
  time_.run_until(5);
  first->drop();
  time_.run_until(7.5 + 4.5);  // the spread wait is 0.5 x 5 s
  second->drop();
  time_.run_until(100);

  // The first session runs from 0 to 5 s and is long, so a 2.5 s spread wait gives 7.5. The second
  // runs from 7.5 to 12, only 4.5 s, so it is a failure and attempt 1 waits 1.0 s, giving 13.
  EXPECT_THAT(connected_at_, ElementsAre(0, 7.5, 13));
  const std::string prefix = "INFO dorvane_agent.ws_client: ";
  const std::vector<std::string> expected = {prefix + "authenticated", prefix + "reconnect in 2.5s (attempt 0): ",
                                             prefix + "authenticated", prefix + "reconnect in 1.0s (attempt 1): "};
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), expected.size()) << log_.str();
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::StartsWith(expected[i]));
}

TEST_F(WsClientTest, OnReadyRunsPerSessionAndIsCancelledWhenTheSessionEnds) {
  auto conn = next_connection();
  int started = 0;
  bool cancelled = false;
  // After recording the cancellation the hook rethrows it, so its task ends with the cancellation
  // rather than returning.
  client({.on_ready = [&](ConnectionPtr c) -> Task<void> {
    ++started;
    co_await c->send(R"({"type":"from_ready"})");
    try {
      co_await time_.sleep(1e6);
    } catch (const boost::system::system_error&) {
      cancelled = true;
      throw;
    }
  }});
  start();
  // A 1000 s period means no heartbeat follows the frame on_ready sends within this second.
  conn->push(R"({"type":"auth_ok","heartbeat_interval_sec":1000})");
  time_.run_until(1);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(type_of(conn->sent.back()), "from_ready");
  conn->drop();
  time_.run_until(2);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(conn->closed);
}

TEST_F(WsClientTest, StopDuringBackoffStartsNoFurtherSession) {
  next_connect_fails();
  next_connection();
  client();
  start();
  // At 0.5 the first attempt's 1.0 s back-off is running.
  time_.run_until(0.5);
  client_->stop();
  time_.run_until(100);
  EXPECT_TRUE(finished_);
  EXPECT_FALSE(error_);
  // Only the refused attempt called connect(); the queued connection was never requested.
  EXPECT_EQ(urls_.size(), 1u);
}

TEST_F(WsClientTest, CancellationClosesTheLiveSessionAndTravelsOn) {
  auto conn = next_connection();
  client();
  start();
  conn->push(R"({"type":"auth_ok"})");
  time_.run_until(1);
  client_->stop();
  // The terminal cancellation reaches run() through the slot bound in start().
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(2);
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(is_cancellation(error_));
  EXPECT_EQ(conn->close_calls, 1);
  EXPECT_FALSE(client_->has_live_connection());
  EXPECT_THAT(log_lines(), ElementsAre(HasSubstr("authenticated")));  // no reconnect line
}

}  // namespace
}  // namespace dorvane
