// Remote write of a real `run`: both outputs of the queue through outages of
// either (the development backend checks every rule of the protocol), and
// real engines (Prometheus, VictoriaMetrics) stopped for 30 s with an agent
// restart in the middle, or refusing old samples for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "agent_process.h"
#include "core/json.h"
#include "devbackend/backend.h"
#include "engine_server.h"
#include "export/remote_write.h"
#include "prometheus_server.h"
#include "remote_write_push.h"
#include "test_support.h"
#include "victoria_metrics_server.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::AgentProcess;

constexpr const char* API_KEY = "dorvane_test_REMOTEWRITEKEY";
constexpr const char* AGENT_ID = "rw-e2e";
constexpr const char* LOAD = "dorvane_cpu_load1";

// A loopback port nothing listens on right now.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Development backends on an event loop of their own thread; what they
// received is read through the loop.
class Backends {
 public:
  Backends() : thread_([this] { io_.run(); }) {}
  ~Backends();

  // Runs `f` on the backends' loop and waits for it.
  template <typename F>
  auto on_loop(F f) {
    std::promise<decltype(f())> done;
    boost::asio::post(io_, [&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return done.get_future().get();
  }

  // The WebSocket backend, on `port` (0: a free one); every metrics frame's
  // samples are kept across its restarts.
  std::uint16_t start_websocket(std::uint16_t port = 0) {
    return on_loop([&] {
      devbackend::BackendOptions options;
      options.port = port;
      options.api_key = API_KEY;
      options.heartbeat_interval_sec = 1;
      options.on_frame = [this](const Value& frame) {
        if (frame.find("type")->as_str() != "metrics") return;
        const std::lock_guard lock(mutex_);
        for (const Value& sample : frame.find("samples")->as_list()) samples_.push_back(sample);
      };
      websocket_ = std::make_unique<devbackend::Backend>(io_, options);
      websocket_->start();
      return websocket_->port();
    });
  }
  void stop_websocket() {
    on_loop([this] {
      violations_ = websocket_->violations();
      websocket_.reset();
    });
  }
  std::uint16_t start_receiver() {
    return on_loop([&] {
      devbackend::BackendOptions options;
      options.port = 0;
      options.api_key = API_KEY;
      options.remote_write = true;
      receiver_ = std::make_unique<devbackend::Backend>(io_, options);
      receiver_->start();
      return receiver_->port();
    });
  }

  // The samples of one collector the WebSocket backends received.
  std::size_t frame_samples(const std::string& collector) {
    const std::lock_guard lock(mutex_);
    return std::count_if(samples_.begin(), samples_.end(),
                         [&](const Value& s) { return s.find("collector")->as_str() == collector; });
  }
  // The points (stale markers apart) of the receiver's series named `name`.
  std::vector<devbackend::Point> received(const std::string& name) {
    return on_loop([&] {
      std::vector<devbackend::Point> points;
      for (const auto& [labels, series] : receiver_->remote_write_series()) {
        if (std::find(labels.begin(), labels.end(), std::pair<std::string, std::string>("__name__", name)) ==
            labels.end()) {
          continue;
        }
        for (const auto& point : series) points.push_back(point);
      }
      return points;
    });
  }
  std::vector<std::string> violations() {
    return on_loop([this] {
      std::vector<std::string> all = violations_;
      if (websocket_) all = websocket_->violations();
      for (const auto& v : receiver_->violations()) all.push_back(v);
      return all;
    });
  }
  devbackend::Backend& receiver() { return *receiver_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<devbackend::Backend> websocket_;
  std::unique_ptr<devbackend::Backend> receiver_;
  std::vector<std::string> violations_;
  std::mutex mutex_;
  std::vector<Value> samples_;
  std::thread thread_;
};

Backends::~Backends() {
  on_loop([this] {
    websocket_.reset();
    receiver_.reset();
  });
  work_.reset();
  thread_.join();
}

std::size_t real_points(const std::vector<devbackend::Point>& points) {
  return std::count_if(points.begin(), points.end(), [](const auto& p) { return !is_stale_marker(p.second); });
}

class RemoteWriteEndToEnd : public ::testing::Test {
 protected:
  // The agent's configuration: `backend` (a WebSocket port, or 0 for none),
  // remote write to `url` with `extra` settings.
  std::string config(std::uint16_t backend, const std::string& url, const std::string& extra = "") {
    std::string text = std::string("agent: {id: ") + AGENT_ID + "}\n";
    if (backend != 0) {
      text += "authentication: {api_key: " + std::string(API_KEY) + "}\n" +
              "server: {url: 'ws://127.0.0.1:" + std::to_string(backend) + "'}\n";
    }
    text += "intervals: {cpu: 0.5, memory: 0.5, network: 1, disk: 2, os: 2}\n"
            "collectors: {gpu: false}\n"
            "buffer: {path: '" + dir_.file("state/buffer.sqlite") + "', max_items: 100000}\n"
            "commands: {enabled: false}\n"
            "remote_write: {url: '" + url + "'" + extra + "}\n";
    return dir_.write("agent.yaml", text);
  }

  // The agent's state file, parsed; none before it is written.
  std::optional<Value> state() {
    try {
      return parse_json(testing::read_file(dir_.file("state/buffer.sqlite.state")));
    } catch (...) {
      return std::nullopt;
    }
  }
  std::int64_t push_total(const std::string& member) {
    const auto document = state();
    if (!document || !document->find("remote_write")) return -1;
    return document->find("remote_write")->find(member)->as_int();
  }

  static void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    ASSERT_TRUE(testing::eventually([&] { return agent.exited(); }, 20.0)) << agent.output();
    EXPECT_EQ(agent.status(), 0) << agent.output();
  }

  testing::TempDir dir_;
};

// The backend session and remote write each get every sample once, in order,
// through an outage of the other: remote write refused with 503 while the
// session runs, then the backend gone while remote write runs. The receiver
// finds no rule of the protocol broken, and an orderly stop ends every series
// with a stale marker.
TEST_F(RemoteWriteEndToEnd, EachOutputGetsEverySampleOnceThroughTheOthersOutage) {
  Backends backends;
  const std::uint16_t websocket = backends.start_websocket();
  const std::uint16_t receiver = backends.start_receiver();
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/write", receiver);
  AgentProcess agent(config(websocket, url), dir_.file("agent.log"));
  ASSERT_TRUE(testing::eventually([&] { return backends.frame_samples("cpu") >= 3 && !backends.received(LOAD).empty(); },
                                  20.0))
      << agent.output();

  backends.on_loop([&] { backends.receiver().set_remote_write_failure(503); });
  pause(3.0);
  backends.on_loop([&] { backends.receiver().set_remote_write_failure(std::nullopt); });
  backends.stop_websocket();
  pause(3.0);
  backends.start_websocket(websocket);

  // Both catch up: as many points of the load as the frames had cpu samples.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::size_t frames = backends.frame_samples("cpu");
        return frames >= 12 && real_points(backends.received(LOAD)) == frames;
      },
      40.0))
      << backends.frame_samples("cpu") << " cpu samples in frames, " << real_points(backends.received(LOAD))
      << " points pushed\n"
      << agent.output();
  const std::string log = agent.output();
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.remote_write: remote write to " + url +
                             " failed: the engine answered status 503"));
  EXPECT_THAT(log, HasSubstr("INFO dorvane_agent.remote_write: remote write to " + url + " works again after "));

  stop(agent);
  const auto points = backends.received(LOAD);
  ASSERT_FALSE(points.empty());
  EXPECT_TRUE(is_stale_marker(points.back().second)) << "the stop's stale marker ends the series";
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_THAT(backends.violations(), ::testing::IsEmpty());
}

// A real engine stopped for 30 s, and the agent restarted in the middle of
// it: once the engine is back, it has every sample the backend session got,
// once each (an engine that keeps resent points would count them twice), and
// nothing was refused.
class RemoteWriteEngines : public RemoteWriteEndToEnd, public ::testing::WithParamInterface<std::string> {
 protected:
  std::unique_ptr<testing::EngineServer> engine() {
    if (GetParam() == "prometheus") {
      if (!testing::PrometheusServer::available()) return nullptr;
      testing::PrometheusServer::Options options;
      options.remote_write_receiver = true;
      return std::make_unique<testing::PrometheusServer>(options);
    }
    if (!testing::VictoriaMetricsServer::available()) return nullptr;
    return std::make_unique<testing::VictoriaMetricsServer>();
  }
};

TEST_P(RemoteWriteEngines, NoGapAfterAnOutageWithARestartInIt) {
  auto engine = this->engine();
  if (!engine) GTEST_SKIP() << GetParam() << " is not installed";
  Backends backends;
  const std::uint16_t websocket = backends.start_websocket();
  const std::string cfg = config(websocket, engine->remote_write_url());
  const std::string selector = fmt::format("{}{{instance=\"{}\",job=\"dorvane-agent\"}}", LOAD, AGENT_ID);
  const std::int64_t start = testing::unix_ms_now() - 60'000;
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& series : engine->raw_samples(selector, start, testing::unix_ms_now() + 60'000)) {
      for (const auto& point : series.samples) n += is_stale_marker(point.value) ? 0 : 1;
    }
    return n;
  };
  auto agent = std::make_unique<AgentProcess>(cfg, dir_.file("agent.log"));
  ASSERT_TRUE(testing::eventually([&] { return count() >= 3; }, 30.0)) << agent->output() << engine->log_tail();

  engine->stop();
  pause(15.0);
  stop(*agent);  // in mid-outage: its markers cannot be delivered, its progress is kept
  agent = std::make_unique<AgentProcess>(cfg, dir_.file("agent-2.log"));
  pause(15.0);
  engine->start();

  ASSERT_TRUE(testing::eventually([&] { return count() == backends.frame_samples("cpu") && push_total("pending") == 0; },
                                  60.0))
      << count() << " points stored, " << backends.frame_samples("cpu") << " cpu samples in frames\n"
      << agent->output() << engine->log_tail();
  EXPECT_GE(count(), 40u) << "about 30 s at two samples a second";
  const auto stored = engine->raw_samples(selector, start, testing::unix_ms_now() + 60'000);
  ASSERT_EQ(stored.size(), 1u) << testing::describe(stored);
  EXPECT_TRUE(std::is_sorted(stored[0].samples.begin(), stored[0].samples.end(),
                             [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; }));
  EXPECT_EQ(push_total("dropped_rejected"), 0);
  EXPECT_EQ(push_total("dropped_too_old"), 0);
  EXPECT_EQ(agent->output().find("the engine refused"), std::string::npos) << agent->output();
  stop(*agent);
}

INSTANTIATE_TEST_SUITE_P(Engines, RemoteWriteEngines, ::testing::Values("victoria_metrics", "prometheus"),
                         [](const auto& info) { return info.param; });

// Prometheus with an out-of-order window answers 500 "too old sample" to
// every older sample of a series once another writer pushed one two hours
// ahead. The agent never loops on it: once its samples pass
// max_sample_age_sec they are dropped and counted, and the queue stays short;
// an outage longer than the limit ends the same way.
TEST_F(RemoteWriteEndToEnd, SamplesAnEngineRefusesForEverAreDroppedOnceTooOld) {
  if (!testing::PrometheusServer::available()) GTEST_SKIP() << testing::PrometheusServer::unavailable();
  if (!testing::protoc_available()) GTEST_SKIP() << testing::protoc_unavailable();
  testing::PrometheusServer::Options options;
  options.remote_write_receiver = true;
  options.out_of_order_window_sec = 1800;
  testing::PrometheusServer prometheus(options);
  AgentProcess agent(config(0, prometheus.remote_write_url(), ", max_sample_age_sec: 3"), dir_.file("agent.log"));
  const std::string selector = fmt::format("{}{{instance=\"{}\"}}", LOAD, AGENT_ID);
  const auto found = prometheus.wait_for(selector, [](const testing::QueryResult& r) { return r.size() == 1; });
  ASSERT_EQ(found.size(), 1u) << agent.output();

  // Another writer, two hours ahead, on the agent's own series.
  testing::WriteSeries ahead;
  for (const auto& label : found[0].labels) ahead.labels.push_back(label);
  ahead.samples.push_back({testing::unix_ms_now() + 2 * 3600 * 1000, 1.0});
  ASSERT_EQ(testing::push_remote_write(prometheus.remote_write_url(), {ahead}).status, 204u);

  ASSERT_TRUE(testing::eventually([&] { return push_total("dropped_too_old") > 0; }, 60.0)) << agent.output();
  // Still dropping at the next attempt, after at most the longest back-off:
  // never stuck on one page.
  const std::int64_t dropped = push_total("dropped_too_old");
  EXPECT_TRUE(testing::eventually([&] { return push_total("dropped_too_old") > dropped; }, 45.0)) << agent.output();
  // The queue holds at most what the longest back-off and the age limit let in.
  EXPECT_LE(push_total("pending"), 400) << agent.output();
  EXPECT_THAT(agent.output(), HasSubstr("failed: the engine answered status 500"));
  stop(agent);
}

// An outage of a real engine longer than max_sample_age_sec: what aged
// meanwhile is dropped and counted, never sent, and pushing goes on once the
// engine is back.
TEST_F(RemoteWriteEndToEnd, AnOutageLongerThanTheAgeLimitDropsWhatAgedAndGoesOn) {
  if (!testing::VictoriaMetricsServer::available()) GTEST_SKIP() << testing::VictoriaMetricsServer::unavailable();
  testing::VictoriaMetricsServer engine;
  const std::string url = engine.remote_write_url();
  const std::string scrape = fmt::format("127.0.0.1:{}", free_port());
  const std::string cfg = config(0, url, ", max_sample_age_sec: 2");
  std::ofstream(cfg, std::ios::app) << "exporter: {listen: '" << scrape << "'}\n";
  AgentProcess agent(cfg, dir_.file("agent.log"));
  const std::string selector = fmt::format("{}{{instance=\"{}\"}}", LOAD, AGENT_ID);
  const std::int64_t start = testing::unix_ms_now() - 60'000;
  std::vector<testing::SamplePoint> points;
  auto count = [&] {
    points.clear();
    for (const auto& series : engine.raw_samples(selector, start, testing::unix_ms_now() + 60'000)) {
      for (const auto& point : series.samples) {
        if (!is_stale_marker(point.value)) points.push_back(point);
      }
    }
    return points.size();
  };
  ASSERT_TRUE(testing::eventually([&] { return count() >= 2; }, 20.0)) << agent.output();
  engine.stop();
  const std::int64_t down = testing::unix_ms_now();
  pause(8.0);
  const std::int64_t up = testing::unix_ms_now();
  engine.start();
  ASSERT_TRUE(testing::eventually([&] { return push_total("pending") == 0 && push_total("dropped_too_old") > 0; },
                                  60.0))
      << agent.output();
  const std::size_t before = count();
  ASSERT_TRUE(testing::eventually([&] { return count() >= before + 4; }, 20.0));
  // Of the outage's eight seconds only what was younger than two seconds
  // when the engine came back went out.
  const auto during = std::count_if(points.begin(), points.end(), [&](const testing::SamplePoint& p) {
    return p.timestamp_ms > down + 1000 && p.timestamp_ms < up - 4000;
  });
  EXPECT_EQ(during, 0) << "samples older than the limit were sent";

  // Without a backend session, what remote write is done with leaves the queue.
  const auto document = state();
  ASSERT_TRUE(document);
  EXPECT_LT(document->find("rows_queued")->as_int(), 30) << to_json(*document, JsonStyle::Spaced);

  // Operators see it in status and in the agent's own series.
  const auto status = testing::run_agent({"status", "--config", cfg});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_THAT(status.out, HasSubstr("running, pushing to '" + url + "' by remote write"));
  EXPECT_THAT(status.out, ::testing::ContainsRegex("  remote write: '" + url + "'" +
                                                   ": [0-9]+ samples pending .*; [0-9]+ sent, [1-9][0-9]* failed "
                                                   "attempts, dropped [1-9][0-9]* too old and 0 rejected\n"));
  const auto metrics = testing::http_exchange("http://" + scrape + "/metrics", {});
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_THAT(metrics.body, HasSubstr("\ndorvane_agent_remote_write_dropped_total{reason=\"too_old\"} "));
  EXPECT_THAT(metrics.body, ::testing::Not(HasSubstr("{reason=\"too_old\"} 0\n")));
  EXPECT_THAT(metrics.body, HasSubstr("\ndorvane_agent_remote_write_dropped_total{reason=\"rejected\"} 0\n"));
  EXPECT_THAT(metrics.body, HasSubstr("\ndorvane_agent_remote_write_pending_samples "));
  stop(agent);
}

}  // namespace
}  // namespace dorvane
