// The buffer's two hot paths as the service runs them (MetricBuffer keeping
// its queue, the lock held, the default sync setting), on a real database
// file in a temporary directory (TMPDIR chooses the file system):
//   - one collector tick: enqueue_many of 6 samples of ~300 bytes into a full
//     buffer (10,000 rows, max_items 10,000, so every tick evicts), against a
//     bare prepared INSERT transaction of the same 6 rows;
//   - draining a 10,000-row backlog in pages of 100 (peek_batch + delete_ids),
//     reported as rows per second.
// Goals: the tick within twice the bare transaction; drain >= 50,000 rows/s.
// Besides, a second reader of the queue draining a backlog the first one has
// already taken (every row held for it): read + acknowledge in pages of 100.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/buffer.h"
#include "agent/sample_queue.h"
#include "core/sqlite.h"

namespace {

namespace fs = std::filesystem;
using dorvane::Database;
using dorvane::MetricBuffer;
using dorvane::SampleQueue;
using dorvane::Statement;
using dorvane::StatementReset;
using dorvane::Transaction;

constexpr std::int64_t BACKLOG = 10000;
constexpr std::size_t TICK_SAMPLES = 6;
constexpr std::int64_t PAGE = 100;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dorvane-buffer-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// About 300 bytes of sample JSON, in the buffer's spaced form.
std::vector<std::string> tick_payloads() {
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < TICK_SAMPLES; ++i) {
    payloads.push_back(
        R"({"collector": "gpu", "collected_at": "2024-05-01T12:00:00Z", "resource_key": "gpu:)" + std::to_string(i) +
        R"(", "metrics": {"utilization_pct": 87.5, "memory_used_bytes": 34359738368, "temperature_c": 71.0, )"
        R"("power_w": 312.25, "sm_clock_mhz": 1980}, "meta": {"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-0"}})");
  }
  return payloads;
}

std::vector<std::string> backlog_payloads(std::int64_t rows) {
  const auto tick = tick_payloads();
  std::vector<std::string> payloads;
  for (std::int64_t i = 0; i < rows; ++i) payloads.push_back(tick[static_cast<std::size_t>(i) % tick.size()]);
  return payloads;
}

void BM_EnqueueTickOnFullBuffer(benchmark::State& state) {
  TempDir dir;
  MetricBuffer buffer(dir.path() / "buffer.sqlite", BACKLOG);
  buffer.enqueue_many(backlog_payloads(BACKLOG));
  const auto tick = tick_payloads();
  for (auto _ : state) buffer.enqueue_many(tick);
  if (buffer.count() != BACKLOG) state.SkipWithError("the buffer did not stay at max_items");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(TICK_SAMPLES));
}
BENCHMARK(BM_EnqueueTickOnFullBuffer)->UseRealTime();

// The baseline: the same rows into the same table, with no count and no eviction.
void BM_BareInsertTransaction(benchmark::State& state) {
  TempDir dir;
  const fs::path path = dir.path() / "buffer.sqlite";
  {
    SampleQueue schema_and_backlog(path, BACKLOG);
    schema_and_backlog.enqueue_many(backlog_payloads(BACKLOG));
  }
  Database db(path.string());
  db.exec("PRAGMA journal_mode=WAL");
  Statement insert = db.prepare("INSERT INTO samples (payload, queued_at) VALUES (?, ?)");
  const auto tick = tick_payloads();
  double now = 1.7e9;
  for (auto _ : state) {
    Transaction tx(db);
    now += 1.0;
    for (const auto& payload : tick) {
      StatementReset reset(insert);
      insert.bind(1, payload);
      insert.bind(2, now);
      insert.step();
    }
    tx.commit();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(TICK_SAMPLES));
}
BENCHMARK(BM_BareInsertTransaction)->UseRealTime();

// One iteration drains a whole 10,000-row backlog, page by page; refilling
// the backlog is not timed. items_per_second is the drain rate in rows.
void BM_DrainBacklog(benchmark::State& state) {
  TempDir dir;
  MetricBuffer buffer(dir.path() / "buffer.sqlite", BACKLOG);
  const auto backlog = backlog_payloads(BACKLOG);
  for (auto _ : state) {
    state.PauseTiming();
    buffer.enqueue_many(backlog);
    state.ResumeTiming();
    std::int64_t drained = 0;
    for (auto page = buffer.peek_batch(PAGE); !page.empty(); page = buffer.peek_batch(PAGE)) {
      std::vector<std::int64_t> ids;
      ids.reserve(page.size());
      for (const auto& row : page) ids.push_back(row.first);
      buffer.delete_ids(ids);
      drained += static_cast<std::int64_t>(page.size());
    }
    if (drained != BACKLOG) state.SkipWithError("the drain did not see the whole backlog");
  }
  state.SetItemsProcessed(state.iterations() * BACKLOG);
}
BENCHMARK(BM_DrainBacklog)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration: the first reader takes a 10,000-row backlog (not timed),
// then the second reader drains it from the held rows, page by page.
void BM_DrainBacklogSecondReader(benchmark::State& state) {
  TempDir dir;
  MetricBuffer::Options options;
  options.readers = {"remote_write"};
  MetricBuffer buffer(dir.path() / "buffer.sqlite", BACKLOG, options);
  const auto backlog = backlog_payloads(BACKLOG);
  for (auto _ : state) {
    state.PauseTiming();
    buffer.enqueue_many(backlog);
    for (auto page = buffer.peek_batch(PAGE); !page.empty(); page = buffer.peek_batch(PAGE)) {
      std::vector<std::int64_t> ids;
      for (const auto& row : page) ids.push_back(row.first);
      buffer.delete_ids(ids);
    }
    state.ResumeTiming();
    std::int64_t drained = 0;
    for (auto page = buffer.read("remote_write", PAGE); !page.empty(); page = buffer.read("remote_write", PAGE)) {
      buffer.acknowledge("remote_write", page.back().id);
      drained += static_cast<std::int64_t>(page.size());
    }
    if (drained != BACKLOG) state.SkipWithError("the second reader did not see the whole backlog");
  }
  state.SetItemsProcessed(state.iterations() * BACKLOG);
}
BENCHMARK(BM_DrainBacklogSecondReader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
