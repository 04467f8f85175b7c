// The development backend over real loopback sessions: a small Beast client
// in the test talks to the backend on the same io_context.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "devbackend/backend.h"
#include "devbackend/command_sender.h"
#include "devbackend/frame_check.h"
#include "net/protocol.h"
#include "remote_write_client.h"
#include "test_support.h"

// Declared so BackendProcess can copy the test's own environment into the child's environment,
// minus any inherited API key variable.
extern char** environ;

namespace dorvane::devbackend {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using dorvane::testing::TempDir;

// Every wait in these tests, loop runs and pipe reads alike, gives up after this long, so a
// backend that stops answering fails a test instead of hanging it.
constexpr auto DEADLINE = std::chrono::seconds(3);
// The key the session fixture gives the backend when the options carry none; several tests check
// that it never shows in recorded frames or summaries.
constexpr std::string_view KEY = "s3cret-Key-42";
// Completion token that hands back (error_code, result) instead of throwing, so read_end can
// return the way a read ended as a plain value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Runs the loop until `done` holds; false when the deadline passed first.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  // run_io_until takes fractional seconds, so the deadline is converted to a double count here.
  return dorvane::testing::run_io_until(io, done, std::chrono::duration<double>(DEADLINE).count());
}

// Runs a client task to its end on the loop that also runs the backend.
template <typename T>
T run(asio::io_context& io, awaitable<T> task) {
  // The outcome is shared with the completion handler through a shared_ptr, so if run gives up at
  // the deadline and returns, a handler that runs during a later loop run still writes to live
  // memory.
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto outcome = std::make_shared<Outcome>();
  // co_spawn passes a non-null exception_ptr when the task threw; the value is stored only
  // otherwise, so `value` stays empty on failure.
  asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error, T value) {
    outcome->done = true;
    outcome->error = error;
    if (!error) outcome->value.emplace(std::move(value));
  });
  // A timeout becomes runtime_error; an exception from the task is rethrown here, on the test's
  // stack, so EXPECT_THROW sees the original system_error from a failed connect or handshake.
  if (!run_until(io, [&] { return outcome->done; })) throw std::runtime_error("client task did not finish in time");
  if (outcome->error) std::rethrow_exception(outcome->error);
  // Reached only when the task finished without an error, so the optional holds a value.
  return std::move(*outcome->value);
}

// The agent's own builder makes the frame; the key parameter lets tests send wrong, shortened,
// lengthened or empty keys while everything else stays valid.
std::string auth_text(std::string_view key = KEY) {
  return serialize(build_auth("agent-1", key, "0.1.0", "host-a", {"cpu", "memory"}));
}

std::string heartbeat_text(double uptime = 1234.5) { return serialize(build_heartbeat("agent-1", uptime)); }

// A minimal sample in which only the collector varies; summaries count samples per collector, e.g.
// cpu, disk, disk gives "[cpu:1 disk:2]".
Value sample(std::string_view collector) {
  return Map{{"collector", collector}, {"collected_at", "2026-03-01T14:03:05Z"}, {"resource_key", "r"},
             {"metrics", Map{}}, {"meta", Map{}}};
}

// Defaults to a single cpu sample, so a bare metrics_text(seq) frame carries exactly one sample.
std::string metrics_text(std::int64_t seq, List samples = {sample("cpu")}) {
  return serialize(build_metrics("agent-1", seq, std::move(samples)));
}

template <typename Ws>
awaitable<bool> send(Ws& ws, std::string text, bool binary = false) {
  // The opcode is set per message, so a binary send does not leave later sends binary by accident:
  // each call resets it.
  ws.binary(binary);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  // Returns a bool only because run needs a value type for the task's result.
  co_return true;
}

template <typename Ws>
awaitable<std::string> receive(Ws& ws) {
  // async_read fills the buffer with one whole message, however many frames it came in.
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

template <typename Ws>
awaitable<std::string> exchange(Ws& ws, std::string text) {
  // The reply is read only after the write completed; since one connection delivers in order, the
  // message read is the first one the backend sent after this one arrived.
  co_await send(ws, std::move(text));
  co_return co_await receive(ws);
}

// What ends the next read: websocket::error::closed after a closing
// handshake, no error when a message came instead.
template <typename Ws>
awaitable<boost::system::error_code> read_end(Ws& ws) {
  beast::flat_buffer buffer;
  // With use_tuple a closing handshake comes back as websocket::error::closed instead of an
  // exception; a message arriving instead yields no error.
  auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
  co_return ec;
}

template <typename Ws>
awaitable<bool> close(Ws& ws) {
  // Completes once the backend answers the close frame, which is what the closes_received counters
  // in the tests count.
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  co_return true;
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// When `response` is given, the HTTP response to the upgrade lands there even if the upgrade is
// declined, so a caller can check its status; otherwise a local object absorbs it. Connect or
// upgrade failures throw.
awaitable<std::unique_ptr<PlainWs>> open_plain(std::uint16_t port, std::string target = "/ws/agent",
                                               websocket::response_type* response = nullptr) {
  // The stream runs on the calling coroutine's executor, which in these tests is the same
  // io_context that runs the backend.
  auto ws = std::make_unique<PlainWs>(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(*ws).async_connect(loopback(port), asio::use_awaitable);
  websocket::response_type ignored;
  co_await ws->async_handshake(response ? *response : ignored, fmt::format("127.0.0.1:{}", port), target,
                               asio::use_awaitable);
  co_return ws;
}

// A TLS client that trusts only `ca_file` and checks the name "localhost".
awaitable<std::unique_ptr<TlsWs>> open_tls(ssl::context& context, std::uint16_t port) {
  // Whether the server certificate is verified, and against what, depends entirely on the context
  // the caller configured.
  auto ws = std::make_unique<TlsWs>(co_await asio::this_coro::executor, context);
  co_await beast::get_lowest_layer(*ws).async_connect(loopback(port), asio::use_awaitable);
  // Sets the SNI name on the OpenSSL handle before the TLS handshake, so the ClientHello carries
  // "localhost".
  SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
  co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  // The WebSocket upgrade runs only after the TLS handshake, inside the encrypted stream, with a
  // Host header that matches the certificate name.
  co_await ws->async_handshake(fmt::format("localhost:{}", port), "/ws/agent", asio::use_awaitable);
  co_return ws;
}

// getline drops each newline and a trailing newline yields no empty last element, so the count
// equals the number of written lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The backend and every client coroutine share io_, so a test drives both sides by running that
// one loop until a condition holds.
class DevBackendSession : public ::testing::Test {
 protected:
  void start(BackendOptions options = {}) {
    // Port 0 lets the system pick a free port, read back through port(); connect always uses that
    // value.
    options.port = 0;
    if (options.api_key.empty()) options.api_key = KEY;
    // Frame and summary output go to string streams that the tests read back.
    options.frames_out = &frames_out_;
    options.summary_out = &summary_out_;
    // The old backend is destroyed before the new one is made; several tests call start once per
    // case, and only one backend then exists at a time.
    backend_.reset();
    backend_ = std::make_unique<Backend>(io_, std::move(options));
    backend_->start();
  }

  std::unique_ptr<PlainWs> connect(std::string target = "/ws/agent") {
    // The returned client is upgraded but has sent nothing, so the backend still waits for its
    // auth frame.
    return run(io_, open_plain(backend_->port(), std::move(target)));
  }

  // A client whose auth the backend has accepted.
  std::unique_ptr<PlainWs> agent() {
    auto ws = connect();
    // An EXPECT rather than an ASSERT, since ASSERT cannot return from a function with a value;
    // the client is returned even when the reply differs.
    EXPECT_EQ(run(io_, exchange(*ws, auth_text())), R"({"type":"auth_ok","heartbeat_interval_sec":10})");
    return ws;
  }

  // True once the condition holds while the loop runs; false at the deadline.
  bool eventually(const std::function<bool()>& condition) { return run_until(io_, condition); }

  asio::io_context io_;
  // Keeps io_ from running out of work between client tasks, so a loop run waits for the deadline
  // instead of returning early while nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // frames_out_ receives one JSON line per recorded frame, summary_out_ one readable line per
  // event.
  std::ostringstream frames_out_, summary_out_;
  // Kept in a unique_ptr so start can replace it between cases.
  std::unique_ptr<Backend> backend_;
};

// The interval is echoed as whatever JSON form the Value holds: integer, fraction or string; a
// null leaves the member out of auth_ok altogether.
TEST_F(DevBackendSession, AcceptsTheConfiguredKeyAndAnnouncesTheHeartbeatPeriod) {
  struct Case {
    Value interval;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {10, R"({"type":"auth_ok","heartbeat_interval_sec":10})"},
      {2.5, R"({"type":"auth_ok","heartbeat_interval_sec":2.5})"},
      {"15", R"({"type":"auth_ok","heartbeat_interval_sec":"15"})"},
      {nullptr, R"({"type":"auth_ok"})"},
  };
  // Each case starts a fresh backend, so the session counters begin again at zero and the accepted
  // count of 1 belongs to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    BackendOptions options;
    options.heartbeat_interval_sec = c.interval;
    start(options);
    auto ws = connect();
    EXPECT_EQ(run(io_, exchange(*ws, auth_text())), c.reply);
    EXPECT_EQ(backend_->sessions_accepted(), 1u);
    EXPECT_EQ(backend_->sessions_rejected(), 0u);
    // The connection count is awaited, since the reply alone does not show when the backend's
    // bookkeeping has caught up.
    EXPECT_TRUE(eventually([&] { return backend_->connections() == 1; }));
  }
}

TEST_F(DevBackendSession, RejectsAFirstMessageThatDoesNotAuthenticateAndCloses) {
  // Parsing the agent's own frame and changing one member keeps every other member valid, so only
  // the change under test can cause the rejection.
  Value no_key = parse_json(auth_text());
  // Removes the fourth member of the parsed map by position; the case list below names this frame
  // "no key".
  no_key.as_map().erase(no_key.as_map().begin() + 3);
  Value numeric_key = parse_json(auth_text());
  // Replaces the key with the integer 42, so the member exists but is not text; it gets the same
  // reply as a wrong key.
  numeric_key.set("api_key", 42);
  const std::string key(KEY);
  struct Case {
    std::string name, message, reply;
  };
  const std::string bad_key = R"({"type":"auth_error","message":"invalid api key"})";
  const std::string not_auth = R"({"type":"auth_error","message":"expected an auth frame first"})";
  // Every key failure shares one reply, whether too short by one letter, one too long, empty,
  // numeric or absent; a first message that is not an auth frame, or not JSON, gets the other
  // reply.
  const std::vector<Case> cases = {
      {"wrong key", auth_text("wrong"), bad_key},
      {"key missing its last letter", auth_text(key.substr(0, key.size() - 1)), bad_key},
      {"key with one letter more", auth_text(key + "x"), bad_key},
      {"empty key", auth_text(""), bad_key},
      {"key that is a number", serialize(numeric_key), bad_key},
      {"no key", serialize(no_key), bad_key},
      {"heartbeat first", heartbeat_text(), not_auth},
      {"not JSON", "{not json", not_auth},
  };
  // One backend serves every case, so the rejected count grows by one per case and the accepted
  // count must stay zero throughout.
  start();
  std::size_t rejected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = connect();
    EXPECT_EQ(run(io_, exchange(*ws, c.message)), c.reply);
    // After an auth_error the backend starts the closing handshake, so the client's next read ends
    // with closed instead of a message.
    EXPECT_EQ(run(io_, read_end(*ws)), websocket::error::closed);
    EXPECT_EQ(backend_->sessions_rejected(), ++rejected);
    EXPECT_TRUE(eventually([&] { return backend_->connections() == 0; }));
  }
  EXPECT_EQ(backend_->sessions_accepted(), 0u);
  // No session was ever accepted, so there is no agent to send a command to and send_command
  // returns false.
  EXPECT_FALSE(backend_->send_command("apt_check", "cmd-1"));
  // Even the rejected frames' keys are masked: neither output contains the configured key
  // anywhere.
  EXPECT_THAT(frames_out_.str(), Not(HasSubstr(KEY)));
  EXPECT_THAT(summary_out_.str(), Not(HasSubstr(KEY)));
}

TEST_F(DevBackendSession, AnswersHeartbeatsAndMetricsAndOnlyThem) {
  start();
  auto ws = agent();
  EXPECT_EQ(run(io_, exchange(*ws, heartbeat_text())), R"({"type":"heartbeat_ack"})");
  EXPECT_EQ(run(io_, exchange(*ws, metrics_text(7))), R"({"type":"metrics_ack","seq":7,"rejected":0})");
  // Neither command answers nor a message that is not JSON get a reply: the
  // next message the agent sees answers the heartbeat sent after them.
  run(io_, send(*ws, serialize(build_command_ack("cmd-1", "agent-1"))));
  // RESULT_SUCCESS and exit code 0 make a result the backend records but does not answer.
  run(io_, send(*ws, serialize(build_command_result("cmd-1", "agent-1", RESULT_SUCCESS, 0))));
  run(io_, send(*ws, "{not json"));
  // Messages on one connection are handled in order, so getting heartbeat_ack here proves none of
  // the three messages above produced a reply.
  EXPECT_EQ(run(io_, exchange(*ws, heartbeat_text())), R"({"type":"heartbeat_ack"})");
  // A frame in a binary message is a frame all the same.
  run(io_, send(*ws, metrics_text(8), true));
  EXPECT_EQ(run(io_, receive(*ws)), R"({"type":"metrics_ack","seq":8,"rejected":0})");
  // Seven frames: auth, heartbeat, metrics 7, command_ack, command_result, heartbeat, metrics 8;
  // the text that is not JSON is not among them.
  EXPECT_EQ(backend_->frames().size(), 7u);
  EXPECT_EQ(backend_->connections(), 1u);
}

TEST_F(DevBackendSession, RecordsFramesInOrderWithTheKeyMaskedAndSummarisesThem) {
  start();
  auto ws = agent();
  run(io_, exchange(*ws, heartbeat_text(1234.5)));
  // Three samples from two collectors, so the summary line can show per-collector counts.
  run(io_, exchange(*ws, metrics_text(3, {sample("cpu"), sample("disk"), sample("disk")})));
  run(io_, send(*ws, serialize(build_command_ack("cmd-1", "agent-1"))));
  run(io_, send(*ws, serialize(build_command_result("cmd-1", "agent-1", RESULT_SUCCESS, 0, "done"))));
  // The last two sends get no reply, so nothing else marks when they were handled; the test waits
  // for the fifth frame instead.
  ASSERT_TRUE(eventually([&] { return backend_->frames().size() == 5; }));

  std::vector<std::string> types;
  for (const Value& frame : backend_->frames()) types.push_back(frame.find("type")->as_str());
  EXPECT_THAT(types, ElementsAre("auth", "heartbeat", "metrics", "command_ack", "command_result"));
  Value expected_auth = parse_json(auth_text());
  // The recorded auth frame differs from the sent one only in api_key, which reads "[REDACTED]";
  // every other member and its order stay as sent.
  expected_auth.set("api_key", "[REDACTED]");
  EXPECT_EQ(to_json(backend_->frames()[0]), to_json(expected_auth));

  const auto lines = lines_of(frames_out_.str());
  ASSERT_EQ(lines.size(), 5u);
  // Line i of the frames output is exactly to_json of recorded frame i, so the file and frames()
  // never disagree.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], to_json(backend_->frames()[i]));
  EXPECT_THAT(frames_out_.str(), Not(HasSubstr(KEY)));

  EXPECT_THAT(lines_of(summary_out_.str()),
              ElementsAre("auth agent=agent-1 caps=cpu,memory -> ok", "heartbeat uptime=1234.5",
                          "metrics seq=3 samples=3 buffered=false [cpu:1 disk:2]", "command_ack cmd-1 started",
                          "command_result cmd-1 success exit=0"));
  // closing_summary takes the seq range from the metrics frames: the one frame carries seq 3,
  // giving "3..3".
  EXPECT_THAT(closing_summary(backend_->frames(), backend_->sessions_accepted(), backend_->sessions_rejected(),
                              backend_->violations()),
              ElementsAre("frames: 5 (auth 1, heartbeat 1, metrics 1, command_ack 1, command_result 1)",
                          "samples: 3 (cpu 1, disk 2)", "seq: 3..3", "sessions: 1 accepted, 0 rejected",
                          "frame checks: 0 violations"));
}

TEST_F(DevBackendSession, CloseAfterFramesDropsTheSessionWithTheHandshake) {
  start();
  // The auth frame counts as the first frame and the heartbeat as the second, so the heartbeat is
  // answered before the backend closes.
  backend_->close_after_frames(2);
  auto first = agent();
  EXPECT_EQ(run(io_, exchange(*first, heartbeat_text())), R"({"type":"heartbeat_ack"})");
  EXPECT_EQ(run(io_, read_end(*first)), websocket::error::closed);
  EXPECT_TRUE(eventually([&] { return backend_->connections() == 0; }));
  EXPECT_EQ(backend_->closes_received(), 1u);  // the client's answer to the backend's close
  // The closed session no longer counts as a connected agent, so no command can be sent.
  EXPECT_FALSE(backend_->send_command("apt_check", "cmd-1"));

  // The backend keeps serving, and without the switch sessions last.
  backend_->close_after_frames(std::nullopt);
  auto second = agent();
  // Auth plus three heartbeats is four frames, past the old limit of 2, so the session lasting
  // shows the switch is off.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(io_, exchange(*second, heartbeat_text())), R"({"type":"heartbeat_ack"})");
  }
  EXPECT_EQ(backend_->sessions_accepted(), 2u);
  EXPECT_EQ(backend_->connections(), 1u);
}

// The first reply is replaced by raw text; acceptance then follows that text, not the key: a
// correct key with a non-auth_ok text is not accepted, a wrong key with an auth_ok text is, and
// neither counts as rejected.
TEST_F(DevBackendSession, FirstReplySendsTheRawTextInsteadOfTheAnswer) {
  struct Case {
    std::string raw;
    std::string key;
    bool authenticated;
  };
  const std::vector<Case> cases = {
      {"not json {", std::string(KEY), false},
      {R"({"type":"heartbeat_ack"})", std::string(KEY), false},
      {R"({"type":"auth_ok","heartbeat_interval_sec":"x"})", "wrong key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    start();
    backend_->set_first_reply(c.raw);
    auto ws = connect();
    EXPECT_EQ(run(io_, exchange(*ws, auth_text(c.key))), c.raw);
    EXPECT_EQ(backend_->sessions_accepted(), c.authenticated ? 1u : 0u);
    EXPECT_EQ(backend_->sessions_rejected(), 0u);
    // send_command succeeds only when the session counts as accepted, matching the case's flag.
    EXPECT_EQ(backend_->send_command("apt_check", "cmd-7"), c.authenticated);
    if (c.authenticated) {
      EXPECT_EQ(run(io_, receive(*ws)), R"({"type":"command","command_id":"cmd-7","name":"apt_check"})");
    }
    // The session stays open either way; its frames are recorded.
    run(io_, send(*ws, heartbeat_text()));
    // Two frames, auth plus heartbeat, are recorded whether or not the session was accepted.
    EXPECT_TRUE(eventually([&] { return backend_->frames().size() == 2; }));
    EXPECT_EQ(backend_->connections(), 1u);
  }
}

// Commands go to the agent that authenticated last; when it leaves, the one before it becomes the
// target.
TEST_F(DevBackendSession, SendCommandReachesTheMostRecentConnectedAgent) {
  start();
  // With no agent connected, send_command returns false rather than queueing the command.
  EXPECT_FALSE(backend_->send_command("apt_check", "cmd-0"));
  auto older = agent();
  auto newer = agent();
  ASSERT_TRUE(backend_->send_command("apt_check", "cmd-1"));
  EXPECT_EQ(run(io_, receive(*newer)), R"({"type":"command","command_id":"cmd-1","name":"apt_check"})");

  run(io_, close(*newer));
  EXPECT_TRUE(eventually([&] { return backend_->connections() == 1; }));
  // The closes_received count rises when the backend sees the client's close frame.
  EXPECT_EQ(backend_->closes_received(), 1u);
  // send_to_agent sends any map as JSON in its member order, as the received text shows.
  ASSERT_TRUE(backend_->send_to_agent(Map{{"type", "command"}, {"command_id", "cmd-2"}, {"name", "reboot"}}));
  EXPECT_EQ(run(io_, receive(*older)), R"({"type":"command","command_id":"cmd-2","name":"reboot"})");

  run(io_, close(*older));
  EXPECT_TRUE(eventually([&] { return backend_->connections() == 0; }));
  EXPECT_EQ(backend_->closes_received(), 2u);
  // Once both agents have gone, sending fails again.
  EXPECT_FALSE(backend_->send_command("apt_update", "cmd-3"));
}

TEST_F(DevBackendSession, CommandSenderSendsOneCommandAtATimeOnceAnAgentIsIn) {
  std::ostringstream announced;
  // The sender goes through its list in order, numbering commands cmd-1, cmd-2, and writes a line
  // for each one it sends to `announced`.
  CommandSender sender({"apt_check", "reboot"}, announced);
  BackendOptions options;
  // The frame hook is set in the options before start, since start hands the options to the
  // backend; every frame the backend records then reaches the sender.
  options.on_frame = [&sender](const Value& frame) { sender.on_frame(frame); };
  start(options);
  // attach follows start because backend_ exists only afterwards; the sender sends through it.
  sender.attach(*backend_);
  const std::string heartbeat_ack = R"({"type":"heartbeat_ack"})";

  // A rejected agent starts nothing.
  auto rejected = connect();
  EXPECT_EQ(run(io_, exchange(*rejected, auth_text("wrong"))), R"({"type":"auth_error","message":"invalid api key"})");
  EXPECT_EQ(run(io_, read_end(*rejected)), websocket::error::closed);

  auto ws = agent();
  // The first command arrives right after auth_ok, without the agent sending anything further.
  EXPECT_EQ(run(io_, receive(*ws)), R"({"type":"command","command_id":"cmd-1","name":"apt_check"})");
  // Another agent authenticating does not start the commands again.
  auto other = agent();
  EXPECT_EQ(run(io_, exchange(*other, heartbeat_text())), heartbeat_ack);
  run(io_, close(*other));
  ASSERT_TRUE(eventually([&] { return backend_->connections() == 1; }));

  // Neither the ack nor a result for another command lets the next one go:
  // the heartbeat sent after them is answered first.
  run(io_, send(*ws, serialize(build_command_ack("cmd-1", "agent-1"))));
  // A success result for an id that was never sent does not count as the answer to cmd-1.
  run(io_, send(*ws, serialize(build_command_result("cmd-9", "agent-1", RESULT_SUCCESS, 0))));
  // The heartbeat ack arriving first proves that neither the ack nor the foreign result released
  // cmd-2.
  EXPECT_EQ(run(io_, exchange(*ws, heartbeat_text())), heartbeat_ack);
  run(io_, send(*ws, serialize(build_command_result("cmd-1", "agent-1", RESULT_SUCCESS, 0))));
  // Only a command_result carrying the pending id lets the next command go.
  EXPECT_EQ(run(io_, receive(*ws)), R"({"type":"command","command_id":"cmd-2","name":"reboot"})");

  // After the last result nothing more is sent.
  run(io_, send(*ws, serialize(build_command_result("cmd-2", "agent-1", RESULT_SUCCESS, 0))));
  // With the list exhausted the next reply is the heartbeat ack, and no third command follows.
  EXPECT_EQ(run(io_, exchange(*ws, heartbeat_text())), heartbeat_ack);
  // One line per command sent; results add no lines here.
  EXPECT_THAT(lines_of(announced.str()), ElementsAre("command cmd-1 apt_check sent", "command cmd-2 reboot sent"));
}

// The difficult backend of demos and tests, and the lines a backend developer reads.
TEST_F(DevBackendSession, PlaysADifficultBackendAndTellsWhy) {
  BackendOptions refusing;
  refusing.reject_auth = true;
  // With reject_auth every login fails, the correct key included, and the message names the option
  // that caused it.
  start(refusing);
  auto refused = connect();
  EXPECT_EQ(run(io_, exchange(*refused, auth_text())),
            R"x({"type":"auth_error","message":"every login is refused (--reject-auth)"})x");
  EXPECT_THAT(lines_of(summary_out_.str()),
              ElementsAre("auth agent=agent-1 caps=cpu,memory -> rejected: every login is refused (--reject-auth)"));

  // Clears the summary so the next backend's lines are checked alone.
  summary_out_.str("");
  BackendOptions difficult;
  // Together with the two metrics frames below, the acks report min(samples, 2) rejections: one
  // sample gives 1, three samples give 2.
  difficult.reject_samples = 2;
  // Each metrics ack is held back by this many seconds, which the elapsed-time check below
  // measures.
  difficult.slow_ack_sec = 0.3;
  start(difficult);
  auto ws = agent();
  const auto sent_at = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io_, exchange(*ws, metrics_text(1))), R"({"type":"metrics_ack","seq":1,"rejected":1})");
  // The measured delay covers the 0.3 second slow ack, so it is at least 300 milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(300));
  EXPECT_EQ(run(io_, exchange(*ws, metrics_text(2, {sample("cpu"), sample("disk"), sample("gpu")}))),
            R"({"type":"metrics_ack","seq":2,"rejected":2})");

  // Breaking the rules and closing with a reason both show.
  run(io_, send(*ws, metrics_text(2)));
  // Closes with code going_away and a reason text; the summary shows both as "(1001 agent
  // stopping)".
  auto going_away = [](PlainWs& client) -> awaitable<bool> {
    co_await client.async_close(websocket::close_reason(websocket::close_code::going_away, "agent stopping"),
                                asio::use_awaitable);
    co_return true;
  };
  run(io_, going_away(*ws));
  // Violations are read only once the session has ended, after the backend has handled every
  // frame.
  ASSERT_TRUE(eventually([&] { return backend_->connections() == 0; }));
  EXPECT_THAT(backend_->violations(), ElementsAre("metrics: seq 2 after seq 2 in the same session"));
  EXPECT_THAT(lines_of(summary_out_.str()),
              ::testing::IsSupersetOf({"frame check: metrics: seq 2 after seq 2 in the same session",
                                       "disconnect: close frame from the agent (1001 agent stopping)"}));
}

// stop closes authenticated and unauthenticated sessions alike with a handshake; both clients
// answer, so closes_received reaches 2, and the listener is gone, so a new connect throws.
TEST_F(DevBackendSession, StopClosesEverySessionAndStopsAccepting) {
  start();
  auto a = agent();
  auto b = connect();  // upgraded, not yet authenticated
  ASSERT_TRUE(eventually([&] { return backend_->connections() == 2; }));
  backend_->stop();
  EXPECT_EQ(run(io_, read_end(*a)), websocket::error::closed);
  EXPECT_EQ(run(io_, read_end(*b)), websocket::error::closed);
  EXPECT_TRUE(eventually([&] { return backend_->connections() == 0; }));
  EXPECT_EQ(backend_->closes_received(), 2u);
  EXPECT_THROW(connect(), boost::system::system_error);
}

TEST_F(DevBackendSession, RefusesOtherPathsAndSurvivesBrokenConnections) {
  start();
  websocket::response_type response;
  try {
    // An upgrade to any path other than /ws/agent is declined; the caught error proves it and
    // `response` keeps the 404.
    run(io_, open_plain(backend_->port(), "/other", &response));
    ADD_FAILURE() << "the upgrade to /other was accepted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
  }
  EXPECT_EQ(response.result(), beast::http::status::not_found);

  // One client hangs up before its upgrade, another in mid-session.
  run(io_, [](std::uint16_t port) -> awaitable<bool> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(loopback(port), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET /ws/agent HTTP/1.1\r\nHo")),
                               asio::use_awaitable);
    co_return true;
  }(backend_->port()));
  auto dropped = agent();
  // Closing the TCP socket under the WebSocket ends the session with no close frame at all.
  beast::get_lowest_layer(*dropped).close();
  EXPECT_TRUE(eventually([&] { return backend_->connections() == 0; }));

  // After both broken connections the backend still serves a new agent normally.
  auto ws = agent();
  EXPECT_EQ(run(io_, exchange(*ws, heartbeat_text())), R"({"type":"heartbeat_ack"})");
  // A refused path is logged with the path and the status it got.
  EXPECT_THAT(summary_out_.str(), HasSubstr("connection: refused /other (404)"));
}

TEST_F(DevBackendSession, ServesAgentsOverTlsWithATrustedCertificate) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 1 -keyout {} -out {} >/dev/null 2>&1",
      dorvane::testing::shell_quote(key), dorvane::testing::shell_quote(cert));
  ASSERT_EQ(std::system(command.c_str()), 0);
  BackendOptions options;
  options.cert_file = cert;
  options.key_file = key;
  start(options);
  // Giving both a certificate and a key switches the backend to TLS.
  EXPECT_TRUE(backend_->tls());

  // This client trusts only the generated certificate and checks that it names localhost.
  ssl::context trusting(ssl::context::tls_client);
  trusting.load_verify_file(cert);
  trusting.set_verify_mode(ssl::verify_peer);
  trusting.set_verify_callback(ssl::host_name_verification("localhost"));
  auto ws = run(io_, open_tls(trusting, backend_->port()));
  EXPECT_EQ(run(io_, exchange(*ws, auth_text())), R"({"type":"auth_ok","heartbeat_interval_sec":10})");
  EXPECT_EQ(run(io_, exchange(*ws, heartbeat_text())), R"({"type":"heartbeat_ack"})");

  // A client that trusts nothing fails the handshake; a plain one never
  // gets an upgrade. Neither disturbs the session above.
  ssl::context distrusting(ssl::context::tls_client);
  distrusting.set_verify_mode(ssl::verify_peer);
  EXPECT_THROW(run(io_, open_tls(distrusting, backend_->port())), boost::system::system_error);
  EXPECT_THROW(connect(), boost::system::system_error);
  // The first session keeps working after both failed clients.
  EXPECT_EQ(run(io_, exchange(*ws, metrics_text(1))), R"({"type":"metrics_ack","seq":1,"rejected":0})");
  run(io_, close(*ws));
  EXPECT_TRUE(eventually([&] { return backend_->connections() == 0; }));
  // One close answered: only the trusted client's session had a WebSocket to close.
  EXPECT_EQ(backend_->closes_received(), 1u);
}

// Each unusable option set makes the constructor throw BackendOptionError; a taken port and
// unreadable files fail later, at binding and loading, with other exception types.
TEST(DevBackendOptions, RefusesUnusableOptions) {
  asio::io_context io;
  struct Case {
    std::string name;
    std::function<void(BackendOptions&)> change;
  };
  const std::vector<Case> cases = {
      {"empty key", [](BackendOptions& o) { o.api_key.clear(); }},
      {"certificate without key", [](BackendOptions& o) { o.cert_file = "cert.pem"; }},
      {"key without certificate", [](BackendOptions& o) { o.key_file = "key.pem"; }},
      {"any address", [](BackendOptions& o) { o.address = "0.0.0.0"; }},
      {"private address", [](BackendOptions& o) { o.address = "10.1.2.3"; }},
      {"IPv6 any address", [](BackendOptions& o) { o.address = "::"; }},
      {"interval without JSON form", [](BackendOptions& o) { o.heartbeat_interval_sec = Bytes{"15"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendOptions options;
    options.api_key = KEY;
    options.port = 0;
    // Each case changes one option of an otherwise usable set, so only that change can cause the
    // throw.
    c.change(options);
    EXPECT_THROW((Backend{io, options}), BackendOptionError);
  }

  BackendOptions remote;
  remote.api_key = KEY;
  remote.port = 0;
  remote.address = "0.0.0.0";
  // A non-loopback address is accepted only when allow_non_loopback is set.
  remote.allow_non_loopback = true;
  Backend permitted(io, remote);
  // Port 0 was asked for, so a non-zero port() shows the constructor already bound the listener.
  EXPECT_NE(permitted.port(), 0);

  BackendOptions taken;
  taken.api_key = KEY;
  // Asks for the port that `permitted` still holds, so binding fails with system_error rather than
  // an option error.
  taken.port = permitted.port();
  EXPECT_THROW((Backend{io, taken}), boost::system::system_error);

  TempDir dir;
  BackendOptions missing_files;
  missing_files.api_key = KEY;
  missing_files.port = 0;
  // The temporary directory holds neither file, so loading fails with a message naming the
  // certificate.
  missing_files.cert_file = dir.file("cert.pem");
  missing_files.key_file = dir.file("key.pem");
  try {
    Backend backend(io, missing_files);
    ADD_FAILURE() << "missing certificate files were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot load the TLS certificate"));
  }
}

// keys_match accepts only equal texts: any case change, a missing or extra letter, an empty key
// against a non-empty one, or a trailing NUL (a 7-byte view) all fail, while two empty keys match.
TEST(DevBackendKeys, MatchOnlyEqualTexts) {
  EXPECT_TRUE(keys_match("s3cret", "s3cret"));
  EXPECT_TRUE(keys_match("", ""));
  for (std::string_view other : std::initializer_list<std::string_view>{"s3creT", "s3cre", "s3crets", "", "x3cret", std::string_view("s3cret\0", 7)}) {
    EXPECT_FALSE(keys_match("s3cret", other)) << other;
  }
  // mask_secrets replaces only api_key's value and keeps the other members and their order; a
  // frame without api_key comes back unchanged.
  EXPECT_EQ(to_json(mask_secrets(parse_json(R"({"type":"auth","api_key":"k","x":1})"))),
            R"({"type":"auth","api_key":"[REDACTED]","x":1})");
  EXPECT_EQ(to_json(mask_secrets(parse_json(R"({"type":"heartbeat"})"))), R"({"type":"heartbeat"})");
}

TEST(DevBackendSummary, DescribesOddFramesOnOneLine) {
  // A null exit code prints as null; an agent id with a newline is quoted with the newline
  // escaped, and missing capabilities show as "-".
  EXPECT_EQ(summary_line(parse_json(R"({"type":"command_result","command_id":"c","status":"error","exit_code":null})")),
            "command_result c error exit=null");
  EXPECT_EQ(summary_line(parse_json(R"({"type":"auth","agent_id":"a\nb"})"), "rejected"),
            "auth agent='a\\nb' caps=- -> rejected");
  EXPECT_EQ(summary_line(parse_json(R"({"type":"metrics","seq":1,"buffered":true,"samples":[]})")),
            "metrics seq=1 samples=0 buffered=true []");
  // Types an agent does not send are marked as such; a non-string type prints as its JSON text.
  EXPECT_EQ(summary_line(parse_json(R"({"type":"auth_ok"})")), "auth_ok (not an agent frame)");
  EXPECT_EQ(summary_line(parse_json(R"({"type":7})")), "7 (not an agent frame)");
  // With no frames the counts read 0 with no breakdown and the seq range reads "none".
  EXPECT_THAT(closing_summary({}, 0, 2), ElementsAre("frames: 0", "samples: 0", "seq: none",
                                                     "sessions: 0 accepted, 2 rejected", "frame checks: 0 violations"));
  // Frames with seq 4, 2 and 9 give "2..9": the range runs from the smallest to the largest, not
  // from first to last; samples total 1 + 1 + 2 = 4, of which cpu 3 and gpu 1.
  const std::vector<Value> frames = {parse_json(metrics_text(4)), parse_json(metrics_text(2)),
                                     parse_json(metrics_text(9, {sample("gpu"), sample("cpu")}))};
  EXPECT_THAT(closing_summary(frames, 1, 0),
              ElementsAre("frames: 3 (metrics 3)", "samples: 4 (cpu 3, gpu 1)", "seq: 2..9",
                          "sessions: 1 accepted, 0 rejected", "frame checks: 0 violations"));
  const std::vector<std::string> broken(12, "metrics: seq 1 after seq 1 in the same session");
  const auto lines = closing_summary({}, 0, 0, broken);
  // Five fixed lines, the first ten of the twelve violations indented, then one line counting the
  // remaining two: 5 + 10 + 1 = 16.
  ASSERT_EQ(lines.size(), 5u + 10u + 1u);
  EXPECT_EQ(lines[4], "frame checks: 12 violations");
  EXPECT_EQ(lines[5], "  metrics: seq 1 after seq 1 in the same session");
  EXPECT_EQ(lines.back(), "  ... and 2 more");
}

// The agent's own builders follow the rules; each way of breaking them is named.
TEST(DevBackendFrameCheck, NamesEachBrokenRule) {
  const std::string result = serialize(build_command_result("c-1", "agent-1", RESULT_SUCCESS, 0));
  // Frames from the agent's own builders pass every check, both as they are built and as they are
  // serialized.
  for (const std::string& text : {auth_text(), heartbeat_text(), metrics_text(1),
                                  serialize(build_command_ack("c-1", "agent-1")), result}) {
    // A fresh checker for each frame, since a checker keeps seq state across the frames it sees.
    FrameChecker checker;
    EXPECT_THAT(checker.check(text, false, parse_json(text)), IsEmpty()) << text;
  }
  struct Case {
    std::string text;
    bool binary;
    std::string violation;
  };
  const Case cases[] = {
      {heartbeat_text(), true, "heartbeat: sent as a binary message, not text"},
      {R"({"type":"heartbeat","agent_id":"\u00e9","sent_at":"t","uptime_sec":1.0})", false, ""},
      {"{\"type\":\"heartbeat\",\"agent_id\":\"\xc3\xa9\",\"sent_at\":\"t\",\"uptime_sec\":1.0}", false,
       "heartbeat: byte 0xc3 at offset 32 is not ASCII"},
      {R"({"type":"heartbeat","agent_id":"a","sent_at":"t","uptime_sec":1})", false,
       "heartbeat: uptime_sec has the wrong JSON type (1)"},
      {R"({"type":"heartbeat","sent_at":"t","agent_id":"a","uptime_sec":1.0})", false,
       "heartbeat: members type,sent_at,agent_id,uptime_sec where type,agent_id,sent_at,uptime_sec belong"},
      {R"({"type":"hello"})", false, "hello: not a kind of frame an agent sends"},
      {R"({"type":"metrics","protocol_version":1,"agent_id":"a","sent_at":"t","seq":2,"buffered":false,"samples":[]})",
       false, "metrics: 0 samples (1 to 100 belong in a frame)"},
      {R"({"type":"command_result","command_id":"c","agent_id":"a","sent_at":"t","status":"success","exit_code":0,)"
       R"("output":"","started_at":null,"finished_at":null,"check":[]})",
       false, "command_result: check is not an object"},
  };
  for (const Case& c : cases) {
    FrameChecker checker;
    const auto violations = checker.check(c.text, c.binary, parse_json(c.text));
    if (c.violation.empty()) {
      EXPECT_THAT(violations, IsEmpty()) << c.text;
    } else {
      EXPECT_THAT(violations, ElementsAre(c.violation)) << c.text;
    }
  }
  // seq goes up within a session; a new session starts afresh.
  FrameChecker session;
  for (std::int64_t seq : {1, 2, 5}) EXPECT_THAT(session.check(metrics_text(seq), false, parse_json(metrics_text(seq))), IsEmpty());
  EXPECT_THAT(session.check(metrics_text(5), false, parse_json(metrics_text(5))),
              ElementsAre("metrics: seq 5 after seq 5 in the same session"));
  // A new checker starts with no seq history, so seq 1 passes again.
  FrameChecker next_session;
  EXPECT_THAT(next_session.check(metrics_text(1), false, parse_json(metrics_text(1))), IsEmpty());
}

// The checker knows each kind of frame by its name as written here, not by
// the agent's constants: the agent's frame of each kind carries that name and
// passes, and the same frame under any other name is a violation.
TEST(DevBackendFrameCheck, KnowsEachKindByItsLiteralName) {
  struct Case {
    std::string type;
    std::string text;  // the agent's own frame of that kind
  };
  const Case cases[] = {
      {"auth", auth_text()},
      {"heartbeat", heartbeat_text()},
      {"metrics", metrics_text(1)},
      {"command_ack", serialize(build_command_ack("c-1", "agent-1"))},
      {"command_result", serialize(build_command_result("c-1", "agent-1", RESULT_SUCCESS, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Value frame = parse_json(c.text);
    EXPECT_EQ(frame_type(frame), c.type) << c.text;
    EXPECT_THAT(FrameChecker().check(c.text, false, frame), IsEmpty()) << c.text;
    std::string capitalised = c.type;
    // The cast to unsigned char keeps toupper's argument in range for any byte.
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    for (const std::string& other : {c.type + "s", c.type.substr(0, c.type.size() - 1), capitalised}) {
      Value renamed = frame;
      renamed.set("type", other);
      const std::string text = serialize(renamed);
      EXPECT_THAT(FrameChecker().check(text, false, renamed),
                  ElementsAre(other + ": not a kind of frame an agent sends"))
          << text;
    }
  }
}

// The executable, started as a child process with its output on a pipe.
class BackendProcess {
 public:
  BackendProcess(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program; dup2 makes a standard-output
    // copy without that flag, so only the write end the child needs survives exec.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_text = {DORVANE_DEVBACKEND_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The extra variables come first, followed by the inherited ones minus any API key variable,
    // so the only key the child can see is the one the test passes.
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DORVANE_DEVBACKEND_API_KEY=")) env_text.emplace_back(*e);
    }
    // These pointers point into argv_text and env_text, which stay alive through execve in the
    // forked copy.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // In the child, standard output becomes the pipe and standard input and error become /dev/null
    // before execve.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~BackendProcess() {
    // Without a finish call the child might still run, so it is killed and then waited for to
    // leave no zombie behind.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of standard output; nullopt at its end or at the deadline.
  std::optional<std::string> read_line() {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      // The remaining time is recomputed on each pass, so all the polls and reads together stay
      // within one deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Zero means every write end has closed, i.e. the child's output has ended; an error ends
      // reading as well.
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The remaining lines and the exit status, once the output has ended.
  std::pair<std::vector<std::string>, int> finish() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(*line);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // SIGTERM, not SIGKILL: the tests expect the executable to close sessions, print its closing
  // summary and exit with status 0.
  void terminate() { ::kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

// Runs the executable through the shell: env -u clears any inherited key, `env` adds the given
// assignments, and both outputs land in temporary files read back afterwards.
dorvane::testing::ProcessResult run_backend(const std::vector<std::string>& args, const std::string& env = "") {
  TempDir capture;
  std::string command = "env -u DORVANE_DEVBACKEND_API_KEY " + env + " " +
                        dorvane::testing::shell_quote(DORVANE_DEVBACKEND_BINARY);
  for (const auto& a : args) command += " " + dorvane::testing::shell_quote(a);
  command += " </dev/null >" + capture.file("out") + " 2>" + capture.file("err");
  // A status of -1 stands for a process that did not exit normally, for example one killed by a
  // signal.
  const int raw = std::system(command.c_str());
  dorvane::testing::ProcessResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = dorvane::testing::read_file(capture.file("out"));
  result.err = dorvane::testing::read_file(capture.file("err"));
  return result;
}

TEST(DevBackendExecutable, RefusesBadCommandLines) {
  asio::io_context io;
  // Holding a bound loopback acceptor makes its port busy, so the case that listens on it fails to
  // bind.
  tcp::acceptor occupied(io, loopback(0));
  const auto taken_port = std::to_string(occupied.local_endpoint().port());
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string error;
    int status = 2;
  };
  // Usage errors exit with status 2, the Case default; failures to bind or to load the certificate
  // exit with 1 and are set explicitly.
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0", "--api-key", "k"}, "",
       "error: refusing to listen on non-loopback address 0.0.0.0 (allow remote agents explicitly)"},
      {{"--listen", "[::]:0"}, "DORVANE_DEVBACKEND_API_KEY=k", "error: refusing to listen on non-loopback address ::"},
      {{"--listen", "127.0.0.1:0"}, "", "error: an API key is required"},
      {{"--listen", "127.0.0.1"}, "DORVANE_DEVBACKEND_API_KEY=k", "error: --listen: expected HOST:PORT, got '127.0.0.1'"},
      {{"--listen", "127.0.0.1:70000", "--api-key", "k"}, "", "error: --listen: expected HOST:PORT"},
      {{"--api-key", "k", "--cert", "c.pem"}, "", "error: --cert and --key go together"},
      {{"--api-key", "k", "--heartbeat", "0"}, "", "error: --heartbeat: not a positive number of seconds: '0'"},
      {{"--api-key", "k", "--duration", "soon"}, "", "error: --duration: not a positive number of seconds: 'soon'"},
      {{"--api-key", "k", "--frobnicate"}, "", "error: unrecognized argument: --frobnicate"},
      {{"--api-key", "k", "--remote-write", "--fail-with", "503"}, "",
       "error: --fail-with: expected 500, 429 or 400, got '503'"},
      {{"--api-key", "k", "--fail-with", "500"}, "", "error: --fail-with needs --remote-write"},
      {{"--api-key", "k", "--remote-write=yes"}, "", "error: unrecognized argument: --remote-write=yes"},
      {{"--api-key"}, "", "error: --api-key: expected one argument"},
      {{"--api-key", "k", "--listen", "127.0.0.1:" + taken_port}, "",
       "error: cannot listen on 127.0.0.1:" + taken_port + ": Address already in use", 1},
      {{"--api-key", "k", "--listen", "127.0.0.1:0", "--cert", "missing.pem", "--key", "missing.key"}, "",
       "error: cannot load the TLS certificate 'missing.pem' with the key 'missing.key'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto result = run_backend(c.args, c.env);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.err, HasSubstr(c.error));
    // No error case may print anything on standard output.
    EXPECT_EQ(result.out, "");
  }
  // --help succeeds with status 0 and prints usage on standard output.
  const auto help = run_backend({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: dorvane-devbackend"));
  EXPECT_THAT(help.out, HasSubstr("--allow-remote"));
  EXPECT_THAT(help.out, HasSubstr("--remote-write"));
  EXPECT_THAT(help.out, HasSubstr("--fail-with STATUS"));
}

TEST(DevBackendExecutable, ServesAnAgentSendsCommandsInTurnAndSummarisesOnSigterm) {
  TempDir dir;
  const std::string frames_file = dir.file("frames.jsonl");
  // The key comes only through the environment, since BackendProcess removes any inherited copy
  // and the command line carries none.
  BackendProcess process({"--listen", "127.0.0.1:0", "--heartbeat", "30", "--frames", frames_file, "--command",
                          "apt_check", "--command", "reboot"},
                         {"DORVANE_DEVBACKEND_API_KEY=" + std::string(KEY)});
  const auto listening = process.read_line();
  ASSERT_TRUE(listening.has_value());
  ASSERT_THAT(*listening, ::testing::StartsWith("listening on ws://127.0.0.1:"));
  // stoi reads the port's digits after the last colon and stops at the first non-digit, so any
  // path after the port does not matter.
  const auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));

  asio::io_context io;
  auto ws = run(io, open_plain(port));
  // The --heartbeat 30 option reaches the agent as the announced interval.
  EXPECT_EQ(run(io, exchange(*ws, auth_text())), R"({"type":"auth_ok","heartbeat_interval_sec":30})");
  EXPECT_EQ(run(io, receive(*ws)), R"({"type":"command","command_id":"cmd-1","name":"apt_check"})");
  EXPECT_EQ(run(io, exchange(*ws, metrics_text(1, {sample("cpu"), sample("memory")}))),
            R"({"type":"metrics_ack","seq":1,"rejected":0})");
  // The second command waits for the first one's result.
  run(io, send(*ws, serialize(build_command_result("cmd-1", "agent-1", RESULT_SUCCESS, 0))));
  EXPECT_EQ(run(io, receive(*ws)), R"({"type":"command","command_id":"cmd-2","name":"reboot"})");

  // After SIGTERM the backend closes the session with a handshake, so the client's read ends with
  // closed and the agent's answering close shows in the lines as code 1000.
  process.terminate();
  EXPECT_EQ(run(io, read_end(*ws)), websocket::error::closed);
  const auto [lines, status] = process.finish();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(lines, ElementsAre("auth agent=agent-1 caps=cpu,memory -> ok", "command cmd-1 apt_check sent",
                                 "metrics seq=1 samples=2 buffered=false [cpu:1 memory:1]",
                                 "command_result cmd-1 success exit=0", "command cmd-2 reboot sent",
                                 "disconnect: close frame from the agent (1000)",
                                 "frames: 3 (auth 1, metrics 1, command_result 1)", "samples: 2 (cpu 1, memory 1)",
                                 "seq: 1..1", "sessions: 1 accepted, 0 rejected", "frame checks: 0 violations"));
  const std::string recorded = dorvane::testing::read_file(frames_file);
  // Three lines in the frames file: auth, metrics and the command result, with the key masked.
  EXPECT_EQ(lines_of(recorded).size(), 3u);
  EXPECT_THAT(recorded, HasSubstr(R"("api_key":"[REDACTED]")"));
  EXPECT_THAT(recorded, Not(HasSubstr(KEY)));
}

// The executable as a difficult remote-write receiver: it announces the
// write path, answers with the chosen failure, and counts the request in its
// lines and its summary.
TEST(DevBackendExecutable, PlaysADifficultRemoteWriteReceiverAndSummarisesIt) {
  // Skipped, not failed, when protoc is missing, since the request body cannot be built without
  // it.
  if (!rw_testing::have_protoc()) GTEST_SKIP() << "protoc is not installed: the request bodies are made with it";
  BackendProcess process({"--listen", "127.0.0.1:0", "--remote-write", "--fail-with", "429"},
                         {"DORVANE_DEVBACKEND_API_KEY=" + std::string(KEY)});
  const auto listening = process.read_line();
  ASSERT_TRUE(listening.has_value());
  ASSERT_THAT(*listening, ::testing::StartsWith("listening on ws://127.0.0.1:"));
  // The port text is taken between the last colon and the agent path so it can be placed verbatim
  // in the expected second line.
  const std::string port = listening->substr(listening->rfind(':') + 1, listening->rfind("/ws/agent") - listening->rfind(':') - 1);
  EXPECT_EQ(process.read_line(), fmt::format("listening on http://127.0.0.1:{}/api/v1/write (remote write)", port));

  asio::io_context io;
  // One series carrying two samples, protobuf-encoded and snappy-compressed into the write request
  // body.
  const std::string text = rw_testing::series_text({{"__name__", "up"}, {"job", "a"}}, {{1000, 1}, {2000, 1}});
  auto request = rw_testing::write_request(rw_testing::snappy_block(rw_testing::protoc_encode(text)));
  // Removing the User-Agent header triggers the receiver's header check, which shows as a
  // violation in the lines below.
  request.erase(beast::http::field::user_agent);
  const auto answer = run(io, rw_testing::post_once(static_cast<std::uint16_t>(std::stoi(port)), request));
  EXPECT_EQ(answer.status, 429u);
  // With --fail-with 429 the answer carries a Retry-After of 1.
  EXPECT_EQ(answer.retry_after, "1");

  process.terminate();
  const auto [lines, status] = process.finish();
  EXPECT_EQ(status, 0);
  // The violation is printed once when it happens and again, indented, in the closing summary,
  // which also counts requests per status.
  EXPECT_THAT(lines, ElementsAre("remote write check: no User-Agent header", "remote write: 1 series, 2 samples -> 429",
                                 "frames: 0", "samples: 0", "seq: none", "sessions: 0 accepted, 0 rejected",
                                 "remote write: 1 request (429 1), 0 samples in 0 series", "frame checks: 1 violation",
                                 "  remote write check: no User-Agent header"));
}

}  // namespace
}  // namespace dorvane::devbackend
