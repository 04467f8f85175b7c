// Reconnect waves of a fleet: 10,000 session clients (the agent's own
// WsClient, each with its own seeded random source) run on one virtual clock
// against a scripted backend, in three situations:
//   - FreshAgentsRefused: the whole fleet starts while the backend refuses
//     connections; measured is the first reconnection of each agent.
//   - LongSessionsDrop/prior_drops:N: every agent has been authenticated for
//     an hour when the backend drops all sessions at one instant; before that,
//     N such drops an hour apart. Measured is the reconnection after the last.
//   - FlappingBackendEighthFailure: the backend drops all sessions at once
//     again and again, each time about 10 s after the last agent came back
//     (sessions well under a minute); measured is the reconnection after the
//     agents' eighth failure.
// Reported per case: the median time from the failure to the next connection
// attempt (median_s) and the most connection attempts within any 1 ms and any
// 100 ms (peak_per_1ms, peak_per_100ms); the time column is the wall time of
// simulating the fleet.
// Goals: peak_per_1ms <= 50 in every case; after long sessions median_s <= 5
// and peak_per_100ms <= 300.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/logging.h"
#include "fake_connection.h"
#include "net/ws_client.h"
#include "virtual_time.h"

namespace {

using namespace dorvane;
using testing::FakeConnection;
using testing::VirtualTime;

constexpr int AGENTS = 10000;
constexpr double HOUR = 3600.0;
// The backend keeps a flapping session this long after the last agent is back.
constexpr double FLAP_SESSION_SEC = 10.0;

// Keeps the clients' 10,000 log lines per wave out of the report.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

// The agents, the backend they talk to and the virtual clock they share.
class Fleet {
 public:
  explicit Fleet(int agents) : time_(io_), attempts_(agents), live_(agents) {
    for (int i = 0; i < agents; ++i) {
      auto engine = std::make_shared<std::mt19937_64>(0x5eed0000u + static_cast<unsigned>(i));
      WsClient::Options options;
      options.connect = [this, i](const std::string&) { return connect(i); };
      options.sleep = time_.sleeper();
      options.clock = time_.clock();
      options.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
      options.uptime = [] { return 0.0; };
      clients_.push_back(std::make_unique<WsClient>(
          "ws://backend/ws/agent", AgentIdentity{"agent", "key", "0.1.0", "host", {"cpu"}}, std::move(options)));
    }
  }
  ~Fleet() {
    for (auto& client : clients_) client->stop();
    drop_all();
    time_.run_until(time_.now() + 2 * HOUR);
  }

  void start() {
    for (auto& client : clients_) asio::co_spawn(io_, client->run(), asio::detached);
    time_.run_until(0);
  }
  void refuse(bool refusing) { refusing_ = refusing; }
  // Every live session ends at this instant, as when the backend restarts.
  void drop_all() {
    for (auto& connection : live_) {
      if (connection) connection->drop();
      connection.reset();
    }
  }
  void run_until(double t) { time_.run_until(t); }
  double now() const { return time_.now(); }

  // Runs until every agent has made a connection attempt after `since`.
  void run_until_all_back(double since) {
    while (!all_attempted_after(since)) time_.run_until(time_.now() + 0.1);
  }

  // Seconds from `since` to each agent's first connection attempt after it.
  std::vector<double> reconnect_delays(double since) const {
    std::vector<double> delays;
    for (const auto& instants : attempts_) {
      const auto it = std::upper_bound(instants.begin(), instants.end(), since);
      if (it != instants.end()) delays.push_back(*it - since);
    }
    return delays;
  }

 private:
  Task<ConnectionPtr> connect(int agent) {
    attempts_[agent].push_back(time_.now());
    if (refusing_) throw boost::system::system_error(asio::error::connection_refused);
    auto connection = std::make_shared<FakeConnection>(io_);
    connection->push(R"({"type":"auth_ok","heartbeat_interval_sec":1000000})");
    live_[agent] = connection;
    co_return connection;
  }

  bool all_attempted_after(double since) const {
    return std::all_of(attempts_.begin(), attempts_.end(),
                       [since](const auto& instants) { return !instants.empty() && instants.back() > since; });
  }

  asio::io_context io_;
  VirtualTime time_;
  bool refusing_ = false;
  std::vector<std::vector<double>> attempts_;
  std::vector<std::shared_ptr<FakeConnection>> live_;
  std::vector<std::unique_ptr<WsClient>> clients_;
};

// The most instants within any window of `width` seconds.
std::int64_t peak_within(std::vector<double> instants, double width) {
  std::sort(instants.begin(), instants.end());
  std::size_t first = 0, peak = 0;
  for (std::size_t last = 0; last < instants.size(); ++last) {
    while (instants[last] - instants[first] >= width) ++first;
    peak = std::max(peak, last - first + 1);
  }
  return static_cast<std::int64_t>(peak);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& delays) {
  state.counters["agents"] = static_cast<double>(delays.size());
  state.counters["median_s"] = median(delays);
  state.counters["peak_per_1ms"] = static_cast<double>(peak_within(delays, 0.001));
  state.counters["peak_per_100ms"] = static_cast<double>(peak_within(delays, 0.1));
}

class QuietLogs {
 public:
  QuietLogs() : sink_(&buffer_) { configure_logging(WARNING, &sink_); }
  ~QuietLogs() { configure_logging(); }

 private:
  NullBuffer buffer_;
  std::ostream sink_;
};

void FreshAgentsRefused(benchmark::State& state) {
  QuietLogs quiet;
  std::vector<double> delays;
  for (auto _ : state) {
    Fleet fleet(AGENTS);
    fleet.refuse(true);
    fleet.start();
    fleet.run_until_all_back(0.0);
    delays = fleet.reconnect_delays(0.0);
  }
  report(state, delays);
}

void LongSessionsDrop(benchmark::State& state) {
  QuietLogs quiet;
  const auto prior_drops = state.range(0);
  std::vector<double> delays;
  for (auto _ : state) {
    Fleet fleet(AGENTS);
    fleet.start();
    double drop = 0.0;
    for (std::int64_t n = 0; n <= prior_drops; ++n) {
      drop += HOUR;
      fleet.run_until(drop);
      fleet.drop_all();
      fleet.run_until_all_back(drop);
    }
    delays = fleet.reconnect_delays(drop);
  }
  report(state, delays);
}

void FlappingBackendEighthFailure(benchmark::State& state) {
  QuietLogs quiet;
  std::vector<double> delays;
  for (auto _ : state) {
    Fleet fleet(AGENTS);
    fleet.start();
    double drop = FLAP_SESSION_SEC;
    for (int failure = 1; failure <= 8; ++failure) {
      if (failure > 1) drop = fleet.now() + FLAP_SESSION_SEC;
      fleet.run_until(drop);
      fleet.drop_all();
      fleet.run_until_all_back(drop);
    }
    delays = fleet.reconnect_delays(drop);
  }
  report(state, delays);
}

BENCHMARK(FreshAgentsRefused)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(LongSessionsDrop)->ArgName("prior_drops")->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FlappingBackendEighthFailure)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
