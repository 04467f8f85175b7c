// The replay of a full queue to a real VictoriaMetrics on loopback, as an
// agent that pushes only by remote write does once its engine is back after
// an outage. The queue holds 10,000 rows of a GPU host, written in the turns
// of the agent's loop at its default intervals (every 2 s: 8 GPUs with every
// reading, cpu, memory and 2 interfaces; 3 mounts every 30 s; os every 60 s;
// 27 minutes of collection, two thirds of the rows full GPU samples), and
// RemoteWriter pushes them until the last row is done: pages of 500 rows, one
// request at a time, each page's rows deleted once remote write is done with
// them. Per replay: the wall time from the first read of the queue to the
// last page done (the benchmark's manual time); the points (one sample of one
// series) and requests sent, the bytes of the request bodies, the failed
// attempts, and the CPU seconds of this process (`agent_cpu_s`: the queue,
// decoding its rows, encoding, HTTP) and of the engine (`engine_cpu_s`) in
// that time; over all replays, points and rows per second. After the replays
// the engine is asked for every point it holds of them, which must be as
// many as it accepted, or the benchmark fails.
//
// /known_series:1  the engine holds the series already (an untimed replay of
//                  the same series came first), as after an outage;
// /known_series:0  every replay's series are new to the engine.
//
// The engine runs on the same cores as the agent's code, so the figures are
// those of both together. Skipped, with the reason, where victoria-metrics
// cannot run (scripts/setup installs it).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "agent/buffer.h"
#include "agent/remote_writer.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/http_url.h"
#include "core/json.h"
#include "gpu_host.h"
#include "test_support.h"
#include "victoria_metrics_server.h"

namespace dorvane {
namespace {

constexpr std::int64_t BACKLOG_ROWS = 10000;  // buffer.max_items' default: a full queue
constexpr double ROUND_SEC = 2.0;             // gpu, cpu, memory and network
constexpr int DISK_EVERY = 15;                // rounds: 30 s
constexpr int OS_EVERY = 30;                  // rounds: 60 s
constexpr int REPLAYS = 3;
// A replay still running after this long is stopped and the benchmark fails.
constexpr std::chrono::seconds REPLAY_LIMIT{120};

// The rows of the agent's turn `round` at `at`: every collector due then, in
// one insert, as the agent writes them.
std::vector<std::string> round_payloads(int round, double at) {
  std::vector<Sample> samples = bench::gpu_samples(at, ROUND_SEC);
  samples.push_back(bench::cpu_sample(at));
  samples.push_back(bench::memory_sample(at));
  for (Sample& sample : bench::network_samples(at)) samples.push_back(std::move(sample));
  if (round % DISK_EVERY == 0) {
    for (Sample& sample : bench::disk_samples(at)) samples.push_back(std::move(sample));
  }
  if (round % OS_EVERY == 0) samples.push_back(bench::os_sample(at));
  std::vector<std::string> payloads;
  payloads.reserve(samples.size());
  for (const Sample& sample : samples) payloads.push_back(to_json(sample.to_dict(), JsonStyle::Spaced));
  return payloads;
}

// Seconds from the first round of the backlog to its last.
double backlog_span() {
  std::int64_t rows = 0;
  int round = 0;
  for (; rows < BACKLOG_ROWS; ++round) rows += static_cast<std::int64_t>(round_payloads(round, 0).size());
  return (round - 1) * ROUND_SEC;
}

// The CPU time (user and system) process `pid` has used, from
// /proc/<pid>/stat; "self" for this one.
double cpu_seconds(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Replay {
  double seconds = 0;
  double agent_cpu_seconds = 0;   // this process: the queue, encoding, HTTP
  double engine_cpu_seconds = 0;  // the engine's process
  std::uint64_t points = 0;
  std::uint64_t requests = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t failed_attempts = 0;
  std::string failure;  // why the replay did not end with every row pushed, or ""
};

// Queues the backlog with its first round at `start` (wall-clock seconds) and
// pushes it to `engine` with `labels` on every series, one second after the
// last round.
Replay replay(const testing::EngineServer& engine, const LabelSet& labels, double start) {
  const std::string url = engine.remote_write_url();
  const std::string engine_pid = std::to_string(engine.pid());
  testing::TempDir dir;
  double queue_time = start;
  MetricBuffer::Options buffer_options;
  buffer_options.wall_clock = [&queue_time] { return queue_time; };
  buffer_options.readers = {std::string(REMOTE_WRITE_READER)};
  MetricBuffer buffer(dir.file("agent-buffer.sqlite"), BACKLOG_ROWS, std::move(buffer_options));
  std::int64_t queued = 0;
  for (int round = 0; queued < BACKLOG_ROWS; ++round) {
    queue_time = start + round * ROUND_SEC;
    std::vector<std::string> payloads = round_payloads(round, queue_time);
    if (queued + static_cast<std::int64_t>(payloads.size()) > BACKLOG_ROWS) payloads.resize(BACKLOG_ROWS - queued);
    buffer.enqueue_many(payloads);
    queued += static_cast<std::int64_t>(payloads.size());
  }
  const double now = queue_time + 1.0;
  // The replay is over when the page holding the last row is done; whether
  // anything is left pending is asked once after it, not on every page.
  const std::int64_t last_id = buffer.read(REMOTE_WRITE_READER, BACKLOG_ROWS).back().id;

  Replay result;
  asio::io_context io;
  const PostRequest post = http_post({*parse_http_url(url).url, 30.0});
  std::mt19937_64 random_bits(42);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  RemoteWriter::Options options;
  options.url = url;
  options.post = [&](const HttpHeaders& headers, std::string body) {
    ++result.requests;
    result.body_bytes += body.size();
    return post(headers, std::move(body));
  };
  options.labels = labels;
  options.wall_clock = [now] { return now; };
  options.random = [&] { return uniform(random_bits); };
  std::optional<RemoteWriter> writer;
  asio::steady_timer limit(io);
  std::chrono::steady_clock::time_point ended;
  bool drained = false;
  options.on_done = [&](const std::vector<std::int64_t>& ids) {
    // Remote write is the queue's only output: what it is done with leaves.
    buffer.delete_ids(ids);
    if (!ids.empty() && ids.back() == last_id) {
      ended = std::chrono::steady_clock::now();
      drained = true;
      writer->stop();
      limit.cancel();
    }
  };
  writer.emplace(io.get_executor(), buffer, std::move(options));

  std::exception_ptr failure;
  limit.expires_after(REPLAY_LIMIT);
  limit.async_wait([&](const boost::system::error_code& error) {
    if (!error) writer->stop();
  });
  const double agent_cpu = cpu_seconds("self");
  const double engine_cpu = cpu_seconds(engine_pid);
  const auto began = std::chrono::steady_clock::now();
  asio::co_spawn(io, writer->run(), [&](std::exception_ptr error) {
    failure = error;
    limit.cancel();
  });
  io.run();
  result.agent_cpu_seconds = cpu_seconds("self") - agent_cpu;
  result.engine_cpu_seconds = cpu_seconds(engine_pid) - engine_cpu;

  const RemoteWriter::Totals& totals = writer->totals();
  result.points = totals.sent;
  result.failed_attempts = totals.failed;
  if (failure) {
    result.failure = "remote write ended with " + failure_text(failure);
  } else if (!drained) {
    result.failure = fmt::format("{} rows still pending after {}s", writer->pending_rows().value_or(-1),
                                 REPLAY_LIMIT.count());
  } else if (const auto pending = writer->pending_rows(); pending != std::optional<std::int64_t>(0)) {
    result.failure = fmt::format("the last row was pushed, yet {} rows are pending", pending.value_or(-1));
  } else if (totals.dropped_rejected + totals.dropped_too_old > 0) {
    result.failure = fmt::format("the replay dropped {} rejected and {} too old points", totals.dropped_rejected,
                                 totals.dropped_too_old);
  }
  result.seconds = std::chrono::duration<double>(ended - began).count();
  return result;
}

LabelSet labels_of(const std::string& replay_label) {
  return {{"instance", "gpu-node-7"}, {"job", "dorvane-agent"}, {"replay", replay_label}};
}

void BM_ReplayBacklog(benchmark::State& state) {
  const bool known_series = state.range(0) != 0;
  if (!testing::VictoriaMetricsServer::available()) {
    state.SkipWithError(("skipped: " + testing::VictoriaMetricsServer::unavailable()).c_str());
    return;
  }
  std::optional<testing::VictoriaMetricsServer> engine;
  try {
    engine.emplace();
  } catch (const std::exception& e) {
    state.SkipWithError(("skipped: victoria-metrics did not start: " + std::string(e.what())).c_str());
    return;
  }

  // Each replay has a stretch of the last few hours of its own, a minute
  // apart, well within the engine's retention and before now.
  const double stride = backlog_span() + 60.0;
  const double first_start = wall_now() - (REPLAYS + 2) * stride;
  int stretch = 0;
  // A label of the benchmark's own, so that its series are told apart from
  // another run's.
  const std::string name = fmt::format("{}-{}", known_series ? "known" : "new", static_cast<std::int64_t>(wall_now()));
  std::map<std::string, std::uint64_t> accepted;  // points, by the label's value

  if (known_series) {
    const Replay first = replay(*engine, labels_of(name), first_start);
    if (!first.failure.empty()) {
      state.SkipWithError(("the first replay failed: " + first.failure).c_str());
      return;
    }
    accepted[name] += first.points;
    ++stretch;
  }

  Replay total;
  for (auto _ : state) {
    const std::string value = known_series ? name : fmt::format("{}-{}", name, stretch);
    const Replay one = replay(*engine, labels_of(value), first_start + stretch * stride);
    ++stretch;
    if (!one.failure.empty()) {
      state.SkipWithError(one.failure.c_str());
      break;
    }
    state.SetIterationTime(one.seconds);
    accepted[value] += one.points;
    total.seconds += one.seconds;
    total.agent_cpu_seconds += one.agent_cpu_seconds;
    total.engine_cpu_seconds += one.engine_cpu_seconds;
    total.points += one.points;
    total.requests += one.requests;
    total.body_bytes += one.body_bytes;
    total.failed_attempts += one.failed_attempts;
  }
  if (state.error_occurred() || total.seconds <= 0) return;

  // Every point the engine accepted is there to read, once the engine has
  // made the last of them searchable (which may take it a few seconds).
  const std::int64_t from_ms = static_cast<std::int64_t>(first_start * 1000) - 1000;
  const std::int64_t to_ms = static_cast<std::int64_t>(wall_now() * 1000);
  const auto points_of = [](const testing::StoredSamples& stored) {
    std::uint64_t points = 0;
    for (const testing::StoredSeries& series : stored) points += series.samples.size();
    return points;
  };
  for (const auto& [value, points] : accepted) {
    const std::uint64_t stored = points_of(engine->wait_for_samples(
        "{replay=\"" + value + "\"}", from_ms, to_ms,
        [&, expected = points](const testing::StoredSamples& samples) { return points_of(samples) == expected; }));
    if (stored != points) {
      state.SkipWithError(fmt::format("victoria-metrics holds {} points of replay=\"{}\", but accepted {}", stored,
                                      value, points)
                              .c_str());
      return;
    }
  }

  const double replays = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(BACKLOG_ROWS);
  state.counters["points"] = static_cast<double>(total.points) / replays;
  state.counters["requests"] = static_cast<double>(total.requests) / replays;
  state.counters["body_bytes"] = static_cast<double>(total.body_bytes) / replays;
  state.counters["agent_cpu_s"] = total.agent_cpu_seconds / replays;
  state.counters["engine_cpu_s"] = total.engine_cpu_seconds / replays;
  state.counters["failed_attempts"] = static_cast<double>(total.failed_attempts);
  state.counters["points_per_second"] = static_cast<double>(total.points) / total.seconds;
  state.counters["rows_per_second"] = static_cast<double>(BACKLOG_ROWS) * replays / total.seconds;
}

BENCHMARK(BM_ReplayBacklog)
    ->ArgName("known_series")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(REPLAYS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dorvane
