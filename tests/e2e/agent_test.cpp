// The agent as a real process against the development backend over loopback:
// live delivery, outage and replay, restart durability, orderly stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "agent/sample_queue.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/sqlite.h"
#include "core/timestamp.h"
#include "devbackend/backend.h"
#include "agent_process.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::AgentProcess;
using testing::TempDir;

constexpr const char* API_KEY = "dorvane_test_E2EKEY";

class AgentEndToEnd : public ::testing::Test {
 protected:
  std::string config(const std::string& level = "INFO", int max_items = 10000, const std::string& commands = "{enabled: false}",
                     const std::string& buffer_path = "") {
    return dir_.write("agent.yaml",
                      "agent: {id: e2e-agent}\n"
                      "authentication: {api_key: " + std::string(API_KEY) + "}\n"
                      "server: {url: 'ws://127.0.0.1:" + std::to_string(port_) + "'}\n"
                      "intervals: {cpu: 0.2, memory: 0.2, network: 0.2, disk: 0.5, os: 0.5}\n"
                      "collectors: {gpu: false}\n"
                      "buffer: {path: '" + (buffer_path.empty() ? dir_.file("state/buffer.sqlite") : buffer_path) +
                          "', max_items: " +
                          std::to_string(max_items) + "}\n"
                      "logging: {level: " + level + "}\n"
                      "commands: " + commands + "\n");
  }

  devbackend::Backend& backend(Value heartbeat_interval_sec = 0.5,
                               std::function<void(const Value&)> on_frame = nullptr,
                               devbackend::BackendOptions options = {}) {
    drop_backend();
    options.port = port_;
    options.api_key = API_KEY;
    options.heartbeat_interval_sec = std::move(heartbeat_interval_sec);
    options.on_frame = std::move(on_frame);
    backend_ = std::make_unique<devbackend::Backend>(io_, std::move(options));
    backend_->start();
    port_ = backend_->port();
    return *backend_;
  }

  // A loopback port that nothing listens on (yet).
  void reserve_port() {
    backend();
    drop_backend();
  }

  // The backend goes away; every frame it received followed the frame rules.
  void drop_backend() {
    if (backend_) {
      EXPECT_THAT(backend_->violations(), ::testing::IsEmpty());
    }
    backend_.reset();
  }

  void TearDown() override { drop_backend(); }

  template <typename Pred>
  bool run_until(Pred done, double seconds = 20.0) {
    return testing::run_io_until(io_, std::move(done), seconds);
  }

  // Waits for the agent to end while the backend goes on answering it.
  std::optional<int> wait(AgentProcess& agent) {
    run_until([&] { return agent.exited(); }, 15.0);
    return agent.status();
  }

  std::vector<Value> metrics() const {
    std::vector<Value> frames;
    for (const auto& f : backend_->frames()) {
      if (f.find("type")->as_str() == "metrics") frames.push_back(f);
    }
    return frames;
  }

  // Checks the delivery rules over every metrics frame so far and returns the
  // samples in arrival order.
  std::vector<Value> check_frames() const {
    std::vector<Value> samples;
    bool caught_up = false;
    std::int64_t seq = 0;
    for (const auto& frame : metrics()) {
      EXPECT_EQ(frame.find("seq")->as_int(), ++seq);
      const bool buffered = frame.find("buffered")->as_bool();
      if (!buffered) caught_up = true;
      EXPECT_FALSE(buffered && caught_up) << "buffered after catching up, seq " << seq;
      const auto& list = frame.find("samples")->as_list();
      EXPECT_GE(list.size(), 1u);
      EXPECT_LE(list.size(), 100u);
      samples.insert(samples.end(), list.begin(), list.end());
    }
    return samples;
  }

  // The rows another connection reads from a buffer file now, by id; none
  // before the agent has put the file in write-ahead-log mode and made its table.
  static std::map<std::int64_t, std::string> committed_rows(const std::string& path) {
    std::map<std::int64_t, std::string> rows;
    if (!std::filesystem::exists(path) || !std::filesystem::exists(path + "-wal")) return rows;
    try {
      Database reader(path);
      Statement select = reader.prepare("SELECT id, payload FROM samples");
      while (select.step()) rows.emplace(select.column_int64(0), select.column_text(1));
    } catch (const SqliteError&) {
      rows.clear();  // the table is not there yet
    }
    return rows;
  }

  // Whether the agent's log holds `text` at least `times` times.
  static bool logged(const AgentProcess& agent, const std::string& text, std::size_t times = 1) {
    const std::string log = agent.output();
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos && found < times; at = log.find(text, at + 1)) ++found;
    return found >= times;
  }

  TempDir dir_;
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::unique_ptr<devbackend::Backend> backend_;
};

TEST_F(AgentEndToEnd, LiveSessionThenAnOrderlyStopOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto& server = backend();
    AgentProcess agent(config(), dir_.file("agent-" + std::to_string(sig) + ".log"));
    ASSERT_TRUE(run_until([&] { return metrics().size() >= 4; })) << agent.output();
    const Value& auth = server.frames().front();
    EXPECT_EQ(auth.find("type")->as_str(), "auth");
    EXPECT_EQ(auth.find("agent_id")->as_str(), "e2e-agent");
    EXPECT_EQ(literal(*auth.find("capabilities")), "['cpu', 'memory', 'os', 'disk', 'network']");
    const auto samples = check_frames();
    std::set<std::string> collectors;
    for (const auto& s : samples) collectors.insert(s.find("collector")->as_str());
    EXPECT_TRUE(collectors.contains("cpu") && collectors.contains("memory"));

    agent.signal(sig);
    EXPECT_EQ(wait(agent), 0) << agent.output();
    EXPECT_TRUE(run_until([&] { return server.closes_received() == 1; })) << "no closing handshake";
    const std::string log = agent.output();
    EXPECT_THAT(log, HasSubstr("INFO dorvane_agent.ws_client: authenticated"));
    // One line when the run starts, one when it stops.
    const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws/agent";
    EXPECT_THAT(log, HasSubstr("INFO dorvane_agent.runtime: dorvane-agent 0.1.0 started: agent e2e-agent, backend " +
                               url + ", buffer " + dir_.file("state/buffer.sqlite") + " with "));
    EXPECT_THAT(log, ::testing::ContainsRegex("INFO dorvane_agent\\.runtime: dorvane-agent stopped after [0-9]+s: "
                                              "[1-9][0-9]* samples sent, [0-9]+ rows left queued\n"));
    EXPECT_EQ(log.find("sent "), std::string::npos) << "per-frame lines at INFO";
    EXPECT_EQ(log.find("E2EKEY"), std::string::npos);
    drop_backend();
    port_ = 0;
  }
}

// A backend that refuses the key, then one that rejects samples and answers
// slowly: the agent says so in its log and keeps going.
TEST_F(AgentEndToEnd, ADifficultBackendIsToldInTheAgentsLog) {
  devbackend::BackendOptions refusing;
  refusing.reject_auth = true;
  auto& strict = backend(0.5, nullptr, refusing);
  AgentProcess agent(config(), dir_.file("agent.log"));
  ASSERT_TRUE(run_until([&] { return strict.sessions_rejected() >= 2; })) << agent.output();
  const std::string rejected = "ERROR dorvane_agent.ws_client: the backend rejected the API key of agent e2e-agent\n";
  EXPECT_THAT(agent.output(), HasSubstr(rejected));
  EXPECT_EQ(agent.output().find(rejected), agent.output().rfind(rejected)) << "repeated within ten minutes";

  devbackend::BackendOptions difficult;
  difficult.reject_samples = 1;
  difficult.slow_ack_sec = 0.3;
  backend(0.5, nullptr, difficult);
  ASSERT_TRUE(run_until([&] { return metrics().size() >= 3; })) << agent.output();
  ASSERT_TRUE(run_until([&] {
    return agent.output().find("WARNING dorvane_agent.runtime: server rejected 1 sample(s)") != std::string::npos;
  })) << agent.output();
  check_frames();
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0) << agent.output();
  EXPECT_THAT(agent.output(), HasSubstr("INFO dorvane_agent.ws_client: connected to ws://127.0.0.1:" +
                                        std::to_string(port_) + "/ws/agent again after "));
}

TEST_F(AgentEndToEnd, SamplesCollectedDuringAnOutageArriveOldestFirst) {
  reserve_port();
  AgentProcess agent(config("DEBUG"), dir_.file("agent.log"));
  // The outage lasts until two attempts have failed (the first failure is told
  // in words, the second must not be) and the buffer holds a sample from over
  // a second ago.
  ASSERT_TRUE(run_until([&] {
    if (!logged(agent, "reconnect in ", 2)) return false;
    const auto rows = committed_rows(dir_.file("state/buffer.sqlite"));
    return !rows.empty() && parse_json(rows.begin()->second).find("collected_at")->as_str() <=
                                iso_utc(wall_now() - 1.0);
  })) << agent.output();
  const double outage_end = wall_now();
  auto& server = backend();
  ASSERT_TRUE(run_until([&] {
    const auto frames = metrics();
    return !frames.empty() && !frames.back().find("buffered")->as_bool();
  })) << agent.output();
  const auto samples = check_frames();
  ASSERT_TRUE(metrics().front().find("buffered")->as_bool());
  // Samples from the outage came first, in the order they were taken.
  std::string previous;
  for (const auto& s : samples) {
    const std::string at = s.find("collected_at")->as_str();
    EXPECT_GE(at, previous);
    previous = at;
  }
  EXPECT_LE(samples.front().find("collected_at")->as_str(), iso_utc(outage_end - 1.0));
  const std::string log = agent.output();
  EXPECT_THAT(log, HasSubstr("reconnect in "));
  // The first failed attempt is told in words, once; its end with the rows waiting.
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws/agent";
  const std::string failed = "WARNING dorvane_agent.ws_client: connection to " + url +
                             " failed: connection refused by 127.0.0.1:" + std::to_string(port_) +
                             "; check that the backend runs and listens on that port\n";
  EXPECT_THAT(log, HasSubstr(failed));
  EXPECT_EQ(log.find(failed), log.rfind(failed));
  EXPECT_THAT(log, ::testing::ContainsRegex("INFO dorvane_agent\\.ws_client: connected to " + url +
                                            " again after [0-9]+s down; [1-9][0-9]* rows queued\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG dorvane_agent.runtime: sent "));
  EXPECT_THAT(log, HasSubstr(" buffered=True\n"));
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0);
  EXPECT_EQ(server.sessions_accepted(), 1u);
}

TEST_F(AgentEndToEnd, ASmallBufferKeepsOnlyTheNewestRows) {
  reserve_port();
  AgentProcess agent(config("INFO", 4), dir_.file("agent.log"));
  // Until the buffer has let go of its oldest rows: it holds 4, and ids count every row queued.
  ASSERT_TRUE(run_until([&] {
    const auto rows = committed_rows(dir_.file("state/buffer.sqlite"));
    return !rows.empty() && rows.rbegin()->first > 4;
  })) << agent.output();
  backend();
  ASSERT_TRUE(run_until([&] { return metrics().size() >= 2; })) << agent.output();
  check_frames();
  const auto first = metrics().front();
  EXPECT_TRUE(first.find("buffered")->as_bool());
  EXPECT_LE(first.find("samples")->as_list().size(), 4u);
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0);
}

TEST_F(AgentEndToEnd, RowsSurviveAKillAndGoFirstAfterTheRestart) {
  reserve_port();
  const std::string cfg = config();
  {
    AgentProcess agent(cfg, dir_.file("first.log"));
    // Killed once it has committed a few rows.
    ASSERT_TRUE(run_until([&] { return committed_rows(dir_.file("state/buffer.sqlite")).size() >= 10; }))
        << agent.output();
    agent.signal(SIGKILL);
    EXPECT_EQ(wait(agent), -SIGKILL);
  }
  std::int64_t left_behind = 0;
  std::string newest_before_kill;
  {
    SampleQueue buffer(dir_.file("state/buffer.sqlite"), 10000);
    left_behind = buffer.count();
    for (const auto& [id, payload] : buffer.peek_batch(10000)) newest_before_kill = payload;
  }
  ASSERT_GT(left_behind, 0);

  backend();
  AgentProcess agent(cfg, dir_.file("second.log"));
  ASSERT_TRUE(run_until([&] {
    std::size_t n = 0;
    for (const auto& f : metrics()) n += f.find("samples")->as_list().size();
    return n >= static_cast<std::size_t>(left_behind) + 3;
  })) << agent.output();
  const auto samples = check_frames();
  EXPECT_TRUE(metrics().front().find("buffered")->as_bool());
  // The rows of the killed run are the first to arrive, all of them, in order.
  EXPECT_EQ(to_json(samples[static_cast<std::size_t>(left_behind) - 1], JsonStyle::Spaced), newest_before_kill);
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0);
}

// What another connection could read was committed: a SIGKILL takes none of
// it, whether commits wait for the disk or not.
TEST_F(AgentEndToEnd, AKilledRunLosesNoCommittedRowUnderEitherSyncSetting) {
  reserve_port();  // no backend: every row stays in the buffer
  for (const std::string sync : {"normal", "full"}) {
    const std::string buffer_path = dir_.file(sync + "/buffer.sqlite");
    const std::string cfg = dir_.write(sync + ".yaml",
                                       "agent: {id: e2e-agent}\n"
                                       "authentication: {api_key: " + std::string(API_KEY) + "}\n"
                                       "server: {url: 'ws://127.0.0.1:" + std::to_string(port_) + "'}\n"
                                       "intervals: {cpu: 0.05, memory: 0.05, network: 0.05, disk: 0.5, os: 0.5}\n"
                                       "collectors: {gpu: false}\n"
                                       "buffer: {path: '" + buffer_path + "', sync: " + sync + "}\n");
    std::map<std::int64_t, std::string> committed;
    {
      AgentProcess agent(cfg, dir_.file(sync + ".log"));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (committed.size() < 50 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!std::filesystem::exists(buffer_path)) continue;
        try {
          Database reader(buffer_path);
          Statement rows = reader.prepare("SELECT id, payload FROM samples");
          std::map<std::int64_t, std::string> seen;
          while (rows.step()) seen.emplace(rows.column_int64(0), rows.column_text(1));
          committed = std::move(seen);
        } catch (const SqliteError&) {
          // the table is not there yet
        }
      }
      agent.signal(SIGKILL);  // while it goes on writing
      EXPECT_EQ(wait(agent), -SIGKILL) << sync;
      ASSERT_GE(committed.size(), 50u) << sync << ": " << agent.output();
    }
    SampleQueue buffer(buffer_path, 10000);
    std::map<std::int64_t, std::string> kept;
    for (auto& [id, payload] : buffer.peek_batch(100000)) kept.emplace(id, std::move(payload));
    std::size_t lost = 0;
    for (const auto& [id, payload] : committed) {
      const auto found = kept.find(id);
      if (found == kept.end() || found->second != payload) ++lost;
    }
    EXPECT_EQ(lost, 0u) << sync << ": of " << committed.size() << " committed rows";
    EXPECT_GE(kept.size(), committed.size()) << sync;
  }
}

// A fleet whose sessions have all run long loses them at one instant, as when
// the backend restarts: every agent waits a short random spread and
// authenticates again, so the fleet neither comes back in one burst nor stays
// away for a minute.
//
// The shipped agent counts a session as long after a minute, which made this
// test wait out a minute of real time. Each agent here is the program
// fleet_agent (tests/fleet_agent): the same Agent as `dorvane-agent run`, in a
// process of its own, told that a session is long after FLEET_LONG_SESSION_SEC.
// Processes rather than Agents inside this test, because each agent then has
// its own event loop, random source and log, as in a real fleet: the wait
// each one chose is read from its own log, and no agent's return is held up
// behind another's work or the backend's on one shared loop. The shipped
// program offers no way to shorten the threshold.
TEST_F(AgentEndToEnd, AFleetThatLostLongSessionsTogetherComesBackSpreadOut) {
  constexpr std::size_t AGENTS = 30;
  constexpr double FLEET_LONG_SESSION_SEC = 2.0;
  // The sessions are dropped this long after the last one became long, as the
  // backend saw its `auth`; the agent starts timing a little later, at `auth_ok`.
  constexpr double PAST_LONG_SEC = 1.0;
  using Clock = std::chrono::steady_clock;
  // Per agent, by the current backend: when each `auth` arrived, and how many heartbeats.
  std::map<std::string, std::vector<Clock::time_point>> auths;
  std::map<std::string, int> heartbeats;
  auto record = [&auths, &heartbeats](const Value& frame) {
    const std::string& type = frame.find("type")->as_str();
    if (type == "auth") auths[frame.find("agent_id")->as_str()].push_back(Clock::now());
    if (type == "heartbeat") ++heartbeats[frame.find("agent_id")->as_str()];
  };
  auto& first = backend(30, record);

  std::vector<std::unique_ptr<AgentProcess>> fleet;
  for (std::size_t i = 0; i < AGENTS; ++i) {
    const std::string name = fmt::format("fleet-{:02}", i);
    const std::string cfg = dir_.write(name + ".yaml",
                                       "agent: {id: " + name + "}\n"
                                       "authentication: {api_key: " + std::string(API_KEY) + "}\n"
                                       "server: {url: 'ws://127.0.0.1:" + std::to_string(port_) + "'}\n"
                                       "intervals: {cpu: 3600, memory: 3600}\n"
                                       "collectors: {gpu: false, disk: false, network: false, os: false}\n"
                                       "buffer: {path: '" + dir_.file(name + "/buffer.sqlite") + "'}\n"
                                       "commands: {enabled: false}\n");
    fleet.push_back(std::make_unique<AgentProcess>(
        std::vector<std::string>{DORVANE_FLEET_AGENT_BINARY, cfg, fmt::format("{}", FLEET_LONG_SESSION_SEC)},
        dir_.file(name + ".log")));
  }
  ASSERT_TRUE(run_until([&] { return first.sessions_accepted() == AGENTS; }, 60.0)) << fleet.front()->output();
  ASSERT_EQ(auths.size(), AGENTS);
  Clock::time_point last_auth = Clock::time_point::min();
  for (const auto& [name, times] : auths) last_auth = std::max(last_auth, times.front());
  const auto all_long = last_auth + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(FLEET_LONG_SESSION_SEC + PAST_LONG_SEC));
  // Every session has to last past the threshold: the time itself is what is waited for.
  run_until([&] { return Clock::now() >= all_long; }, 60.0);
  ASSERT_EQ(first.sessions_accepted(), AGENTS) << "a session ended early";

  // Every session ends at once: the backend goes away and a new one takes its port.
  auths.clear();
  heartbeats.clear();
  const auto dropped_at = Clock::now();
  drop_backend();
  backend(0.5, record);
  ASSERT_TRUE(run_until([&] { return auths.size() == AGENTS; }, 60.0)) << fleet.front()->output();
  // Every agent has sent two heartbeats to the new backend, the first at once
  // after `auth_ok`, the second a period (0.5 s) later. Had an attempt failed
  // before, its log would hold a second "reconnect in" line; had the new
  // session ended before its second heartbeat, that heartbeat would come from
  // a later session, after a second `auth`.
  ASSERT_TRUE(run_until([&] {
    return heartbeats.size() == AGENTS &&
           std::all_of(heartbeats.begin(), heartbeats.end(), [](const auto& agent) { return agent.second >= 2; });
  }, 20.0)) << fleet.front()->output();

  // Each agent waited once, under 5 s, counting from attempt 0, and was
  // accepted again only after its wait.
  std::vector<double> waits, back_after;
  for (std::size_t i = 0; i < AGENTS; ++i) {
    const std::string name = fmt::format("fleet-{:02}", i);
    const std::string log = fleet[i]->output();
    std::vector<std::pair<double, int>> lines;  // (wait, attempt) of each "reconnect in" line
    for (auto at = log.find("reconnect in "); at != std::string::npos; at = log.find("reconnect in ", at + 1)) {
      double seconds = -1;
      int attempt = -1;
      std::sscanf(log.c_str() + at, "reconnect in %lfs (attempt %d): ", &seconds, &attempt);
      lines.emplace_back(seconds, attempt);
    }
    ASSERT_EQ(lines.size(), 1u) << name << ":\n" << log;
    EXPECT_EQ(lines[0].second, 0) << name;
    const double wait = lines[0].first;
    EXPECT_GE(wait, 0.0) << name;
    EXPECT_LE(wait, 5.0) << name;  // the line rounds to 0.1 s: a wait of 4.96 s reads "5.0s"
    waits.push_back(wait);
    ASSERT_EQ(auths[name].size(), 1u) << name;
    back_after.push_back(std::chrono::duration<double>(auths[name][0] - dropped_at).count());
    EXPECT_GE(back_after.back(), wait - 0.05) << name << " came back before its wait was over";
  }

  // Spread over seconds, not one burst: the fleet's own waits from the 10th
  // to the 90th percentile span at least 2 s. The wait after a long session
  // is uniform over [0, RECONNECT_SPREAD_SEC = 5 s) whatever the threshold, so
  // the figure is the one a fleet shows after sessions of a minute (4 s
  // expected; 2 s leaves room for the chance of 30 draws).
  auto percentile = [](std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::lround(q * static_cast<double>(values.size() - 1)))];
  };
  EXPECT_GE(percentile(waits, 0.9) - percentile(waits, 0.1), 2.0);
  const std::string figures =
      fmt::format("{} agents back after the drop: p10 {:.2f}s, median {:.2f}s, p90 {:.2f}s, last {:.2f}s",
                  AGENTS, percentile(back_after, 0.1), percentile(back_after, 0.5), percentile(back_after, 0.9),
                  percentile(back_after, 1.0));
  RecordProperty("reauthentication", figures);
  std::cout << figures << "\n";
}

// Update commands through a fake /usr/bin/sudo, bind-mounted over the real one
// in a private mount namespace so the host's sudo is never involved.
TEST_F(AgentEndToEnd, UpdateCommandsThroughTheHelper) {
  if (::geteuid() != 0 || ::access("/usr/bin/sudo", F_OK) != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root, an existing /usr/bin/sudo and a private mount namespace (unshare -m)";
  }
  const std::string sudo = dir_.write("fake-sudo",
                                      "#!/bin/sh\n"
                                      "[ \"$1\" = -n ] || { echo 'sudo: -n expected' >&2; exit 1; }\n"
                                      "shift\nexec \"$@\"\n",
                                      0755);
  const std::string helper = dir_.write("update-helper",
                                        "#!/bin/sh\n"
                                        "[ \"$1\" = check ] || { echo \"usage: $0 check\" >&2; exit 2; }\n"
                                        "echo 'Reading package lists...'\n"
                                        "echo 'Inst libssl3 [3.0.11-1] (3.0.13-1 Debian:12/stable [amd64])'\n"
                                        "echo 'Inst openssl [3.0.11-1] (3.0.13-1 Debian:12/stable [amd64])'\n"
                                        "echo 'Conf libssl3 (3.0.13-1 Debian:12/stable [amd64])'\n",
                                        0755);
  auto& server = backend();
  const std::string cfg = config("INFO", 10000, "{helper_path: '" + helper + "'}");
  AgentProcess agent({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                      "mount --bind \"$0\" /usr/bin/sudo && exec \"$1\" run --config \"$2\"", sudo,
                      DORVANE_AGENT_BINARY, cfg},
                     dir_.file("agent.log"));
  ASSERT_TRUE(run_until([&] { return server.sessions_accepted() == 1; })) << agent.output();
  EXPECT_EQ(literal(*server.frames().front().find("capabilities")), "['cpu', 'memory', 'os', 'disk', 'network', 'updates']");

  auto frames_of = [&](const std::string& id) {
    std::vector<Value> out;
    for (const auto& f : server.frames()) {
      const Value* cid = f.find("command_id");
      if (cid && cid->is_str() && cid->as_str() == id) out.push_back(f);
    }
    return out;
  };
  ASSERT_TRUE(server.send_command("apt_check", "cmd-1"));
  ASSERT_TRUE(run_until([&] { return frames_of("cmd-1").size() == 2; })) << agent.output();
  const auto check = frames_of("cmd-1");
  EXPECT_EQ(check[0].find("type")->as_str(), "command_ack");
  EXPECT_EQ(check[0].find("status")->as_str(), "started");
  EXPECT_EQ(check[1].find("type")->as_str(), "command_result");
  EXPECT_EQ(check[1].find("status")->as_str(), "success") << to_json(check[1]);
  EXPECT_EQ(check[1].find("exit_code")->as_int(), 0);
  EXPECT_THAT(check[1].find("output")->as_str(), HasSubstr("Inst openssl"));
  const Value* payload = check[1].find("check");
  ASSERT_NE(payload, nullptr);
  EXPECT_THAT(to_json(*payload),  // the reboot state is this host's own
              ::testing::StartsWith(R"({"upgradable_count":2,"upgradable":["libssl3","openssl"],"reboot_required":)"));

  // Command frames are dispatched in the order they arrive, and a refused
  // command is answered by its dispatch alone: once a command sent after that
  // answer is answered too, nothing more about the refused one is on its way
  // (no fixed wait for an ack that must not come).
  auto answered_after = [&](const std::string& id) {
    return server.send_command("apt_dist_upgrade", id) && run_until([&] { return !frames_of(id).empty(); });
  };
  ASSERT_TRUE(server.send_command("apt_dist_upgrade", "cmd-2"));
  ASSERT_TRUE(run_until([&] { return !frames_of("cmd-2").empty(); }));
  ASSERT_TRUE(answered_after("cmd-3")) << agent.output();
  const auto refused = frames_of("cmd-2");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].find("status")->as_str(), "unsupported");
  EXPECT_EQ(refused[0].find("output")->as_str(), "unknown command 'apt_dist_upgrade'");

  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0) << agent.output();
  const std::string log = agent.output();
  EXPECT_THAT(log, HasSubstr("INFO dorvane_agent.runtime: remote command 'apt_check' received (id 'cmd-1')\n"));
  EXPECT_THAT(log, ::testing::ContainsRegex("INFO dorvane_agent\\.runtime: remote command 'apt_check' \\(id "
                                            "'cmd-1'\\) ended: success, exit code 0, after [0-9]+\\.[0-9]s\n"));
  EXPECT_THAT(log, HasSubstr("INFO dorvane_agent.runtime: remote command 'apt_dist_upgrade' (id 'cmd-2') ended: "
                             "unsupported, exit code none, after 0.0s\n"));

  // The same command delivered again to the restarted agent does not run again.
  AgentProcess restarted({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                          "mount --bind \"$0\" /usr/bin/sudo && exec \"$1\" run --config \"$2\"", sudo,
                          DORVANE_AGENT_BINARY, cfg},
                         dir_.file("restarted.log"));
  ASSERT_TRUE(run_until([&] { return server.sessions_accepted() == 2; })) << restarted.output();
  ASSERT_TRUE(server.send_command("apt_check", "cmd-1"));
  ASSERT_TRUE(run_until([&] { return frames_of("cmd-1").size() == 3; })) << restarted.output();
  ASSERT_TRUE(answered_after("cmd-4")) << restarted.output();
  const auto repeated = frames_of("cmd-1");
  ASSERT_EQ(repeated.size(), 3u);
  EXPECT_EQ(repeated[2].find("type")->as_str(), "command_result");
  EXPECT_EQ(repeated[2].find("status")->as_str(), "error");
  EXPECT_EQ(repeated[2].find("output")->as_str(), "command id 'cmd-1' was already run");
  restarted.signal(SIGTERM);
  EXPECT_EQ(wait(restarted), 0) << restarted.output();
}

// A device file system whose statfs hangs (hang_fs on a loop device, mounted
// as fuseblk inside a private mount namespace next to a healthy one): the
// agent goes on with everything else, reports the mount once, leaves it out
// while its call is outstanding, reports it again when it answers, and a
// SIGTERM during a hang still ends the process in order with status 0,
// within a second, while the mount still hangs.
// DORVANE_HANG_SECONDS sets the length of the first hang (default 6).
TEST_F(AgentEndToEnd, AHungMountFreezesNothingAndStopStillEnds) {
#ifndef DORVANE_HANG_FS_BINARY
  GTEST_SKIP() << "needs libfuse3 (fuse3, libfuse3-dev) to build the hang_fs helper";
#else
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 ||
      std::system("unshare -m true 2>/dev/null && losetup --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root, /dev/fuse, a private mount namespace (unshare -m) and losetup";
  }
  const double hang_seconds = std::getenv("DORVANE_HANG_SECONDS") ? std::atof(std::getenv("DORVANE_HANG_SECONDS")) : 6.0;
  const std::string mounts = dir_.file("mounts");
  const std::string hung = mounts + "/hung";
  const std::string healthy = mounts + "/healthy";
  std::filesystem::create_directories(mounts);
  const std::string script =
      "set -e\n"
      "for name in hung healthy; do\n"
      "  mkdir -p \"$1/$name\"\n"
      "  truncate -s 1M \"$1/$name.img\"\n"
      "  dev=$(losetup -f --show \"$1/$name.img\")\n"
      "  \"$0\" \"$1/$name.flag\" \"$1/$name\" -f -o blkdev,fsname=$dev >\"$1/$name.fuse.log\" 2>&1 &\n"
      "  echo $! >\"$1/$name.pid\"\n"
      "  i=0; until grep -q \" $1/$name \" /proc/self/mountinfo; do\n"
      "    i=$((i+1)); [ $i -lt 200 ] || { echo \"hang_fs did not mount $name\"; exit 99; }; sleep 0.05\n"
      "  done\n"
      "  losetup -d \"$dev\"  # let go of the loop device once the mount does\n"
      "done\n"
      "exec \"$2\" run --config \"$3\"\n";
  auto& server = backend();
  const std::string cfg = config();
  AgentProcess agent({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, DORVANE_HANG_FS_BINARY, mounts,
                      DORVANE_AGENT_BINARY, cfg},
                     dir_.file("agent.log"));
  // Runs before the agent's own clean-up: a call stuck in the kernel must be
  // answered before a killed agent can be reaped.
  struct ReleaseMounts {
    std::string mounts;
    ~ReleaseMounts() {
      for (const char* name : {"hung", "healthy"}) {
        std::filesystem::remove(mounts + "/" + name + ".flag");
        const std::string pid = testing::read_file(mounts + "/" + name + ".pid");
        if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGTERM);
      }
    }
  } release{mounts};

  // Arrival times of heartbeats, and the samples, as the backend sees them.
  const auto started = std::chrono::steady_clock::now();
  auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  std::vector<double> heartbeats;
  std::size_t frames_seen = 0;
  auto watch = [&] {
    const auto& frames = server.frames();
    for (; frames_seen < frames.size(); ++frames_seen) {
      if (frames[frames_seen].find("type")->as_str() == "heartbeat") heartbeats.push_back(now());
    }
  };
  auto samples_of = [&](const std::string& collector, const std::string& key) {
    std::vector<Value> out;
    for (const auto& frame : metrics()) {
      for (const auto& s : frame.find("samples")->as_list()) {
        if (s.find("collector")->as_str() == collector && (key.empty() || s.find("resource_key")->as_str() == key)) {
          out.push_back(s);
        }
      }
    }
    return out;
  };
  auto run_watching = [&](auto done, double seconds) { return run_until([&] { watch(); return done(); }, seconds); };
  auto statfs_calls = [&] {
    const std::string seen = testing::read_file(hung + ".flag.seen");
    return std::count(seen.begin(), seen.end(), '\n');
  };

  ASSERT_TRUE(run_watching([&] { return !samples_of("disk", hung).empty() && !samples_of("disk", healthy).empty(); },
                           20.0))
      << agent.output();
  const Value first = samples_of("disk", hung).front();
  EXPECT_EQ(first.find("meta")->find("fstype")->as_str(), "fuseblk");
  EXPECT_EQ(first.find("metrics")->find("total_bytes")->as_int(), 4096000);

  // The first hang.
  const std::string warning = "WARNING dorvane_agent.collectors.disk: mount " + literal_str(hung) +
                              " ('fuseblk') did not answer within 2.0s; skipping it until it answers\n";
  std::ofstream(hung + ".flag") << "hang\n";
  const long calls_before = statfs_calls();
  const double hang_start = now();
  const std::size_t beats_before = heartbeats.size();
  const std::size_t hung_before = samples_of("disk", hung).size();
  const std::size_t healthy_before = samples_of("disk", healthy).size();
  const std::size_t cpu_before = samples_of("cpu", "").size();
  run_watching([] { return false; }, hang_seconds);
  const double hang_end = now();
  const std::string during = agent.output();
  EXPECT_EQ(statfs_calls(), calls_before + 1) << "a second call went to the hung mount";
  std::size_t warnings = 0;
  for (auto at = during.find(warning); at != std::string::npos; at = during.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << during;
  EXPECT_LE(samples_of("disk", hung).size(), hung_before + 1);  // one tick may have read it before the flag
  EXPECT_GE(samples_of("disk", healthy).size(), healthy_before + static_cast<std::size_t>(hang_seconds / 0.5) / 2);
  EXPECT_GE(samples_of("cpu", "").size(), cpu_before + static_cast<std::size_t>(hang_seconds / 0.2) / 2);
  double widest_gap = heartbeats.size() > beats_before ? heartbeats[beats_before] - hang_start : hang_seconds;
  for (std::size_t i = beats_before + 1; i < heartbeats.size(); ++i) {
    widest_gap = std::max(widest_gap, heartbeats[i] - heartbeats[i - 1]);
  }
  widest_gap = std::max(widest_gap, hang_end - (heartbeats.empty() ? hang_start : heartbeats.back()));
  EXPECT_LT(widest_gap, 1.5) << "heartbeat period is 0.5s";
  std::cout << "[ measure  ] widest heartbeat gap during a " << hang_seconds << "s hang: " << widest_gap
            << "s (period 0.5s, " << heartbeats.size() - beats_before << " heartbeats)" << std::endl;

  // show-inventory in the same mount namespace gets past the hung mount: it
  // reports it, leaves it out and lists the healthy one. It runs in the
  // background, as its probe process, stuck in the kernel, ends only once the
  // call returns.
  const std::string inventory = dir_.file("inventory.out");
  const std::string show = "nsenter -m -t " + std::to_string(agent.pid()) + " " + DORVANE_AGENT_BINARY +
                           " show-inventory --config " + cfg + " >" + inventory + " 2>&1 &";
  ASSERT_EQ(std::system(show.c_str()), 0);
  ASSERT_TRUE(run_watching([&] { return testing::read_file(inventory).find("GPUs (") != std::string::npos; }, 20.0))
      << testing::read_file(inventory);
  const std::string listed = testing::read_file(inventory);
  EXPECT_THAT(listed, HasSubstr("  - " + healthy + " (fuseblk): "));
  EXPECT_EQ(listed.find("  - " + hung + " "), std::string::npos) << listed;
  EXPECT_THAT(listed, HasSubstr("mount " + literal_str(hung) + " ('fuseblk') did not answer within 2.0s"));

  // It answers, and is reported again.
  std::filesystem::remove(hung + ".flag");
  ASSERT_TRUE(run_watching([&] { return agent.output().find("mount " + literal_str(hung) + " ('fuseblk') answered again after") !=
                                        std::string::npos; }, 10.0))
      << agent.output();
  const std::size_t hung_after = samples_of("disk", hung).size();
  ASSERT_TRUE(run_watching([&] { return samples_of("disk", hung).size() > hung_after; }, 10.0)) << agent.output();

  // A second hang, and SIGTERM while the call is stuck in the kernel.
  const long calls_before_second = statfs_calls();
  std::ofstream(hung + ".flag") << "hang\n";
  // The repeated WARNING of a second episode is held back by the log's
  // one-a-minute limit, so there is no line to wait for. Instead: the call
  // reaches the hung mount, then two more samples of the healthy mount
  // arrive. A tick's samples are stamped and queued once each of its calls
  // has answered or passed its deadline, so the tick that made the call is
  // over, and with it the moment a second WARNING would have been logged.
  ASSERT_TRUE(run_watching([&] { return statfs_calls() > calls_before_second; }, 10.0)) << agent.output();
  const std::size_t healthy_at_call = samples_of("disk", healthy).size();
  ASSERT_TRUE(run_watching([&] { return samples_of("disk", healthy).size() >= healthy_at_call + 2; }, 10.0))
      << agent.output();
  EXPECT_EQ(agent.output().find(warning), agent.output().rfind(warning)) << "the repeat is rate-limited";
  const double term_at = now();
  agent.signal(SIGTERM);
  // The orderly part (closing handshake, buffer closed) ends, and the agent
  // leaves: the call stuck in statfs holds only its probe process, so the
  // agent's own process is reaped within a second while the mount still hangs.
  ASSERT_TRUE(run_watching([&] {
    return server.closes_received() == 1 &&
           agent.output().find("WARNING dorvane_agent.main: leaving without waiting for ") != std::string::npos;
  }, 5.0)) << agent.output();
  const double orderly = now() - term_at;
  ASSERT_TRUE(run_watching([&] { return agent.exited(); }, 1.0)) << agent.output();
  const double reaped = now() - term_at;
  EXPECT_TRUE(std::filesystem::exists(hung + ".flag")) << "the mount was still hung";
  EXPECT_LT(reaped, 1.0);
  EXPECT_EQ(agent.status(), 0) << agent.output();
  std::filesystem::remove(hung + ".flag");
  std::cout << "[ measure  ] SIGTERM to orderly stop done: " << orderly << "s; SIGTERM to reaped: " << reaped << "s"
            << std::endl;
#endif
}

TEST_F(AgentEndToEnd, ASecondAgentOnTheSameBufferIsRefused) {
  backend();
  const std::string cfg = config();
  AgentProcess first(cfg, dir_.file("first.log"));
  ASSERT_TRUE(run_until([&] { return !metrics().empty(); })) << first.output();

  const auto second = testing::run_agent({"run", "--config", cfg});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: buffer " + dir_.file("state/buffer.sqlite") +
                            " is in use by another dorvane-agent (pid " + std::to_string(first.pid()) + ")\n");
  const std::size_t before = metrics().size();
  EXPECT_TRUE(run_until([&] { return metrics().size() > before; })) << "the first agent goes on delivering";
  EXPECT_FALSE(first.exited());
  first.signal(SIGTERM);
  EXPECT_EQ(wait(first), 0) << first.output();
}

struct UnwritableCase {
  const char* name;
  bool as_nobody;
  bool read_only_mount;  // the directory bind-mounted read-only in the agent's own mount namespace
  std::function<void(const std::string& dir, const std::string& path)> setup;
  std::function<std::string(const std::string& dir, const std::string& path)> reason_and_fix;
};

TEST_F(AgentEndToEnd, RunRefusesABufferItCannotWriteAndNamesTheFix) {
  reserve_port();
  const passwd* nobody = ::getpwnam("nobody");
  const bool can_switch = ::geteuid() == 0 && nobody != nullptr && ::access("/usr/bin/setpriv", X_OK) == 0;
  const UnwritableCase cases[] = {
      {"a directory at the path", false, false,
       [](const std::string&, const std::string& path) { std::filesystem::create_directories(path); },
       [](const std::string&, const std::string&) {
         return std::string("it is a directory; fix: set buffer.path to a file name, not a directory");
       }},
      {"a root-owned file after a run as root", true, false,
       [&](const std::string& dir, const std::string& path) {
         { SampleQueue(path, 10).enqueue("left by root"); }
         ::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid);
       },
       [](const std::string&, const std::string& path) {
         return "Permission denied; fix: chown nobody: " + path + "*";
       }},
      {"a directory it may not write", true, false,
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
       },
       [](const std::string& dir, const std::string&) {
         return "directory " + dir + ": Permission denied; fix: chown nobody: " + dir;
       }},
      {"a read-only mount", false, true,
       [](const std::string&, const std::string& path) { SampleQueue(path, 10).enqueue("kept"); },
       [](const std::string& dir, const std::string&) {
         return "directory " + dir + ": Read-only file system; fix: set buffer.path to a file on a writable file system";
       }},
  };
  const bool can_mount = ::geteuid() == 0 && std::system("unshare -m true 2>/dev/null") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !can_switch) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root, a user 'nobody' and setpriv\n";
      continue;
    }
    if (c.read_only_mount && !can_mount) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root and a private mount namespace (unshare -m)\n";
      continue;
    }
    const std::string dir = dir_.file(std::string("case-") + std::to_string(&c - cases));
    const std::string path = dir + "/buffer.sqlite";
    c.setup(dir, path);
    const std::string cfg = config("INFO", 10000, "{enabled: false}", path);
    std::string prefix;
    std::string user = ::getpwuid(::geteuid())->pw_name;
    if (c.as_nobody) {
      ::chmod(dir_.path().c_str(), 0755);
      ::chown(cfg.c_str(), nobody->pw_uid, nobody->pw_gid);
      prefix = "setpriv --reuid=" + std::to_string(nobody->pw_uid) + " --regid=" + std::to_string(nobody->pw_gid) +
               " --clear-groups";
      user = "nobody";
    }
    if (c.read_only_mount) {
      prefix = "unshare -m /bin/sh -c 'mount -o bind,ro \"$0\" \"$0\" && exec \"$@\"' " + testing::shell_quote(dir);
    }
    const auto result = testing::run_agent({"run", "--config", cfg}, ".", prefix);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.err, "error: buffer " + path + " is not writable by " + user + ": " + c.reason_and_fix(dir, path) + "\n");
  }
}

// A real full disk: the buffer lives on a small tmpfs mounted in the agent's
// own mount namespace, filled and freed from inside that namespace.
TEST_F(AgentEndToEnd, ADiskFullEpisodeDropsNewSamplesOnceWarnedAndStoredRowsStillGoOut) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0 ||
      ::access("/usr/bin/nsenter", X_OK) != 0) {
    GTEST_SKIP() << "needs root, a private mount namespace (unshare -m) and nsenter to mount a tmpfs";
  }
  reserve_port();
  const std::string mount_point = dir_.file("tmpfs");
  std::filesystem::create_directories(mount_point);
  const std::string path = mount_point + "/state/buffer.sqlite";
  const std::string cfg = config("INFO", 10000, "{enabled: false}", path);
  AgentProcess agent({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                      "mount -t tmpfs -o size=16m tmpfs \"$0\" && exec \"$1\" run --config \"$2\"", mount_point,
                      DORVANE_AGENT_BINARY, cfg},
                     dir_.file("agent.log"));
  const auto in_namespace = [&](const std::string& command) {
    return std::system(("nsenter -t " + std::to_string(agent.pid()) + " -m /bin/sh -c " + testing::shell_quote(command))
                           .c_str());
  };
  // The disk fills once the buffer holds rows from an earlier second than
  // now (timestamps have whole seconds). The file is read from a copy taken
  // inside the agent's mount namespace: SQLite would resolve a path through
  // /proc/PID/root to this process's own root.
  const std::string copy = dir_.file("copy");
  std::filesystem::create_directories(copy);
  auto stored_before_now = [&] {
    in_namespace("rm -f '" + copy + "'/buffer.sqlite*; cp '" + path + "' '" + path + "-wal' '" + copy +
                 "/' 2>/dev/null; true");
    const auto rows = committed_rows(copy + "/buffer.sqlite");
    return !rows.empty() && parse_json(rows.begin()->second).find("collected_at")->as_str() < iso_utc(wall_now());
  };
  bool stored = false;
  for (int poll = 0; poll < 200 && !(stored = stored_before_now()); ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a copy costs three processes
  }
  ASSERT_TRUE(stored) << agent.output();
  ASSERT_FALSE(agent.exited()) << agent.output();
  in_namespace("cat /dev/zero > '" + mount_point + "/filler' 2>/dev/null; true");
  const double filled_at = wall_now();
  // New samples meet the full disk; more are dropped while the agent waits to
  // reconnect below.
  const std::string warning =
      "WARNING dorvane_agent.buffer: buffer " + path + ": disk full; new samples are dropped until space is freed\n";
  ASSERT_TRUE(run_until([&] { return logged(agent, warning); })) << agent.output();

  auto& server = backend();
  ASSERT_TRUE(run_until([&] { return !metrics().empty(); })) << agent.output();
  // The session goes on after the stored rows went out: a heartbeat follows them.
  const std::size_t frames_then = server.frames().size();
  ASSERT_TRUE(run_until([&] {
    const auto& frames = server.frames();
    return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(frames_then), frames.end(),
                       [](const Value& f) { return f.find("type")->as_str() == "heartbeat"; });
  })) << agent.output();
  const auto delivered = check_frames();
  ASSERT_FALSE(delivered.empty());
  EXPECT_LT(delivered.front().find("collected_at")->as_str(), iso_utc(filled_at)) << "stored rows went out";

  in_namespace("rm -f '" + mount_point + "/filler'");
  const std::string info = "INFO dorvane_agent.buffer: buffer " + path + ": writing again; ";
  ASSERT_TRUE(run_until([&] { return agent.output().find(info) != std::string::npos; })) << agent.output();
  const std::string log = agent.output();
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning per episode";
  EXPECT_THAT(log, ::testing::MatchesRegex("(.|\n)*writing again; [1-9][0-9]* sample\\(s\\) were dropped while the disk "
                                           "was full\n(.|\n)*"));
  EXPECT_EQ(log.find("Traceback"), std::string::npos);
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0) << agent.output();
  EXPECT_GE(server.sessions_accepted(), 1u);
}

// `status` reads what the running agent keeps beside its buffer: delivering
// (0), running without delivering (1), stopped (3).
TEST_F(AgentEndToEnd, StatusFollowsTheAgentThroughAnOutageAndAStop) {
  backend();
  const std::string cfg = config();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/ws/agent";
  AgentProcess agent(cfg, dir_.file("agent.log"));
  testing::ProcessResult status;
  auto status_becomes = [&](int expected, const std::vector<std::string>& extra = {}) {
    return run_until([&] {
      std::vector<std::string> args{"status", "--config", cfg};
      args.insert(args.end(), extra.begin(), extra.end());
      status = testing::run_agent(args);
      return status.status == expected;
    });
  };

  ASSERT_TRUE(status_becomes(0)) << status.out << status.err << agent.output();
  EXPECT_THAT(status.out, ::testing::StartsWith("running, connected to " + url + " since "));
  EXPECT_THAT(status.out, ::testing::MatchesRegex("running, connected to [^\n]* since [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z, [0-9]+ rows queued\n(.|\n)*"));
  EXPECT_THAT(status.out, HasSubstr("  pid: " + std::to_string(agent.pid()) + "\n"));
  EXPECT_EQ(status.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("state/buffer.sqlite.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The JSON form, once samples went out.
  Value document;
  ASSERT_TRUE(run_until([&] {
    const auto json = testing::run_agent({"status", "--config", cfg, "--json"});
    if (json.status != 0) return false;
    document = parse_json(json.out);
    return document.find("samples_sent")->as_int() > 0 && !document.find("collectors")->as_list().empty();
  })) << literal(document);
  EXPECT_EQ(document.find("running")->as_bool(), true);
  EXPECT_EQ(document.find("delivering")->as_bool(), true);
  EXPECT_EQ(document.find("pid")->as_int(), agent.pid());
  EXPECT_EQ(document.find("version")->as_str(), "0.1.0");
  EXPECT_EQ(document.find("connection")->find("url")->as_str(), url);
  EXPECT_FALSE(document.find("last_send")->is_null());

  // The backend goes away: still running, no longer delivering.
  drop_backend();
  ASSERT_TRUE(status_becomes(1)) << status.out << agent.output();
  EXPECT_THAT(status.out, ::testing::StartsWith("running, not connected to " + url + " since "));
  EXPECT_THAT(status.out, ::testing::Not(HasSubstr("  last error: none\n")));

  // SIGHUP asks for nothing the agent can do while running; it goes on.
  agent.signal(SIGHUP);
  ASSERT_TRUE(run_until([&] { return agent.output().find("SIGHUP received") != std::string::npos; }))
      << agent.output();
  // Samples of two more turns of the collectors after the signal was handled
  // still reach the buffer: the agent goes on collecting.
  auto newest_row = [&] {
    const auto rows = committed_rows(dir_.file("state/buffer.sqlite"));
    return rows.empty() ? std::int64_t{0} : rows.rbegin()->first;
  };
  for (int turn = 0; turn < 2; ++turn) {
    const std::int64_t newest = newest_row();
    ASSERT_TRUE(run_until([&] { return newest_row() > newest; })) << agent.output();
  }
  EXPECT_FALSE(agent.exited()) << agent.output();
  const std::string log = agent.output();
  EXPECT_THAT(log, HasSubstr(" INFO dorvane_agent.runtime: SIGHUP received: the configuration is read only at start; "
                             "restart the service to apply a new configuration\n"));
  EXPECT_EQ(log.find("SIGHUP received"), log.rfind("SIGHUP received")) << "one line per signal";
  EXPECT_EQ(testing::run_agent({"status", "--config", cfg}).status, 1);

  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0) << agent.output();
  status = testing::run_agent({"status", "--config", cfg});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.out, "not running (no state file " + dir_.file("state/buffer.sqlite.state") + ")\n");
}

TEST_F(AgentEndToEnd, StatusOfAKilledAgentIsNotRunning) {
  reserve_port();
  const std::string cfg = config();
  AgentProcess agent(cfg, dir_.file("agent.log"));
  const std::string state = dir_.file("state/buffer.sqlite.state");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(state); }, 20.0)) << agent.output();
  const auto before = testing::run_agent({"status", "--config", cfg});
  EXPECT_EQ(before.status, 1) << before.out;  // running, never connected
  agent.signal(SIGKILL);
  EXPECT_EQ(wait(agent), -SIGKILL);
  const auto after = testing::run_agent({"status", "--config", cfg, "--json"});
  EXPECT_EQ(after.status, 3);
  const Value document = parse_json(after.out);
  EXPECT_EQ(document.find("running")->as_bool(), false);
  EXPECT_THAT(document.find("status")->as_str(),
              ::testing::StartsWith("not running (pid " + std::to_string(agent.pid()) + " is gone"));
}

// The service manager's side of Type=notify: READY=1 once, STATUS= with the
// state, WATCHDOG=1 from the loop; nothing without NOTIFY_SOCKET.
TEST_F(AgentEndToEnd, TellsTheServiceManagerReadyStatusAndWatchdogPings) {
  backend();
  testing::NotifySocket manager(dir_.file("notify"));
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "1000000", 1);  // pings every half second
  AgentProcess agent(config(), dir_.file("agent.log"));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");

  std::vector<std::string> messages;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto count = [&](const std::string& text) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  while (std::chrono::steady_clock::now() < until && (count("WATCHDOG=1") < 4 || count("STATUS=connected to") == 0)) {
    run_until([] { return false; }, 0.05);  // lets the backend answer
    if (auto message = manager.receive(0.05)) messages.push_back(*message);
  }
  ASSERT_FALSE(messages.empty()) << agent.output();
  EXPECT_THAT(messages.front(), ::testing::StartsWith("READY=1\nSTATUS="));
  EXPECT_EQ(count("READY=1"), 1);
  EXPECT_GE(count("WATCHDOG=1"), 4);
  EXPECT_GE(count("STATUS=connected to ws://127.0.0.1:" + std::to_string(port_) + "/ws/agent since "), 1);
  for (const auto& m : messages) EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), m.find("READY") == 0 ? 2 : 1) << m;
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0);

  // Without NOTIFY_SOCKET the same agent sends nothing, even while it delivers.
  AgentProcess quiet(config(), dir_.file("quiet.log"));
  const std::size_t before = metrics().size();
  ASSERT_TRUE(run_until([&] { return metrics().size() >= before + 3; })) << quiet.output();
  // Its start and its connection, when a notifying agent says READY=1 and
  // STATUS=, came before those frames: nothing can be on its way.
  EXPECT_EQ(manager.receive(0.0), std::nullopt);
  quiet.signal(SIGTERM);
  EXPECT_EQ(wait(quiet), 0);
}

// An exporter address that cannot be bound ends `run` with status 1 and the
// reason, before it tells the service manager it is ready.
TEST_F(AgentEndToEnd, AnExporterAddressInUseEndsRunBeforeItIsReady) {
  backend();
  boost::asio::ip::tcp::acceptor taken(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  const std::string cfg = config();
  std::ofstream(cfg, std::ios::app) << "exporter: {listen: '127.0.0.1:" << port << "'}\n";
  testing::NotifySocket manager(dir_.file("notify"));
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  AgentProcess agent(cfg, dir_.file("agent.log"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(wait(agent), 1) << agent.output();
  EXPECT_THAT(agent.output(),
              HasSubstr("error: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n"));
  EXPECT_EQ(manager.receive(0.0), std::nullopt);
  EXPECT_TRUE(metrics().empty());
}

// An endpoint on every interface, without TLS or basic auth, is served and
// warned about once at start.
TEST_F(AgentEndToEnd, AnExporterOpenToTheNetworkIsWarnedAboutAtStart) {
  backend();
  std::uint16_t port = 0;
  {
    boost::asio::ip::tcp::acceptor probe(io_, {boost::asio::ip::make_address("0.0.0.0"), 0});
    port = probe.local_endpoint().port();
  }
  const std::string cfg = config();
  std::ofstream(cfg, std::ios::app) << "exporter: {listen: '0.0.0.0:" << port << "'}\n";
  AgentProcess agent(cfg, dir_.file("agent.log"));
  const std::string served = "serving Prometheus scrapes at http://0.0.0.0:" + std::to_string(port) + "/metrics\n";
  ASSERT_TRUE(run_until([&] { return logged(agent, served); })) << agent.output();
  EXPECT_TRUE(logged(agent, "WARNING dorvane_agent.main: the exporter listens on 0.0.0.0:" + std::to_string(port) +
                                ", not a loopback address, without TLS or basic auth: anyone who can reach the port "
                                "can read the metrics, unencrypted\n"))
      << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0);
}

}  // namespace
}  // namespace dorvane
