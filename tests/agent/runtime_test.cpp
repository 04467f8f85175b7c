/*
 * Exercises the agent runtime end to end on virtual time: collector samples go into a
 * SQLite-backed buffer, a drain sends them over scripted WebSocket connections, and the session's
 * frames, the state file, the exporter and the buffer's failure back-off are checked. The
 * AgentTest fixture builds an Agent whose clock and sleeper come from VirtualTime and whose
 * connect hook hands out queued FakeConnections in order. A test calls agent() first, since
 * queue(), start() and the checks all go through agent_. It queues scripted connections with
 * connection() before the client dials, queues samples, starts run() under a cancellation slot and
 * advances virtual time. It then reads the frames each connection carried, the buffer's rows and
 * the captured log. A test that ends the agent calls stop() and then emits a terminal
 * cancellation, which makes run() complete.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "agent/runtime.h"
#include "app/composition.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "fake_connection.h"
#include "test_support.h"
#include "virtual_time.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeConnection;
using testing::TempDir;
using testing::VirtualTime;

// The URL is a loopback address, so agents built from this config log no plaintext-URL warning
// (loopback stays quiet in the URL test below). Every test supplies its own connect hook, and the
// buffer's row limit defaults to 10000.
Config test_config(const std::string& buffer_path, std::int64_t max_items = 10000) {
  Config cfg;
  cfg.agent_id = "agent-9";
  cfg.api_key = "dorvane_test_KEY";
  cfg.websocket_url = "ws://127.0.0.1:1/ws/agent";
  cfg.buffer.path = buffer_path;
  cfg.buffer.max_items = max_items;
  return cfg;
}

// Every sample has the same timestamp and uses its collector's name as resource key; `n` carries
// the number that ns_of reads back, and the `pct` of 0.0 shows that a float zero keeps its
// fraction in the stored JSON.
Sample sample(const std::string& collector, std::int64_t n) {
  return Sample(collector, 1772373785.0, collector, {{"n", MetricValue(n)}, {"pct", MetricValue(0.0)}});
}

class AgentTest : public ::testing::Test {
 protected:
  // Logging is captured at DEBUG into log_ so tests can match exact lines; the destructor restores
  // the default sink before log_ goes away.
  AgentTest() { configure_logging(DEBUG, &log_); }
  ~AgentTest() override { configure_logging(); }

  // The service's agent of `cfg` without collectors, whose client connects
  // to scripted connections; with `buffer`, over that buffer and without
  // the files the service keeps beside its own.
  // `adjust` changes the options last.
  Agent& agent(Config cfg, double buffer_failure_limit_sec = BUFFER_FAILURE_LIMIT_SEC,
               std::unique_ptr<MetricBuffer> buffer = nullptr,
               const std::function<void(Agent::Options&)>& adjust = nullptr) {
    // Starts from the options production builds from the config, then empties the collectors so
    // that only samples a test feeds in through on_samples reach the buffer.
    Agent::Options options = agent_options(cfg, production_collaborators(testing::unused_executor()));
    options.collectors.clear();
    options.long_session_sec = long_session_sec_;
    options.clock = time_.clock();
    options.sleep = time_.sleeper();
    options.hostname = "host-z";
    // Hands out the scripted connections in order. With none queued, the attempt waits 1e9 virtual
    // seconds, which parks the client for the rest of a test; a null entry throws
    // connection_refused so the client's retry path runs.
    options.connect = [this](const std::string&) -> Task<ConnectionPtr> {
      if (connections_.empty()) co_await time_.sleep(1e9);
      auto conn = connections_.front();
      connections_.pop_front();
      if (!conn) throw boost::system::system_error(asio::error::connection_refused);
      co_return conn;
    };
    // Tests such as the capabilities one call agent() twice with the same buffer path, so the old
    // agent must be destroyed before the new one opens the file.
    agent_.reset();  // the agent before lets go of its buffer first: one agent per buffer
    if (buffer) {
      options.buffer = std::move(buffer);
    } else {
      // Opens the buffer at cfg.buffer.path together with the files kept beside it, such as the
      // state file at "<buffer>.state", with the given limit on how long a failing buffer
      // statement is retried.
      open_agent_files(options, cfg, buffer_failure_limit_sec);
    }
    // Runs after every default is set, so a test can replace collectors or exporter settings
    // without them being overwritten.
    if (adjust) adjust(options);
    agent_ = std::make_unique<Agent>(io_.get_executor(), std::move(options));
    return *agent_;
  }

  // An authenticated connection has auth_ok queued as its first incoming frame. The heartbeat
  // interval of 1000 s is far longer than any test advances time, so later heartbeats do not show
  // up among the sent frames.
  std::shared_ptr<FakeConnection> connection(bool authenticated = true) {
    auto conn = std::make_shared<FakeConnection>(io_);
    if (authenticated) conn->push(R"({"type":"auth_ok","heartbeat_interval_sec":1000})");
    connections_.push_back(conn);
    return conn;
  }

  // Queues samples numbered first..first+count-1 as one collector tick. Running until the current
  // virtual time lets the enqueue finish without moving the clock, so the timers of a started
  // agent do not fire here.
  void queue(int first, int count, const std::string& collector = "cpu") {
    std::vector<Sample> samples;
    for (int i = first; i < first + count; ++i) samples.push_back(sample(collector, i));
    asio::co_spawn(io_, agent_->on_samples(collector, std::move(samples)), asio::detached);
    time_.run_until(time_.now());
  }

  // The completion handler records that run() ended and with which exception; cancel_ is what
  // tests emit, after stop(), to end it.
  void start() {
    asio::co_spawn(io_, agent_->run(), asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                     finished_ = true;
                     error_ = e;
                   }));
  }

  // The metrics frames a connection carried, parsed.
  static std::vector<Value> metrics_of(const FakeConnection& conn) {
    // Only sent frames whose "type" is "metrics" are kept; login, heartbeat and command results
    // are skipped.
    std::vector<Value> frames;
    for (const auto& text : conn.sent) {
      Value frame = parse_json(text);
      if (frame.find("type")->as_str() == "metrics") frames.push_back(std::move(frame));
    }
    return frames;
  }
  // Collects metrics.n of each sample in the frame, in order, which is the number given by
  // sample() and lets tests check order and completeness.
  static std::vector<std::int64_t> ns_of(const Value& frame) {
    std::vector<std::int64_t> ns;
    for (const auto& s : frame.find("samples")->as_list()) ns.push_back(s.find("metrics")->find("n")->as_int());
    return ns;
  }

  TempDir dir_;
  asio::io_context io_;
  VirtualTime time_{io_};
  asio::cancellation_signal cancel_;
  std::ostringstream log_;
  // A null entry stands for a refused attempt; see the connect hook.
  std::deque<std::shared_ptr<FakeConnection>> connections_;
  std::unique_ptr<Agent> agent_;
  // Read when agent() builds the options, so a test must set it before calling agent().
  double long_session_sec_ = LONG_SESSION_SEC;
  bool finished_ = false;
  std::exception_ptr error_;
};

// With defaults the list runs cpu, memory, os, disk, network, gpu, updates. Turning gpu off
// removes "gpu", turning commands off removes "updates", and turning process on adds no entry.
TEST_F(AgentTest, CapabilitiesFollowTheCollectorFlags) {
  Config cfg = test_config(dir_.file("b.sqlite"));
  EXPECT_THAT(agent(cfg).capabilities(), ElementsAre("cpu", "memory", "os", "disk", "network", "gpu", "updates"));
  cfg.collectors.gpu = false;
  cfg.collectors.process = true;
  cfg.commands.enabled = false;
  EXPECT_THAT(agent(cfg).capabilities(), ElementsAre("cpu", "memory", "os", "disk", "network"));
}

// An empty tick leaves the buffer untouched. A two-sample tick becomes two rows with consecutive
// ids, each the sample's dictionary as spaced JSON with collected_at in ISO form and UTC.
TEST_F(AgentTest, SamplesAreQueuedAsSpacedJsonInOneTransaction) {
  agent(test_config(dir_.file("b.sqlite")));
  queue(0, 0);
  EXPECT_EQ(agent_->buffer().count(), 0);
  queue(1, 2);
  const auto rows = agent_->buffer().peek_batch(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second,
            R"({"collector": "cpu", "collected_at": "2026-03-01T14:03:05Z", "resource_key": "cpu", )"
            R"("metrics": {"n": 1, "pct": 0.0}, "meta": {}})");
  EXPECT_EQ(rows[1].first, rows[0].first + 1);
}

// The collectors that tick in the same turn of the loop share one
// transaction; a tick of a later turn has its own.
TEST_F(AgentTest, TicksOfOneTurnOfTheLoopShareOneTransaction) {
  int transactions = 0;  // the buffer reads its wall clock once per transaction
  MetricBuffer::Options options;
  // Each call also moves the buffer's wall time one second later, so the counter is the only state
  // the lambda keeps.
  options.wall_clock = [&] { return 1772373785.0 + ++transactions; };
  // Passing a buffer makes agent() skip opening the files, so this buffer with the counting clock
  // is the one the agent writes through.
  agent(test_config(dir_.file("b.sqlite")), BUFFER_FAILURE_LIMIT_SEC,
        std::make_unique<MetricBuffer>(dir_.file("b.sqlite"), 10000, options));
  const auto tick = [&](const std::string& collector, int first, int count) {
    std::vector<Sample> samples;
    for (int i = first; i < first + count; ++i) samples.push_back(sample(collector, i));
    asio::co_spawn(io_, agent_->on_samples(collector, std::move(samples)), asio::detached);
  };
  struct Turn {
    std::vector<std::pair<std::string, int>> ticks;  // collector, samples
    int transactions;
  };
  // The first turn's three collectors write in one transaction. A turn whose only tick is empty
  // writes in none.
  const Turn turns[] = {
      {{{"cpu", 2}, {"memory", 1}, {"network", 3}}, 1},
      {{{"disk", 1}}, 1},
      {{{"cpu", 0}, {"memory", 2}}, 1},  // an empty tick writes nothing
      {{{"cpu", 0}}, 0},
  };
  int n = 0;
  std::vector<std::int64_t> expected;
  for (const auto& turn : turns) {
    const int before = transactions;
    // The ticks are spawned but not run; they all run in the single turn that the run_until below
    // gives the loop.
    for (const auto& [collector, count] : turn.ticks) {
      tick(collector, n, count);
      for (int i = 0; i < count; ++i) expected.push_back(n + i);
      n += count;
    }
    time_.run_until(time_.now());
    EXPECT_EQ(transactions - before, turn.transactions) << "turn starting with " << turn.ticks.front().first;
  }
  // Every sample is there once, in the order the collectors handed them over.
  std::vector<std::int64_t> queued;
  for (const auto& [id, payload] : agent_->buffer().peek_batch(100)) {
    queued.push_back(parse_json(payload).find("metrics")->find("n")->as_int());
  }
  EXPECT_EQ(queued, expected);
}

// 250 queued rows leave as three backlog frames of 100, 100 and 50 samples with seq 1, 2 and 3,
// all marked buffered and in queue order. After the buffer is emptied, new samples go out live
// with buffered false, and seq continues at 4.
TEST_F(AgentTest, BacklogGoesFirstInPagesThenLiveFramesUnbuffered) {
  agent(test_config(dir_.file("b.sqlite")));
  queue(0, 250);
  auto conn = connection();
  start();
  time_.run_until(0.1);
  auto frames = metrics_of(*conn);
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::int64_t> all;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].find("seq")->as_int(), static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(frames[i].find("buffered")->as_bool());
    const auto ns = ns_of(frames[i]);
    all.insert(all.end(), ns.begin(), ns.end());
  }
  EXPECT_EQ(ns_of(frames[0]).size(), 100u);
  EXPECT_EQ(ns_of(frames[2]).size(), 50u);
  for (std::int64_t i = 0; i < 250; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(agent_->buffer().count(), 0);

  // Caught up: the next samples go out unbuffered within one idle pause.
  queue(1000, 3);
  time_.run_until(0.5);
  frames = metrics_of(*conn);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_FALSE(frames[3].find("buffered")->as_bool());
  EXPECT_EQ(frames[3].find("seq")->as_int(), 4);
  // The log spells the flag True/False, not true/false.
  EXPECT_THAT(log_.str(), HasSubstr("DEBUG dorvane_agent.runtime: sent 100 sample(s) seq=1 buffered=True\n"));
  EXPECT_THAT(log_.str(), HasSubstr("DEBUG dorvane_agent.runtime: sent 3 sample(s) seq=4 buffered=False\n"));
}

// The drain takes a short page with nothing added meanwhile as the end of
// the backlog; rows added while that page was on its way are read at once and
// still go out as backlog.
TEST_F(AgentTest, RowsAddedWhileTheLastPageIsSentFollowItAtOnce) {
  agent(test_config(dir_.file("b.sqlite")));
  queue(0, 50);
  auto conn = connection();
  bool added = false;
  // The first time a metrics frame is sent, which is while the short 50-row page is in flight, one
  // more row is enqueued. The drain must see it at once instead of taking the short page as the
  // end of the backlog.
  conn->on_send = [&] {
    if (added || conn->sent.back().find("metrics") == std::string::npos) return;  // login, heartbeat
    added = true;
    const std::vector<std::string> added = {to_json(sample("memory", 50).to_dict(), JsonStyle::Spaced)};
    agent_->buffer().enqueue_many(added);
  };
  start();
  time_.run_until(0.1);
  const auto frames = metrics_of(*conn);
  // The added row goes out as a second backlog frame of its own, not as a live frame.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(ns_of(frames[0]).size(), 50u);
  EXPECT_THAT(ns_of(frames[1]), ElementsAre(50));
  EXPECT_TRUE(frames[1].find("buffered")->as_bool());
  EXPECT_EQ(agent_->buffer().count(), 0);
}

TEST_F(AgentTest, AnEmptyBufferIsReadAgainOnlyWhenRowsAreAdded) {
  agent(test_config(dir_.file("b.sqlite")));
  auto conn = connection();
  start();
  queue(0, 2);
  time_.run_until(2);  // sent, deleted, and the sync point of those commits made
  ASSERT_EQ(metrics_of(*conn).size(), 1u);
  // Counts waits of one second or less, the length of the drain's idle pauses. An unchanged count
  // shows that the drain did not wake to poll an empty buffer.
  const auto short_waits = [&] {
    return std::count_if(time_.sleeps().begin(), time_.sleeps().end(), [](double s) { return s <= 1.0; });
  };
  const auto waits_before = short_waits();
  time_.run_until(62);
  EXPECT_EQ(short_waits(), waits_before);  // a quiet minute: the drain neither woke nor read

  // Rows added close together go out in one frame after the drain's pause.
  queue(2, 1);
  time_.run_until(62.1);
  // A second row lands 0.1 s after the first and before the drain's pause ends. Both then leave
  // together in one frame with n values 2 and 3 by 62.25 s.
  queue(3, 1, "memory");
  EXPECT_EQ(metrics_of(*conn).size(), 1u);
  time_.run_until(62.25);
  ASSERT_EQ(metrics_of(*conn).size(), 2u);
  EXPECT_THAT(ns_of(metrics_of(*conn)[1]), ElementsAre(2, 3));
  // Their commit waits for a sync point, which the idle drain makes a second
  // after the first of them.
  EXPECT_LE(agent_->buffer().seconds_until_sync_due(), SYNC_POINT_INTERVAL_SEC);
  time_.run_until(63.5);
  // Infinity means no commit is waiting for a sync point any more.
  EXPECT_EQ(agent_->buffer().seconds_until_sync_due(), std::numeric_limits<double>::infinity());
}

TEST_F(AgentTest, AFailedSendKeepsItsRowsAndUsesUpItsNumber) {
  agent(test_config(dir_.file("b.sqlite")));
  queue(0, 5);
  auto first = connection();
  // Sends succeed at first, so auth, the first heartbeat and the first backlog frame with the five
  // rows (seq 1) go through.
  first->fail_sends = false;
  start();
  // Let auth and the first heartbeat through, then break sends before the drain task runs.
  time_.run_until(0);
  const auto sent_before = metrics_of(*first).size();
  EXPECT_EQ(sent_before, 1u);
  queue(5, 2);
  // Rows 5 and 6 were queued just before sends start failing, so the next drain attempt takes seq
  // 2 and fails, and both rows stay in the buffer.
  first->fail_sends = true;
  time_.run_until(0.3);  // the drain task looks again, its send fails: it ends quietly
  EXPECT_EQ(agent_->buffer().count(), 2);
  // Dropping the broken connection makes the client reconnect to the second one, where the two
  // rows go out as backlog.
  first->drop();
  auto second = connection();
  time_.run_until(5);
  const auto frames = metrics_of(*second);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].find("seq")->as_int(), 3);  // seq 2 was taken by the failed send
  EXPECT_TRUE(frames[0].find("buffered")->as_bool());
  EXPECT_THAT(ns_of(frames[0]), ElementsAre(5, 6));
  EXPECT_EQ(agent_->buffer().count(), 0);
}

// Invalid UTF-8 in a resource key or in a meta value makes that sample alone unwritable; the valid
// samples around it are still queued, in order.
TEST_F(AgentTest, ASampleWithoutJsonFormIsDroppedAloneWithAWarning) {
  agent(test_config(dir_.file("b.sqlite")));
  std::vector<Sample> samples = {sample("network", 1),
                                 Sample("network", 1772373785.0, "eth\xfe" "0", {{"n", MetricValue(2)}}),
                                 Sample("disk", 1772373785.0, "/", {}, {{"mountpoint", Value("/mnt/caf\xe9")}}),
                                 sample("network", 4)};
  asio::co_spawn(io_, agent_->on_samples("network", std::move(samples)), asio::detached);
  time_.run_until(time_.now());
  const auto rows = agent_->buffer().peek_batch(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0].second, HasSubstr(R"("n": 1,)"));
  EXPECT_THAT(rows[1].second, HasSubstr(R"("n": 4,)"));
  const std::string log = log_.str();
  // The offset counts bytes: in "eth\xfe0" the bytes e, t, h sit at 0..2, so 0xfe is at 3; in
  // "/mnt/caf\xe9" the eight bytes "/mnt/caf" sit at 0..7, so 0xe9 is at 8. The log shows the byte
  // escaped as \xfe.
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.runtime: network sample 'eth\\xfe0' dropped: "
                             "text is not valid UTF-8 (byte 0xfe at offset 3)\n"));
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.runtime: disk sample '/' dropped: "
                             "text is not valid UTF-8 (byte 0xe9 at offset 8)\n"));

  // A batch with nothing writable leaves the buffer alone.
  asio::co_spawn(io_, agent_->on_samples("os", {Sample("os", 1772373785.0, "node-\xff")}), asio::detached);
  time_.run_until(time_.now());
  EXPECT_EQ(agent_->buffer().count(), 2);
}

TEST_F(AgentTest, AnUnreadableRowIsDroppedAloneWithAWarning) {
  agent(test_config(dir_.file("b.sqlite")));
  queue(0, 1);
  // Row ids run 1, 2, 3 here, so the unreadable row is row 2, the one named in the warning. The
  // rows on either side still go out together in one frame.
  agent_->buffer().enqueue("{not json");
  queue(1, 1);
  auto conn = connection();
  start();
  time_.run_until(0.1);
  const auto frames = metrics_of(*conn);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(ns_of(frames[0]), ElementsAre(0, 1));
  EXPECT_EQ(agent_->buffer().count(), 0);
  EXPECT_THAT(log_.str(), HasSubstr("WARNING dorvane_agent.runtime: dropping buffered row 2: payload is not valid JSON"));
}

TEST_F(AgentTest, MetricsAckRejectionsAreWarnedAndOtherFramesIgnored) {
  agent(test_config(dir_.file("b.sqlite")));
  // A missing `rejected`, or one that is 0, false, null, "" or [], logs nothing. Any other value
  // is warned, written the way the expected lines show: 'all' quoted, True capitalised, [1] as a
  // list. Frames of other types, or with a non-string type, are ignored silently.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"metrics_ack"})", nullptr},
      {R"({"type":"metrics_ack","rejected":0})", nullptr},
      {R"({"type":"metrics_ack","rejected":false})", nullptr},
      {R"({"type":"metrics_ack","rejected":null})", nullptr},
      {R"({"type":"metrics_ack","rejected":""})", nullptr},
      {R"({"type":"metrics_ack","rejected":[]})", nullptr},
      {R"({"type":"metrics_ack","rejected":3})", "server rejected 3 sample(s)"},
      {R"({"type":"metrics_ack","rejected":2.5})", "server rejected 2.5 sample(s)"},
      {R"({"type":"metrics_ack","rejected":"all"})", "server rejected 'all' sample(s)"},
      {R"({"type":"metrics_ack","rejected":[1]})", "server rejected [1] sample(s)"},
      {R"({"type":"metrics_ack","rejected":true})", "server rejected True sample(s)"},
      {R"({"type":"auth_ok"})", nullptr},
      {R"({"type":"something_new"})", nullptr},
      {R"({"type":7})", nullptr},
  };
  for (const auto& [frame, line] : cases) {
    // The log is cleared before each frame so that a case with no expected line must add nothing
    // at all.
    log_.str("");
    agent_->handle_frame(parse_json(frame));
    if (line) {
      EXPECT_THAT(log_.str(), HasSubstr(std::string("WARNING dorvane_agent.runtime: ") + line + "\n")) << frame;
    } else {
      EXPECT_EQ(log_.str(), "") << frame;
    }
  }
}

// The unknown command name gets a command_result with status "unsupported", sent back on the same
// connection that carried the command.
TEST_F(AgentTest, CommandFramesReachTheRunnerAndItsAnswerLeavesOnTheLiveSession) {
  agent(test_config(dir_.file("b.sqlite")));
  auto conn = connection();
  start();
  conn->push(R"({"type":"command","command_id":"c1","name":"apt_dist_upgrade"})");
  time_.run_until(0.1);
  std::vector<Value> results;
  for (const auto& text : conn->sent) {
    Value frame = parse_json(text);
    if (frame.find("type")->as_str() == "command_result") results.push_back(std::move(frame));
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].find("command_id")->as_str(), "c1");
  EXPECT_EQ(results[0].find("status")->as_str(), "unsupported");
  EXPECT_EQ(results[0].find("output")->as_str(), "unknown command 'apt_dist_upgrade'");
}

// A backend reached over ws:// on another host sees the API key and every
// sample unencrypted: the start says so once, beside the start line. Loopback
// and wss:// are quiet.
TEST_F(AgentTest, PlaintextUrlToAnotherHostIsWarnedOnceAtStart) {
  struct Case {
    std::string url;
    std::optional<std::string> shown;  // the URL in the warning; none: no warning
  };
  const Case cases[] = {
      {"ws://backend.example:8000/ws/agent", "ws://backend.example:8000/ws/agent"},
      {"ws://10.0.0.5/ws/agent", "ws://10.0.0.5/ws/agent"},
      {"ws://128.0.0.1/ws/agent", "ws://128.0.0.1/ws/agent"},
      {"ws://[2001:db8::1]:8080/ws/agent", "ws://[2001:db8::1]:8080/ws/agent"},
      {"ws://[::ffff:10.0.0.5]/ws/agent", "ws://[::ffff:10.0.0.5]/ws/agent"},
      {"ws://localhost.example/ws/agent", "ws://localhost.example/ws/agent"},
      {"ws://agent:s3cr3t@backend.example/ws/agent", "ws://***@backend.example/ws/agent"},
      {"ws://127.0.0.1:8765/ws/agent", std::nullopt},
      {"ws://127.45.0.9/ws/agent", std::nullopt},
      {"ws://[::1]:8765/ws/agent", std::nullopt},
      {"ws://[::ffff:127.0.0.1]/ws/agent", std::nullopt},
      {"ws://localhost:8765/ws/agent", std::nullopt},
      {"ws://LocalHost/ws/agent", std::nullopt},
      {"wss://backend.example/ws/agent", std::nullopt},
  };
  const std::string words = " is not encrypted (ws://): the API key and every sample cross the network in the "
                            "clear; use wss://\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Config cfg = test_config(dir_.file("b.sqlite"));
    cfg.websocket_url = c.url;
    log_.str("");
    finished_ = false;
    agent(cfg);
    // Three refused attempts make the client start several sessions in turn. The test checks that
    // the start line and the warning still appear only once; after the third refusal the connect
    // hook parks.
    for (int i = 0; i < 3; ++i) connections_.push_back(nullptr);  // refused: the client tries again
    start();
    time_.run_until(time_.now() + 30);
    const std::string log = log_.str();
    EXPECT_THAT(log, HasSubstr("(attempt 3)"));  // the sessions came and went; the start was once
    const std::string start_line = "INFO dorvane_agent.runtime: dorvane-agent 0.1.0 started: ";
    ASSERT_THAT(log, HasSubstr(start_line));
    std::size_t warnings = 0;
    for (auto at = log.find(" is not encrypted"); at != std::string::npos; at = log.find(" is not encrypted", at + 1)) {
      ++warnings;
    }
    if (c.shown) {
      EXPECT_EQ(warnings, 1u) << log;
      // The line right after the start line.
      const std::size_t next = log.find('\n', log.find(start_line)) + 1;
      const std::string line = log.substr(next, log.find('\n', next) + 1 - next);
      EXPECT_THAT(line, ::testing::EndsWith(" WARNING dorvane_agent.runtime: server url " + *c.shown + words)) << log;
    } else {
      EXPECT_EQ(warnings, 0u) << log;
    }
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    // Shutting down after each case lets the next agent() take the same buffer file.
    agent_->stop();
    cancel_.emit(asio::cancellation_type::terminal);
    time_.run_until(time_.now() + 1);
    ASSERT_TRUE(finished_);
  }
}

TEST_F(AgentTest, StateFollowsSessionsSendsAndCommands) {
  agent(test_config(dir_.file("b.sqlite")));
  const std::string state_file = dir_.file("b.sqlite.state");
  ASSERT_EQ(agent_->state_path(), std::filesystem::path(state_file));
  queue(0, 5);
  // A refused first attempt puts the state in "retrying" with the refusal as last_error; the five
  // queued rows and no sends yet are reported too.
  connections_.push_back(nullptr);  // the first attempt is refused
  auto conn = connection();
  start();
  time_.run_until(0.01);
  AgentState state = agent_->state();
  EXPECT_EQ(state.connection, CONNECTION_RETRYING);
  ASSERT_TRUE(state.last_error);
  EXPECT_THAT(*state.last_error, HasSubstr("refused"));
  EXPECT_EQ(state.rows_queued, 5);
  EXPECT_EQ(state.samples_sent, 0);
  EXPECT_FALSE(state.last_send);
  // The change was written at once.
  EXPECT_EQ(read_state_file(state_file)->find("connection")->find("state")->as_str(), CONNECTION_RETRYING);

  // By 30 s the back-off has passed, the second connection is up and the five backlog samples are
  // counted as sent, with the buffer now empty.
  time_.run_until(30);  // past the back-off: connected, backlog sent
  state = agent_->state();
  EXPECT_EQ(state.connection, CONNECTION_CONNECTED);
  EXPECT_EQ(state.samples_sent, 5);
  EXPECT_EQ(state.rows_queued, 0);
  EXPECT_TRUE(state.last_send);
  // The state file records the process id along with the counters and the connection URL.
  EXPECT_EQ(state.pid, ::getpid());
  const Value written = *read_state_file(state_file);
  EXPECT_EQ(written.find("samples_sent")->as_int(), 5);
  EXPECT_EQ(written.find("connection")->find("url")->as_str(), "ws://127.0.0.1:1/ws/agent");

  conn->push(R"({"type":"command","command_id":"c7","name":"apt_dist_upgrade"})");
  time_.run_until(31);
  ASSERT_TRUE(agent_->state().last_command);
  EXPECT_EQ(agent_->state().last_command->id, "c7");
  EXPECT_EQ(agent_->state().last_command->name, "apt_dist_upgrade");
  EXPECT_EQ(agent_->state().last_command->result, "unsupported");

  // A stopped agent leaves no state behind.
  agent_->stop();
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(40);
  EXPECT_FALSE(std::filesystem::exists(state_file));
}

TEST_F(AgentTest, ACommandFrameWithALoneSurrogateIsDroppedAsInvalid) {
  agent(test_config(dir_.file("b.sqlite")));
  auto conn = connection();
  start();
  // The first command's id is a lone UTF-16 surrogate, which cannot become valid UTF-8. That frame
  // is dropped without an answer, and the command after it on the same session is still answered.
  conn->push(R"({"type":"command","command_id":"\udc00","name":"apt_dist_upgrade"})");
  conn->push(R"({"type":"command","command_id":"c2","name":"apt_dist_upgrade"})");
  time_.run_until(0.1);
  std::vector<std::string> answered;
  for (const auto& text : conn->sent) {
    const Value frame = parse_json(text);
    if (const Value* id = frame.find("command_id")) answered.push_back(id->as_str());
  }
  EXPECT_THAT(answered, ElementsAre("c2"));
  EXPECT_FALSE(finished_);  // the session and the agent go on
  EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("command dispatch failed")));
}

// One case of the long-session threshold; `attempt` is the attempt number the client prints in its
// reconnect line after one short authenticated session.
struct LongSessionCase {
  const char* name;
  std::optional<double> long_session_sec;  // none: the default
  int attempt;                             // of the wait after one short authenticated session
};

class AgentLongSessionTest : public AgentTest, public ::testing::WithParamInterface<LongSessionCase> {};

// The agent hands its long-session threshold to its client. The client times
// sessions on the real clock, so the session here lasts a few milliseconds:
// short by the default minute, long by a threshold of 0.
TEST_P(AgentLongSessionTest, TheThresholdReachesTheClient) {
  // Must be set before agent() reads long_session_sec_.
  if (GetParam().long_session_sec) long_session_sec_ = *GetParam().long_session_sec;
  agent(test_config(dir_.file("b.sqlite")));
  auto conn = connection();
  start();
  time_.run_until(1);
  conn->drop();
  time_.run_until(2);
  // By the default threshold the session is short, so the reconnect counts as attempt 1. With a
  // threshold of 0 the session counts as long, and the attempt number shown is 0.
  EXPECT_THAT(log_.str(), ::testing::ContainsRegex("INFO dorvane_agent\\.ws_client: reconnect in [0-9]+\\.[0-9]s "
                                                   "\\(attempt " + std::to_string(GetParam().attempt) + "\\): "));
  EXPECT_FALSE(finished_);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, AgentLongSessionTest,
                         ::testing::Values(LongSessionCase{"Default", std::nullopt, 1},
                                           LongSessionCase{"Zero", 0.0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// stop() followed by a terminal cancellation ends run() with a cancellation error and closes the
// open session exactly once.
TEST_F(AgentTest, StopAndCancelEndTheLoopsAndCloseTheSession) {
  agent(test_config(dir_.file("b.sqlite")));
  auto conn = connection();
  start();
  time_.run_until(1);
  agent_->stop();
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(2);
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(is_cancellation(error_));
  EXPECT_EQ(conn->close_calls, 1);
}


// One cpu sample a tick, of the utilization the test sets; a hung collector
// delivers nothing.
class CpuTicks : public Collector {
 public:
  std::string name() const override { return "cpu"; }
  std::vector<Sample> collect() override {
    // An empty vector is a tick that delivers nothing, which the exporter tracks as a collector
    // that has stopped delivering.
    if (hung) return {};
    return {Sample("cpu", 1772373785.0, "cpu", {{"utilization_pct", MetricValue(utilization)}})};
  }
  double utilization = 25.0;
  bool hung = false;
};

// The value of one series in a text-format scrape, none when it is absent.
std::optional<std::string> series_value(const std::string& scrape, const std::string& series) {
  // The search text starts with a newline and ends with a space. A match must therefore begin a
  // line and cover the whole series name with its labels, not a prefix of a longer name. A series
  // on the very first line of the scrape is not found.
  const std::string start = "\n" + series + " ";
  const auto at = scrape.find(start);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + start.size();
  return scrape.substr(from, scrape.find('\n', from) - from);
}

// Port 0 lets the system pick a free port; the test reads it back through exporter()->port().
Config exporting(Config cfg) {
  cfg.exporter.listen = "127.0.0.1:0";
  cfg.exporter.host = "127.0.0.1";
  cfg.exporter.port = 0;
  return cfg;
}

// Every scrape shows the last tick of each collector and the agent's own
// health as it is then: sessions, sends, drops by reason, commands; a
// collector that stops delivering is down after three of its intervals and
// its series leave. A stopped agent closes the endpoint.
TEST_F(AgentTest, TheExporterShowsTheLatestTicksAndTheAgentsOwnHealth) {
  const auto cpu = std::make_shared<CpuTicks>();
  // The collector ticks every 10 s, and the exporter's clock is the virtual one, so sample ages
  // and the collector's down time follow virtual time.
  agent(exporting(test_config(dir_.file("b.sqlite"))), BUFFER_FAILURE_LIMIT_SEC, nullptr, [&](Agent::Options& o) {
    o.collectors = {{cpu, 10.0}};
    o.exporter->clock = time_.clock();
  });
  ASSERT_NE(agent_->exporter(), nullptr);
  const auto scrape = [&] { return agent_->exporter()->render(ExpositionFormat::text); };
  connections_.push_back(nullptr);  // the first attempt is refused
  auto conn = connection();
  start();
  // At 0.01 s the first connection attempt has been refused and the tick at 0 is queued. So
  // connected reads 0, one attempt is counted, one row waits in the buffer, and 25 % utilization
  // shows as 0.25.
  time_.run_until(0.01);
  std::string text = scrape();
  EXPECT_EQ(series_value(text, "dorvane_cpu_utilization_ratio"), "0.25") << text;
  EXPECT_EQ(series_value(text, R"(dorvane_agent_collector_up{collector="cpu"})"), "1");
  EXPECT_EQ(series_value(text, "dorvane_agent_connection_attempts_total"), "1");
  EXPECT_EQ(series_value(text, "dorvane_agent_connected"), "0");
  EXPECT_EQ(series_value(text, "dorvane_agent_buffer_rows"), "1");
  const auto age = series_value(text, "dorvane_agent_buffer_oldest_sample_age_seconds");
  ASSERT_TRUE(age) << text;
  EXPECT_LT(std::stod(*age), 60.0);
  for (const char* reason : {"disk_full", "evicted", "rejected", "write_failed"}) {
    EXPECT_EQ(series_value(text, fmt::format(R"(dorvane_agent_samples_dropped_total{{reason="{}"}})", reason)), "0")
        << reason;
  }
  EXPECT_THAT(text, HasSubstr("# TYPE dorvane_agent_commands_total counter\n"));

  // The ticks at 0, 10, 20 and 30 s make the four samples sent. Those at 0 and 10 go as backlog
  // once the second connection comes up, and the later ones go live.
  time_.run_until(15);  // past the back-off: connected, the backlog sent
  cpu->utilization = 50.0;
  time_.run_until(30.01);
  conn->push(R"({"type":"metrics_ack","rejected":3})");
  conn->push(R"({"type":"metrics_ack","rejected":[7, 8]})");
  conn->push(R"({"type":"command","command_id":"c7","name":"apt_dist_upgrade"})");
  time_.run_until(31);
  text = scrape();
  EXPECT_EQ(series_value(text, "dorvane_cpu_utilization_ratio"), "0.5");
  EXPECT_EQ(series_value(text, "dorvane_agent_connected"), "1");
  EXPECT_EQ(series_value(text, "dorvane_agent_connection_attempts_total"), "2");
  EXPECT_EQ(series_value(text, "dorvane_agent_samples_sent_total"), std::to_string(agent_->state().samples_sent));
  EXPECT_EQ(agent_->state().samples_sent, 4);
  EXPECT_EQ(series_value(text, "dorvane_agent_buffer_rows"), "0");
  EXPECT_EQ(series_value(text, "dorvane_agent_buffer_oldest_sample_age_seconds"), "0");
  // 5 is the 3 of the first ack plus the two ids listed in the second.
  EXPECT_EQ(series_value(text, R"(dorvane_agent_samples_dropped_total{reason="rejected"})"), "5");
  // The unknown command name is counted under command="unknown".
  EXPECT_EQ(series_value(text, R"(dorvane_agent_commands_total{command="unknown",result="unsupported"})"), "1");
  EXPECT_TRUE(series_value(text, R"(dorvane_agent_collector_duration_seconds{collector="cpu"})"));
  EXPECT_TRUE(series_value(text, R"(dorvane_agent_collector_last_success_timestamp_seconds{collector="cpu"})"));

  // The last delivering tick was at 30 s. Three 10 s intervals after it is 60 s, so the collector
  // still shows up at 59 s, and at 61 s it is down and its cpu series are gone.
  cpu->hung = true;  // the tick of 30 was the last to deliver
  time_.run_until(59);
  EXPECT_EQ(series_value(scrape(), R"(dorvane_agent_collector_up{collector="cpu"})"), "1");
  time_.run_until(61);
  text = scrape();
  EXPECT_EQ(series_value(text, R"(dorvane_agent_collector_up{collector="cpu"})"), "0");
  EXPECT_EQ(series_value(text, "dorvane_cpu_utilization_ratio"), std::nullopt);

  // The port is read before stopping; afterwards a connect to it must be refused, showing that the
  // listener was closed.
  const auto port = agent_->exporter()->port();
  agent_->stop();
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(70);
  EXPECT_TRUE(finished_);
  asio::io_context other;
  asio::ip::tcp::socket socket(other);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  EXPECT_EQ(error, asio::error::connection_refused);
}

// An endpoint that cannot listen keeps the agent from being built: `run`
// reports it and exits before it ever says it is ready.
TEST_F(AgentTest, AnExporterThatCannotListenKeepsTheAgentFromBeingBuilt) {
  // Holding the port with an acceptor makes the exporter's bind fail, so building the agent throws
  // with the address in the message.
  asio::ip::tcp::acceptor taken(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  Config cfg = exporting(test_config(dir_.file("b.sqlite")));
  cfg.exporter.port = port;
  cfg.exporter.listen = fmt::format("127.0.0.1:{}", port);
  EXPECT_THAT([&] { agent(cfg); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(fmt::format(
                                       "cannot listen on 127.0.0.1:{}: Address already in use", port))));
}

// Lines of one level, without their time stamps.
std::vector<std::string> lines_at(const std::string& log, const std::string& level) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Keeps the text from the level word on, which drops the time stamp that comes before it.
    const auto at = line.find(" " + level + " ");
    if (at != std::string::npos) found.push_back(line.substr(at + 1));
  }
  return found;
}

struct FailingStatementCase {
  const char* name;
  const char* trigger;
  const char* operation;
};

// Each case installs a trigger that aborts every delete or every insert on the samples table, with
// a failure limit of 20 s. The trigger is installed after the first three rows are queued, so the
// insert case fails on later ticks and the delete case fails after those rows are sent.
TEST_F(AgentTest, AStatementThatKeepsFailingIsRetriedWithBackOffThenEndsTheAgent) {
  const FailingStatementCase cases[] = {
      {"delete", "CREATE TRIGGER refuse BEFORE DELETE ON samples BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "delete"},
      {"insert", "CREATE TRIGGER refuse BEFORE INSERT ON samples BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "insert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.str("");
    finished_ = false;
    error_ = nullptr;
    const std::string path = dir_.file(std::string("fail-") + c.name + ".sqlite");
    agent(test_config(path), 20.0);
    queue(0, 3);
    Database(path).exec(c.trigger);
    auto conn = connection();
    start();
    const double t0 = time_.now();
    // A tick every 0.2 s keeps the buffer in use. Before 19 s the failures are retried quietly
    // after a single warning, and the agent stays up.
    for (double t = 0.2; t < 19.0; t += 0.2) {
      queue(100, 1);  // a collector tick every 0.2 s
      time_.run_until(t0 + t);
    }
    EXPECT_FALSE(finished_) << "gave up before the limit";
    const std::string warning = "WARNING dorvane_agent.runtime: buffer " + path + ": " + c.operation +
                                " failed: refused; retrying with back-off";
    EXPECT_THAT(lines_at(log_.str(), "WARNING"), ElementsAre(warning)) << "one line per episode";
    // Past 20 s without a success, run() ends with the failure text. The open session is closed
    // once on the way out.
    for (double t = 19.2; t < 25.0 && !finished_; t += 0.2) {
      queue(100, 1);
      time_.run_until(t0 + t);
    }
    ASSERT_TRUE(finished_);
    EXPECT_EQ(failure_text(error_), "buffer " + path + ": " + c.operation +
                                        " has failed for 20.0s without a success: refused");
    EXPECT_EQ(conn->close_calls, 1) << "the session was closed on the way out";
    // The terminal cancellation after the failure lets the next case start from a clean agent.
    cancel_.emit(asio::cancellation_type::terminal);
    time_.run_until(time_.now() + 1);
  }
}

TEST_F(AgentTest, ARetriedDeleteThatSucceedsEndsTheEpisode) {
  const std::string path = dir_.file("b.sqlite");
  agent(test_config(path), 20.0);
  queue(0, 3);
  // The trigger makes the delete after the first send fail; dropping it at 5.5 s lets the next
  // retry succeed.
  Database(path).exec("CREATE TRIGGER refuse BEFORE DELETE ON samples BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto conn = connection();
  start();
  time_.run_until(5.5);
  Database(path).exec("DROP TRIGGER refuse");
  time_.run_until(15.0);
  EXPECT_FALSE(finished_);
  // Only the delete is retried: the rows already sent are not sent again, and the buffer ends up
  // empty.
  EXPECT_EQ(metrics_of(*conn).size(), 1u) << "the sent frame is not sent again";
  EXPECT_EQ(agent_->buffer().count(), 0);
  // Attempts at 0, 1, 3 and 7 s: three failures.
  EXPECT_THAT(lines_at(log_.str(), "INFO"),
              ::testing::Contains("INFO dorvane_agent.runtime: buffer " + path +
                                  ": delete works again after 3 failed attempt(s)"));
  agent_->stop();
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(16.0);
}

}  // namespace
}  // namespace dorvane
