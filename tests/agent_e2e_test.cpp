// The agent as a real process against the development backend over loopback:
// live delivery, outage and replay, restart durability, orderly stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/buffer.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/literal.h"
#include "core/timestamp.h"
#include "devbackend/backend.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

constexpr const char* API_KEY = "dorvane_test_E2EKEY";

// `dorvane-agent run` as a child process, its output in a file.
class AgentProcess {
 public:
  AgentProcess(const std::string& config, const std::string& output)
      : AgentProcess({DORVANE_AGENT_BINARY, "run", "--config", config}, output) {}
  // Any command line that ends up running the agent (through a wrapper, say).
  AgentProcess(std::vector<std::string> argv, const std::string& output) : output_(output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Nothing else of the test process (a backend's listening socket, say) lives on in the agent.
      ::close_range(3, ~0U, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // True once the process has ended; its status is then in status().
  bool exited() {
    int raw = 0;
    if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    }
    return status_.has_value();
  }
  // The exit status, or -signal.
  std::optional<int> status() const { return status_; }
  std::string output() const { return testing::read_file(output_); }

 private:
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AgentEndToEnd : public ::testing::Test {
 protected:
  std::string config(const std::string& level = "INFO", int max_items = 10000, const std::string& commands = "{enabled: false}") {
    return dir_.write("agent.yaml",
                      "agent: {id: e2e-agent}\n"
                      "authentication: {api_key: " + std::string(API_KEY) + "}\n"
                      "server: {url: 'ws://127.0.0.1:" + std::to_string(port_) + "'}\n"
                      "intervals: {cpu: 0.2, memory: 0.2, network: 0.2, disk: 0.5, os: 0.5}\n"
                      "collectors: {gpu: false}\n"
                      "buffer: {path: '" + dir_.file("state/buffer.sqlite") + "', max_items: " +
                          std::to_string(max_items) + "}\n"
                      "logging: {level: " + level + "}\n"
                      "commands: " + commands + "\n");
  }

  devbackend::Backend& backend(Value heartbeat_interval_sec = 0.5,
                               std::function<void(const Value&)> on_frame = nullptr) {
    devbackend::BackendOptions options;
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
    backend_.reset();
  }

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
    EXPECT_EQ(log.find("sent "), std::string::npos) << "per-frame lines at INFO";
    EXPECT_EQ(log.find("E2EKEY"), std::string::npos);
    backend_.reset();
    port_ = 0;
  }
}

TEST_F(AgentEndToEnd, SamplesCollectedDuringAnOutageArriveOldestFirst) {
  reserve_port();
  AgentProcess agent(config("DEBUG"), dir_.file("agent.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
  EXPECT_LE(samples.front().find("collected_at")->as_str(), _iso_utc(outage_end - 1.0));
  const std::string log = agent.output();
  EXPECT_THAT(log, HasSubstr("reconnect in "));
  EXPECT_THAT(log, HasSubstr("DEBUG dorvane_agent.runtime: sent "));
  EXPECT_THAT(log, HasSubstr(" buffered=True\n"));
  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0);
  EXPECT_EQ(server.sessions_accepted(), 1u);
}

TEST_F(AgentEndToEnd, ASmallBufferKeepsOnlyTheNewestRows) {
  reserve_port();
  AgentProcess agent(config("INFO", 4), dir_.file("agent.log"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    agent.signal(SIGKILL);
    EXPECT_EQ(wait(agent), -SIGKILL);
  }
  std::int64_t left_behind = 0;
  std::string newest_before_kill;
  {
    MetricBuffer buffer(dir_.file("state/buffer.sqlite"), 10000);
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

// A fleet whose sessions have run for over a minute loses them all at one
// instant, as when the backend restarts: every agent waits a short random
// spread and authenticates again, so the fleet neither comes back in one burst
// nor stays away for a minute.
TEST_F(AgentEndToEnd, AFleetThatLostLongSessionsTogetherComesBackSpreadOut) {
  constexpr std::size_t AGENTS = 30;
  constexpr double LONG_SESSION = 62.0;  // past the one minute that counts as a long session
  using Clock = std::chrono::steady_clock;
  std::map<std::string, std::vector<Clock::time_point>> auths;  // per agent, by the current backend
  auto record_auths = [&auths](const Value& frame) {
    if (frame.find("type")->as_str() == "auth") auths[frame.find("agent_id")->as_str()].push_back(Clock::now());
  };
  auto& first = backend(30, record_auths);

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
    fleet.push_back(std::make_unique<AgentProcess>(cfg, dir_.file(name + ".log")));
  }
  ASSERT_TRUE(run_until([&] { return first.sessions_accepted() == AGENTS; }, 60.0)) << fleet.front()->output();
  run_until([] { return false; }, LONG_SESSION);
  ASSERT_EQ(first.sessions_accepted(), AGENTS) << "a session ended early";

  // Every session ends at once: the backend goes away and a new one takes its port.
  auths.clear();
  const auto dropped_at = Clock::now();
  backend_.reset();
  backend(30, record_auths);
  ASSERT_TRUE(run_until([&] { return auths.size() == AGENTS; }, 60.0)) << fleet.front()->output();
  run_until([] { return false; }, 1.0);  // time for a stray second attempt to show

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
  // to the 90th percentile span at least 2 s.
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

  ASSERT_TRUE(server.send_command("apt_dist_upgrade", "cmd-2"));
  ASSERT_TRUE(run_until([&] { return !frames_of("cmd-2").empty(); }));
  run_until([] { return false; }, 0.3);  // an ack would have come by now
  const auto refused = frames_of("cmd-2");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].find("status")->as_str(), "unsupported");
  EXPECT_EQ(refused[0].find("output")->as_str(), "unknown command 'apt_dist_upgrade'");

  agent.signal(SIGTERM);
  EXPECT_EQ(wait(agent), 0) << agent.output();
}

}  // namespace
}  // namespace dorvane
