#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/buffer.h"
#include "core/failure.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "test_support.h"

namespace dorvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr int SQLITE_ERROR_CODE = 1;   // SQLITE_ERROR
constexpr int SQLITE_NOTADB_CODE = 26;  // SQLITE_NOTADB

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path.string());
  return st.st_mode & 07777;
}

std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> payloads_of(const std::vector<SampleQueue::Row>& rows) {
  std::vector<std::string> payloads;
  for (const auto& row : rows) payloads.push_back(row.second);
  return payloads;
}

std::vector<std::int64_t> ids_of(const std::vector<SampleQueue::Row>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.first);
  return ids;
}

std::vector<std::string> payloads_of(const std::vector<SampleQueue::StoredRow>& rows) {
  std::vector<std::string> payloads;
  for (const auto& row : rows) payloads.push_back(row.payload);
  return payloads;
}

std::vector<std::int64_t> ids_of(const std::vector<SampleQueue::StoredRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

bool strictly_increasing(const std::vector<std::int64_t>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
}

// A wall clock that reads the next value of a script, then keeps the last one,
// and counts how often it was read.
struct ScriptedClock {
  std::vector<double> readings;
  std::size_t calls = 0;
  Clock fn() {
    return [this] { return readings[std::min(calls++, readings.size() - 1)]; };
  }
};

// A wall clock one second later on every reading.
Clock ticking_clock() {
  return [t = 1000.0]() mutable { return t += 1.0; };
}

class SampleQueueTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_ / "state" / "buffer.sqlite"; }

  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

// --- eviction ---

struct EvictionStep {
  std::vector<std::string> batch;
  std::vector<std::string> expected_after;
};
struct EvictionCase {
  const char* name;
  std::int64_t max_items;
  std::vector<EvictionStep> steps;
};

TEST_F(SampleQueueTest, EvictsOldestRowsBeyondMaxItems) {
  const EvictionCase cases[] = {
      {"max 3, five calls of one",
       3,
       {{{"p1"}, {"p1"}},
        {{"p2"}, {"p1", "p2"}},
        {{"p3"}, {"p1", "p2", "p3"}},
        {{"p4"}, {"p2", "p3", "p4"}},
        {{"p5"}, {"p3", "p4", "p5"}}}},
      {"max 3, one call of five", 3, {{{"p1", "p2", "p3", "p4", "p5"}, {"p3", "p4", "p5"}}}},
      {"max 1 keeps the newest row",
       1,
       {{{"a"}, {"a"}}, {{"b"}, {"b"}}, {{"c", "d"}, {"d"}}, {{"e"}, {"e"}}}},
      {"batch larger than max_items",
       3,
       {{{"old1", "old2"}, {"old1", "old2"}}, {{"n1", "n2", "n3", "n4", "n5"}, {"n3", "n4", "n5"}}}},
      {"exactly max_items evicts nothing", 3, {{{"a", "b", "c"}, {"a", "b", "c"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string("evict-") + std::to_string(&c - cases) + ".sqlite");
    SampleQueue buffer(path, c.max_items, ticking_clock());
    for (const auto& step : c.steps) {
      buffer.enqueue_many(step.batch);
      const auto rows = buffer.peek_batch(100);
      EXPECT_THAT(payloads_of(rows), ElementsAreArray(step.expected_after));
      EXPECT_TRUE(strictly_increasing(ids_of(rows)));
      EXPECT_EQ(buffer.count(), static_cast<std::int64_t>(step.expected_after.size()));
    }
  }
}

TEST_F(SampleQueueTest, EnqueueOneStampsEachRowAndEvicts) {
  ScriptedClock clock{{10.0, 20.0, 30.0}};
  SampleQueue buffer(db_path(), 2, clock.fn());
  buffer.enqueue("a");
  buffer.enqueue("b");
  buffer.enqueue("c");
  EXPECT_EQ(clock.calls, 3u);
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("b", "c"));
}

// --- ordering ---

TEST_F(SampleQueueTest, EqualStampsComeOutInIdOrder) {
  ScriptedClock clock{{500.0}};
  SampleQueue buffer(db_path(), 100, clock.fn());
  buffer.enqueue_many(std::vector<std::string>{"a", "b"});
  buffer.enqueue_many(std::vector<std::string>{"c"});
  buffer.enqueue_many(std::vector<std::string>{"d", "e"});
  EXPECT_EQ(clock.calls, 3u) << "one wall-clock reading per call";
  const auto rows = buffer.peek_batch(10);
  EXPECT_THAT(payloads_of(rows), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_TRUE(strictly_increasing(ids_of(rows)));
}

TEST_F(SampleQueueTest, ClockSetBackOrdersByStampThenId) {
  ScriptedClock clock{{100.0, 50.0, 75.0}};
  SampleQueue buffer(db_path(), 3, clock.fn());
  buffer.enqueue_many(std::vector<std::string>{"late1", "late2"});  // stamp 100
  buffer.enqueue_many(std::vector<std::string>{"early"});           // stamp 50, higher id
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("early", "late1", "late2"));

  // The row with the smallest stamp is the oldest, so it is evicted first.
  buffer.enqueue_many(std::vector<std::string>{"middle"});  // stamp 75
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("middle", "late1", "late2"));
}

// --- reading ---

TEST_F(SampleQueueTest, PeekIsRepeatableAndBounded) {
  SampleQueue buffer(db_path(), 100, ticking_clock());
  EXPECT_TRUE(buffer.peek_batch(100).empty());
  const std::vector<std::string> payloads = {R"({"a": 1})", "caf\xc3\xa9 \"quoted\" 'single'", "", "x"};
  buffer.enqueue_many(payloads);

  const auto first = buffer.peek_batch(10);
  EXPECT_EQ(buffer.peek_batch(10), first);
  EXPECT_THAT(payloads_of(first), ElementsAreArray(payloads));
  EXPECT_EQ(buffer.count(), 4);

  EXPECT_THAT(payloads_of(buffer.peek_batch(2)), ElementsAre(payloads[0], payloads[1]));
  EXPECT_TRUE(buffer.peek_batch(0).empty());
  EXPECT_TRUE(buffer.peek_batch(-1).empty()) << "a negative n must not mean 'no limit'";
}

// --- deleting ---

TEST_F(SampleQueueTest, DeleteRemovesListedIdsAndIgnoresAbsentOnes) {
  SampleQueue buffer(db_path(), 100, ticking_clock());
  buffer.enqueue_many(std::vector<std::string>{"a", "b", "c", "d"});
  const auto ids = ids_of(buffer.peek_batch(10));

  buffer.delete_ids(std::vector<std::int64_t>{});
  EXPECT_EQ(buffer.count(), 4);

  buffer.delete_ids(std::vector<std::int64_t>{ids[1], ids[3] + 1000, -5, ids[1]});
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("a", "c", "d"));

  buffer.delete_ids(std::vector<std::int64_t>{ids[1]});  // already gone
  EXPECT_EQ(buffer.count(), 3);
}

TEST_F(SampleQueueTest, DeletesMoreIdsThanOneStatementMayBind) {
  SampleQueue buffer(db_path(), 1'000'000, ticking_clock());
  // Beyond what one statement may bind: 32766 in SQLite's default build, more
  // in some distributions' builds.
  const auto limit = static_cast<std::size_t>(Database(db_path().string()).max_parameters());
  const std::size_t kRows = std::max<std::size_t>(40000, limit + 1000);
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < kRows; ++i) payloads.push_back("p" + std::to_string(i));
  payloads.push_back("kept");
  buffer.enqueue_many(payloads);

  auto ids = ids_of(buffer.peek_batch(static_cast<std::int64_t>(kRows)));
  ASSERT_EQ(ids.size(), kRows);
  ids.push_back(ids.back() + 100000);  // absent, ignored

  // A row of the last statement refuses deletion: the statements before it
  // are rolled back with it.
  const std::string last = "p" + std::to_string(kRows - 1);
  Database(db_path().string())
      .exec("CREATE TRIGGER refuse BEFORE DELETE ON samples WHEN OLD.payload = '" + last +
            "' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  EXPECT_THROW(buffer.delete_ids(ids), SqliteError);
  EXPECT_EQ(buffer.count(), static_cast<std::int64_t>(kRows + 1));

  Database(db_path().string()).exec("DROP TRIGGER refuse");
  buffer.delete_ids(ids);

  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("kept"));
}

// --- empty calls while another process writes ---

TEST_F(SampleQueueTest, EmptyCallsTouchNeitherFileNorClock) {
  ScriptedClock clock{{1.0}};
  SampleQueue buffer(db_path(), 10, clock.fn());
  buffer.enqueue_many(std::vector<std::string>{"a"});
  const auto main_before = file_bytes(db_path());
  const auto wal_before = file_bytes(db_path().string() + "-wal");

  // Another connection holds the write lock: any statement that writes, or
  // any transaction, would wait for it and then fail with SQLITE_BUSY.
  Database other(db_path().string());
  other.exec("BEGIN IMMEDIATE");
  buffer.enqueue_many(std::vector<std::string>{});
  buffer.delete_ids(std::vector<std::int64_t>{});
  EXPECT_EQ(buffer.count(), 1) << "reading still works beside a writer";
  other.exec("ROLLBACK");

  EXPECT_EQ(clock.calls, 1u);
  EXPECT_EQ(file_bytes(db_path()), main_before);
  EXPECT_EQ(file_bytes(db_path().string() + "-wal"), wal_before);
}

TEST_F(SampleQueueTest, WaitsForAnotherWriterToFinish) {
  SampleQueue buffer(db_path(), 10, ticking_clock());
  std::promise<void> locked;
  std::thread writer([&] {
    Database other(db_path().string());
    other.exec("BEGIN IMMEDIATE");
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  locked.get_future().wait();
  EXPECT_NO_THROW(buffer.enqueue_many(std::vector<std::string>{"after the lock"}));
  writer.join();
  EXPECT_EQ(buffer.count(), 1);
}

// --- failed writes ---

struct FailedWriteCase {
  const char* name;
  std::int64_t max_items;
  const char* trigger;
  std::vector<std::string> before;
  std::vector<std::string> failing;
  std::vector<std::string> after_next;
};

TEST_F(SampleQueueTest, FailedWriteLeavesNoHalfBatch) {
  const FailedWriteCase cases[] = {
      {"insert fails part-way",
       10,
       "CREATE TRIGGER refuse BEFORE INSERT ON samples WHEN NEW.payload = 'poison' "
       "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END",
       {"a"},
       {"b", "poison", "c"},
       {"a", "next"}},
      {"eviction fails after the inserts",
       1,
       "CREATE TRIGGER refuse BEFORE DELETE ON samples WHEN OLD.payload = 'pinned' "
       "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END",
       {"pinned"},
       {"b"},
       {"next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string("failed-") + std::to_string(&c - cases) + ".sqlite");
    SampleQueue buffer(path, c.max_items, ticking_clock());
    buffer.enqueue_many(c.before);
    Database(path.string()).exec(c.trigger);

    try {
      buffer.enqueue_many(c.failing);
      ADD_FAILURE() << "the write should have failed";
    } catch (const SqliteError& e) {
      EXPECT_THAT(e.what(), HasSubstr("refused by trigger"));
    }
    EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAreArray(c.before));

    // The connection is usable again, and nothing of the failed batch leaks
    // into the next commit.
    Database(path.string()).exec("DROP TRIGGER refuse");
    buffer.enqueue_many(std::vector<std::string>{"next"});
    buffer.close();
    SampleQueue reopened(path, 10);
    EXPECT_THAT(payloads_of(reopened.peek_batch(10)), ElementsAreArray(c.after_next));
  }
}

// --- persistence ---

TEST_F(SampleQueueTest, IdsAreNeverReusedAcrossReopen) {
  std::int64_t highest = 0;
  {
    SampleQueue buffer(db_path(), 2, ticking_clock());
    buffer.enqueue_many(std::vector<std::string>{"a", "b", "c"});  // "a" evicted
    const auto ids = ids_of(buffer.peek_batch(10));
    highest = ids.back();
    buffer.delete_ids(ids);
    ASSERT_EQ(buffer.count(), 0);
  }
  SampleQueue reopened(db_path(), 2, ticking_clock());
  reopened.enqueue_many(std::vector<std::string>{"d"});
  const auto rows = reopened.peek_batch(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].first, highest);
}

TEST_F(SampleQueueTest, ReopenKeepsRowsAndWalMode) {
  {
    SampleQueue buffer(db_path(), 10, ticking_clock());
    buffer.enqueue_many(std::vector<std::string>{"a", "b", "c"});
  }
  {
    Database raw(db_path().string());
    Statement mode = raw.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
  }
  // A smaller limit than the rows on file: opening evicts nothing, the next
  // insert does.
  SampleQueue reopened(db_path(), 2, ticking_clock());
  EXPECT_THAT(payloads_of(reopened.peek_batch(10)), ElementsAre("a", "b", "c"));
  reopened.enqueue_many(std::vector<std::string>{"d"});
  EXPECT_THAT(payloads_of(reopened.peek_batch(10)), ElementsAre("c", "d"));
}

// --- durability ---

// Normal: a commit does not wait for the disk; the log is synced by the first
// write or idle call a second or more after the first sample committed since
// the last sync point. Deletions alone call for none (lost to a power cut,
// they only send samples again). Full: SQLite waits for the disk at every
// commit and the buffer adds no sync points.
TEST_F(SampleQueueTest, SyncPointsFollowTheSyncSetting) {
  enum class Action { Write, Delete, Idle };
  struct Step {
    double at;
    Action action;
    std::int64_t sync_points_under_normal;
  };
  const Step steps[] = {
      {100.2, Action::Write, 0},  {100.9, Action::Write, 0},  {100.95, Action::Idle, 0},
      {101.2, Action::Write, 1},  // a second after the first unsynced sample
      {101.5, Action::Delete, 1}, {101.9, Action::Idle, 1},
      {103.0, Action::Idle, 1},   // the delete alone waits for the next point
      {105.0, Action::Write, 1},  // long after the last point: still a second's grace
      {105.5, Action::Idle, 1},   {106.0, Action::Idle, 2},
      {106.1, Action::Delete, 2}, {108.0, Action::Idle, 2},
  };
  const std::pair<QueueSync, std::string> settings[] = {{QueueSync::Normal, "normal"}, {QueueSync::Full, "full"}};
  for (const auto& [sync, name] : settings) {
    double now = 100.0;
    SampleQueue::Options options;
    options.sync = sync;
    options.sync_clock = [&] { return now; };
    SampleQueue buffer(dir_ / name / "buffer.sqlite", 100, options);
    EXPECT_EQ(buffer.commits_wait_for_disk(), sync == QueueSync::Full) << name;
    for (const auto& step : steps) {
      now = step.at;
      switch (step.action) {
        case Action::Write: buffer.enqueue_many(std::vector<std::string>{"x", "y"}); break;
        case Action::Delete: buffer.delete_ids(std::vector<std::int64_t>{buffer.peek_batch(1).at(0).first}); break;
        case Action::Idle: buffer.sync_if_due(); break;
      }
      EXPECT_EQ(buffer.sync_points(), sync == QueueSync::Full ? 0 : step.sync_points_under_normal)
          << name << " at " << step.at;
    }
    EXPECT_EQ(buffer.count(), 6) << name;
  }
}

// Once drained, a log that outgrew the size SQLite keeps it to is cut to
// nothing; a smaller one stays, so an agent that keeps up does not checkpoint
// (two disk flushes) at every send.
TEST_F(SampleQueueTest, ADrainedLogIsCutOnlyOnceLarge) {
  const fs::path wal = db_path().string() + "-wal";
  SampleQueue buffer(db_path(), 100000, ticking_clock());
  const struct {
    std::size_t rows;
    bool cut;
  } cases[] = {{1, false}, {1000, false}, {4000, true}};  // logs of a few pages, ~0.5 MB, ~2 MB
  for (const auto& c : cases) {
    buffer.enqueue_many(std::vector<std::string>(c.rows, std::string(400, 'x')));
    const auto grown = fs::file_size(wal);
    ASSERT_EQ(grown > static_cast<std::uintmax_t>(WAL_SIZE_LIMIT_BYTES), c.cut) << c.rows << " rows: " << grown;
    buffer.delete_ids(ids_of(buffer.peek_batch(static_cast<std::int64_t>(c.rows))));
    if (c.cut) {
      EXPECT_EQ(fs::file_size(wal), 0u) << c.rows << " rows";
    } else {
      EXPECT_GE(fs::file_size(wal), grown) << c.rows << " rows";
    }
  }
  EXPECT_EQ(buffer.count(), 0);
}

TEST_F(SampleQueueTest, SchemaHasTheSpecifiedTableAndIndex) {
  SampleQueue buffer(db_path(), 10);
  Database raw(db_path().string());
  Statement schema = raw.prepare("SELECT type, name FROM sqlite_master WHERE tbl_name = 'samples' ORDER BY type");
  std::vector<std::string> objects;
  while (schema.step()) objects.push_back(schema.column_text(0) + " " + schema.column_text(1));
  EXPECT_THAT(objects, ElementsAre("index idx_samples_queued_at", "table samples"));
  Statement autoincrement = raw.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'");
  ASSERT_TRUE(autoincrement.step());
  EXPECT_EQ(autoincrement.column_int64(0), 1);
}

// --- more than one reader ---

constexpr const char* PRIMARY = "";  // the backend session's drain: peek_batch, delete_ids
constexpr const char* RW = "remote_write";
constexpr const char* ARCHIVE = "archive";

// One step of a scenario with several readers of one queue.
struct ReaderStep {
  enum Kind { Queue, Takes, Reads, Reopen, Stored } kind;
  std::string reader;                 // Takes, Reads
  std::vector<std::string> payloads;  // Queue: queued; Takes, Reads: what the reader gets
  std::int64_t number = 0;            // Queue: rows evicted; Takes, Reads: page size; Stored: rows in the file
  std::vector<std::string> readers;   // Reopen: the extra readers named now
};

ReaderStep queued(std::vector<std::string> payloads, std::int64_t evicted = 0) {
  return {ReaderStep::Queue, "", std::move(payloads), evicted, {}};
}
// Reads a page and is done with it (the primary deletes it, an extra reader
// acknowledges its last id).
ReaderStep takes(std::string reader, std::int64_t n, std::vector<std::string> expected) {
  return {ReaderStep::Takes, std::move(reader), std::move(expected), n, {}};
}
ReaderStep reads(std::string reader, std::int64_t n, std::vector<std::string> expected) {
  return {ReaderStep::Reads, std::move(reader), std::move(expected), n, {}};
}
ReaderStep reopened(std::vector<std::string> readers) { return {ReaderStep::Reopen, "", {}, 0, std::move(readers)}; }
ReaderStep stored(std::int64_t rows) { return {ReaderStep::Stored, "", {}, rows, {}}; }

// The tables of a database file, by name.
std::vector<std::string> tables_of(const fs::path& path) {
  Database raw(path.string());
  Statement query = raw.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> names;
  while (query.step()) names.push_back(query.column_text(0));
  return names;
}

// Rows in the file, read through a connection of its own: `samples` and, when
// there, `held`.
std::int64_t rows_in_file(const fs::path& path) {
  const auto tables = tables_of(path);
  Database raw(path.string());
  std::int64_t rows = 0;
  for (const char* table : {"samples", "held"}) {
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) continue;
    Statement count = raw.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    count.step();
    rows += count.column_int64(0);
  }
  return rows;
}

struct ReaderCase {
  const char* name;
  std::vector<std::string> readers;
  std::int64_t max_items;
  std::vector<double> wall_clock;
  std::vector<ReaderStep> steps;
};

TEST_F(SampleQueueTest, EachReaderGetsEveryRowOnceAndARowLeavesWhenAllAreDone) {
  const std::vector<double> ticking = {1000, 1001, 1002, 1003, 1004, 1005};
  const ReaderCase cases[] = {
      {"a row stays until both readers are done",
       {RW},
       10,
       ticking,
       {queued({"a", "b"}), takes(PRIMARY, 2, {"a", "b"}), stored(2), takes(RW, 1, {"a"}), stored(1),
        takes(RW, 5, {"b"}), stored(0)}},
      {"either reader may be done first",
       {RW},
       10,
       ticking,
       {queued({"a", "b", "c"}), takes(RW, 2, {"a", "b"}), stored(3), takes(PRIMARY, 5, {"a", "b", "c"}), stored(1),
        takes(RW, 5, {"c"}), stored(0)}},
      {"eviction bounds every row stored; the slow reader loses the oldest",
       {RW},
       3,
       ticking,
       {queued({"a", "b", "c"}), takes(PRIMARY, 3, {"a", "b", "c"}), stored(3), queued({"d", "e"}, 2), stored(3),
        takes(RW, 5, {"c", "d", "e"}), stored(2), takes(PRIMARY, 5, {"d", "e"}), stored(0)}},
      {"a primary that is down holds the other reader back from nothing",
       {RW},
       10,
       ticking,
       {queued({"a", "b"}), takes(RW, 5, {"a", "b"}), queued({"c"}), takes(RW, 5, {"c"}), stored(3),
        takes(PRIMARY, 5, {"a", "b", "c"}), stored(0)}},
      {"progress survives reopening",
       {RW},
       10,
       ticking,
       {queued({"a", "b", "c"}), takes(RW, 2, {"a", "b"}), takes(PRIMARY, 1, {"a"}), reopened({RW}),
        reads(RW, 5, {"c"}), takes(PRIMARY, 5, {"b", "c"}), stored(1), reopened({RW}), takes(RW, 5, {"c"}),
        stored(0)}},
      {"a reader no longer named stops pinning rows",
       {RW, ARCHIVE},
       10,
       ticking,
       {queued({"a", "b"}), takes(PRIMARY, 2, {"a", "b"}), takes(RW, 1, {"a"}), stored(2), reopened({RW}), stored(1),
        reads(RW, 5, {"b"}), reopened({}), stored(0), queued({"c"}), takes(PRIMARY, 5, {"c"}), stored(0)}},
      {"a newly named reader starts at the oldest row stored",
       {},
       10,
       ticking,
       {queued({"a", "b"}), takes(PRIMARY, 1, {"a"}), reopened({RW}), queued({"c"}), takes(RW, 5, {"b", "c"}),
        takes(PRIMARY, 5, {"b", "c"}), stored(0)}},
      {"a wall clock set back skips nothing",
       {RW},
       10,
       {100, 50},
       {queued({"a", "b"}), takes(RW, 1, {"a"}), queued({"c"}), takes(RW, 5, {"b", "c"}),
        takes(PRIMARY, 5, {"c", "a", "b"}), stored(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string("readers-") + std::to_string(&c - cases) + ".sqlite");
    ScriptedClock clock{c.wall_clock};
    const auto open = [&](std::vector<std::string> readers) {
      SampleQueue::Options options;
      options.wall_clock = clock.fn();
      options.readers = std::move(readers);
      return std::make_unique<SampleQueue>(path, c.max_items, std::move(options));
    };
    auto queue = open(c.readers);
    for (const ReaderStep& step : c.steps) {
      const std::string at = "step " + std::to_string(&step - c.steps.data());
      switch (step.kind) {
        case ReaderStep::Queue:
          EXPECT_EQ(queue->enqueue_many(step.payloads), step.number) << at << ": rows evicted";
          break;
        case ReaderStep::Takes:
        case ReaderStep::Reads: {
          const bool primary = step.reader == PRIMARY;
          std::vector<SampleQueue::Row> rows = primary ? queue->peek_batch(step.number) : std::vector<SampleQueue::Row>{};
          if (!primary) {
            for (auto& row : queue->read(step.reader, step.number)) rows.emplace_back(row.id, std::move(row.payload));
          }
          EXPECT_THAT(payloads_of(rows), ElementsAreArray(step.payloads)) << at << ": " << step.reader;
          if (step.kind == ReaderStep::Reads || rows.empty()) break;
          if (primary) {
            queue->delete_ids(ids_of(rows));
          } else {
            queue->acknowledge(step.reader, rows.back().first);
          }
          break;
        }
        case ReaderStep::Reopen:
          queue.reset();
          queue = open(step.readers);
          break;
        case ReaderStep::Stored:
          EXPECT_EQ(queue->stored(), step.number) << at;
          EXPECT_EQ(rows_in_file(path), step.number) << at;
          break;
      }
    }
  }
}

// A file with the primary reader alone holds what it always held; naming an
// extra reader adds the side tables, and opening without one again takes
// them away with what they kept.
TEST_F(SampleQueueTest, OnlyExtraReadersAddTablesToTheFile) {
  const std::vector<std::string> single = {"samples", "sqlite_sequence"};
  {
    SampleQueue queue(db_path(), 10, ticking_clock());
    queue.enqueue_many(std::vector<std::string>{"a", "b"});
    queue.delete_ids(ids_of(queue.peek_batch(1)));
  }
  EXPECT_EQ(tables_of(db_path()), single);
  {
    SampleQueue::Options options;
    options.wall_clock = ticking_clock();
    options.readers = {RW};
    SampleQueue queue(db_path(), 10, options);
    EXPECT_EQ(tables_of(db_path()), (std::vector<std::string>{"held", "readers", "samples", "sqlite_sequence"}));
    queue.delete_ids(ids_of(queue.peek_batch(1)));  // "b" is held for the new reader
    EXPECT_EQ(queue.stored(), 1);
  }
  SampleQueue queue(db_path(), 10, ticking_clock());
  EXPECT_EQ(tables_of(db_path()), single);
  EXPECT_EQ(queue.stored(), 0);
}

TEST_F(SampleQueueTest, ReadersAreNamedOnceAndOnlyNamedOnesRead) {
  for (const std::vector<std::string>& readers : {std::vector<std::string>{""},
                                                  std::vector<std::string>{RW, ARCHIVE, RW}}) {
    SampleQueue::Options options;
    options.readers = readers;
    EXPECT_THROW(SampleQueue(db_path(), 10, options), std::invalid_argument);
  }
  SampleQueue::Options options;
  options.readers = {RW};
  SampleQueue queue(db_path(), 10, options);
  EXPECT_THROW(queue.read(ARCHIVE, 10), std::invalid_argument);
  EXPECT_THROW(queue.acknowledge(ARCHIVE, 1), std::invalid_argument);
}

// An acknowledgement past the last row handed out covers no row queued
// later; one below the reader's progress takes nothing back.
TEST_F(SampleQueueTest, AcknowledgementsNeitherRunAheadNorBack) {
  SampleQueue::Options options;
  options.wall_clock = ticking_clock();
  options.readers = {RW};
  SampleQueue queue(db_path(), 10, options);
  queue.enqueue_many(std::vector<std::string>{"a", "b"});
  const auto ids = ids_of(queue.read(RW, 10));
  queue.acknowledge(RW, ids[1] + 1000);
  EXPECT_EQ(queue.progress(RW), ids[1]);
  queue.acknowledge(RW, ids[0]);
  EXPECT_EQ(queue.progress(RW), ids[1]);
  queue.enqueue_many(std::vector<std::string>{"c"});
  EXPECT_THAT(payloads_of(queue.read(RW, 10)), ElementsAre("c"));
}

// --- directory and file faults ---

// The agent creates the missing parents of buffer.path owner-only, whatever
// the umask; run as root with buffer.path under a shared directory, it changes
// the mode of nothing that exists.
TEST_F(SampleQueueTest, ExistingDirectoriesKeepTheirModeAndEachNewOneIs0700) {
  const fs::path shared = dir_ / "shared";  // like /tmp
  const fs::path kept = shared / "kept";
  fs::create_directories(kept);
  fs::permissions(shared, fs::perms(01777), fs::perm_options::replace);
  fs::permissions(kept, fs::perms(0755), fs::perm_options::replace);
  struct Case {
    fs::path db_path;
    std::vector<fs::path> created;
    mode_t umask;  // 0: nothing of 0700 comes from the umask
  };
  const Case cases[] = {
      {dir_ / "a" / "b" / "buffer.sqlite", {dir_ / "a", dir_ / "a" / "b"}, 022},  // the usual service umask
      {shared / "buffer.sqlite", {}, 0},
      {kept / "buffer.sqlite", {}, 0},
      {kept / "a" / "b" / "buffer.sqlite", {kept / "a", kept / "a" / "b"}, 0},
      {shared / "c" / "." / "d" / "" / "buffer.sqlite", {shared / "c", shared / "c" / "d"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db_path);
    const mode_t old_umask = ::umask(c.umask);
    {
      SampleQueue buffer(c.db_path, 10);
      buffer.enqueue("a");
      EXPECT_EQ(buffer.count(), 1);
    }
    ::umask(old_umask);
    EXPECT_TRUE(fs::exists(c.db_path));
    EXPECT_EQ(mode_of(shared), 01777u);
    EXPECT_EQ(mode_of(kept), 0755u);
    for (const fs::path& made : c.created) EXPECT_EQ(mode_of(made), 0700u) << made;
  }
}

TEST_F(SampleQueueTest, CreatingDirectoriesReportsWhatIsInTheWay) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::ofstream(dir_ / "file") << "x";
  // A link among existing directories is followed; what is created is 0700,
  // even under a umask that takes owner bits away.
  const mode_t old_umask = ::umask(0277);
  const auto created = create_private_directories(dir_ / "link" / "new" / "deeper");
  ::umask(old_umask);
  EXPECT_EQ(created, (std::vector<fs::path>{dir_ / "link" / "new", dir_ / "link" / "new" / "deeper"}));
  EXPECT_EQ(mode_of(dir_ / "real" / "new"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "real" / "new" / "deeper"), 0700u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(create_private_directories(dir_ / "link" / "new"), std::vector<fs::path>{}) << "nothing is missing now";
  EXPECT_EQ(create_private_directories("."), std::vector<fs::path>{});
  try {
    create_private_directories(dir_ / "file" / "below");
    ADD_FAILURE() << "created a directory below a file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
    EXPECT_EQ(e.path1(), dir_ / "file");
  }
  EXPECT_THROW(SampleQueue(dir_ / "file" / "buffer.sqlite", 10), fs::filesystem_error);
}

TEST_F(SampleQueueTest, RefusedChmodStillOpens) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may chmod any directory, so a refusal cannot be staged";
  // A directory that we may write in but do not own, such as a sticky /tmp.
  const fs::path shared = fs::temp_directory_path();
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  if (st.st_uid == ::geteuid()) GTEST_SKIP() << "the temporary directory is our own, chmod would not be refused";
  const unsigned mode_before = st.st_mode & 07777;
  const fs::path path = shared / ("dorvane-buffer-" + std::to_string(::getpid()) + ".sqlite");
  {
    SampleQueue buffer(path, 10);
    buffer.enqueue("a");
    EXPECT_EQ(buffer.count(), 1);
  }
  EXPECT_EQ(mode_of(shared), mode_before);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

TEST_F(SampleQueueTest, ParentThatCannotBeCreatedFails) {
  const fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "not a directory";
  EXPECT_THROW(SampleQueue(file / "sub" / "buffer.sqlite", 10), fs::filesystem_error);
  EXPECT_EQ(file_bytes(file), "not a directory");
}

TEST_F(SampleQueueTest, FileThatIsNotADatabaseFailsAndStaysUnchanged) {
  fs::create_directories(db_path().parent_path());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "this line is not an SQLite database header\n";
  std::ofstream(db_path(), std::ios::binary) << text;

  try {
    SampleQueue buffer(db_path(), 10);
    ADD_FAILURE() << "opening should have failed";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB_CODE);
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  EXPECT_EQ(file_bytes(db_path()), text);
}

// The queue, and the buffer that keeps it (which creates the directories
// itself before the queue does).
TEST_F(SampleQueueTest, NonPositiveMaxItemsIsRejectedBeforeAnythingIsCreated) {
  const std::function<void(std::int64_t)> opens[] = {
      [&](std::int64_t max_items) { SampleQueue queue(db_path(), max_items); },
      [&](std::int64_t max_items) { MetricBuffer buffer(db_path(), max_items); },
  };
  for (const auto& open : opens) {
    for (const std::int64_t max_items : {std::int64_t{0}, std::int64_t{-1}}) {
      SCOPED_TRACE(max_items);
      try {
        open(max_items);
        ADD_FAILURE() << "construction should have failed";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "max_items must be positive");
      }
      EXPECT_FALSE(fs::exists(db_path().parent_path()));
    }
  }
}

// --- lifecycle ---

TEST_F(SampleQueueTest, CloseIsIdempotentAndEndsTheConnection) {
  SampleQueue buffer(db_path(), 10, ticking_clock());
  buffer.enqueue("a");
  const fs::path wal = db_path().string() + "-wal";
  EXPECT_TRUE(fs::exists(wal)) << "an open WAL database keeps its -wal file";
  buffer.close();
  buffer.close();
  EXPECT_FALSE(fs::exists(wal)) << "the last connection to close removes the -wal file";
  EXPECT_THROW(buffer.count(), std::logic_error);
  EXPECT_THROW(buffer.enqueue("b"), std::logic_error);
}

TEST_F(SampleQueueTest, MovedBufferKeepsTheConnection) {
  const fs::path wal = db_path().string() + "-wal";
  {
    SampleQueue original(db_path(), 10, ticking_clock());
    original.enqueue("a");
    SampleQueue moved(std::move(original));
    moved.enqueue("b");
    EXPECT_THAT(payloads_of(moved.peek_batch(10)), ElementsAre("a", "b"));

    SampleQueue assigned(dir_ / "other.sqlite", 10);
    ASSERT_TRUE(fs::exists(dir_ / "other.sqlite-wal"));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.count(), 2);
    EXPECT_FALSE(fs::exists(dir_ / "other.sqlite-wal")) << "the replaced connection was closed";
    EXPECT_TRUE(fs::exists(wal));
  }
  EXPECT_FALSE(fs::exists(wal)) << "the destructor closed the connection";
}

// --- the SQLite wrapper itself ---

TEST_F(SampleQueueTest, SqliteWrapperReportsErrorsAndRollsBackUncommittedWork) {
  fs::create_directories(dir_);
  Database db((dir_ / "plain.sqlite").string());
  db.exec("CREATE TABLE t (x INTEGER)");
  try {
    db.prepare("SELEC x FROM t");
    ADD_FAILURE() << "preparing bad SQL should have failed";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR_CODE);
    EXPECT_THAT(e.what(), HasSubstr("syntax error"));
  }

  { Transaction tx(db); db.exec("INSERT INTO t VALUES (1)"); }  // not committed
  {
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  Statement sum = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(sum.step());
  EXPECT_EQ(sum.column_text(0), "2");
}


// --- the buffer that keeps the queue: healing, locking, episodes ---

std::vector<std::string> many_payloads(int count, std::size_t size) {
  std::vector<std::string> payloads;
  for (int i = 0; i < count; ++i) payloads.push_back("row " + std::to_string(i) + " " + std::string(size, 'x'));
  return payloads;
}

// Overwrites `length` bytes at `offset` with garbage, through a file of its own.
void scribble(const fs::path& path, std::uintmax_t offset, std::uintmax_t length) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  const std::string garbage(length, '\xa5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// The files beside `path` whose names start with "{name}.corrupt-".
std::vector<fs::path> moved_aside(const fs::path& path) {
  std::vector<fs::path> found;
  const std::string prefix = path.filename().string() + ".corrupt-";
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class MetricBufferTest : public SampleQueueTest {
 protected:
  MetricBufferTest() { configure_logging(DEBUG, &log_); }
  ~MetricBufferTest() override { configure_logging(); }

  MetricBuffer::Options service() {
    MetricBuffer::Options options;
    options.wall_clock = ticking_clock();
    return options;
  }

  std::vector<std::string> lines_with(const std::string& level) const {
    std::vector<std::string> found;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + level + " ") != std::string::npos) found.push_back(line.substr(line.find(level)));
    }
    return found;
  }

  std::ostringstream log_;
};

struct DamagedFileCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  const char* reason;  // a regular expression for the reason in the log line
};

TEST_F(MetricBufferTest, DamagedOrForeignFileIsMovedAsideAtOpen) {
  const auto with_rows = [](const fs::path& path) {
    SampleQueue buffer(path, 100000, ticking_clock());
    buffer.enqueue_many(many_payloads(400, 300));
  };
  const DamagedFileCase cases[] = {
      {"not a database",
       [](const fs::path& path) {
         std::ofstream(path, std::ios::binary) << std::string(8192, 'g');
       },
       "file is not a database"},
      {"truncated",
       [&](const fs::path& path) {
         with_rows(path);
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       ".*(malformed|quick_check).*"},
      {"a damaged page",
       [&](const fs::path& path) {
         with_rows(path);
         scribble(path, 4096, 4096);  // page 2, the root of the samples table
       },
       ".*(malformed|quick_check).*"},
      {"a samples table of another shape",
       [](const fs::path& path) {
         Database db(path.string());
         db.exec("CREATE TABLE samples (id INTEGER PRIMARY KEY, payload TEXT)");
         db.exec("INSERT INTO samples (payload) VALUES ('theirs')");
       },
       "table samples has columns \\(id INTEGER, payload TEXT\\), expected \\(id INTEGER, payload TEXT, queued_at "
       "REAL\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.str("");
    const fs::path path = dir_ / (std::string("damaged-") + std::to_string(&c - cases)) / "buffer.sqlite";
    fs::create_directories(path.parent_path());
    c.damage(path);
    const auto damaged_bytes = file_bytes(path);

    MetricBuffer buffer(path, 10, service());
    EXPECT_EQ(buffer.count(), 0);
    buffer.enqueue_many(std::vector<std::string>{"fresh"});
    EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("fresh"));

    const auto aside = moved_aside(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_THAT(aside[0].filename().string(), MatchesRegex("buffer\\.sqlite\\.corrupt-[0-9]{8}T[0-9]{6}Z"));
    EXPECT_EQ(file_bytes(aside[0]), damaged_bytes) << "the damaged file is kept as it was";
    const auto errors = lines_with("ERROR");
    ASSERT_EQ(errors.size(), 1u) << log_.str();
    EXPECT_THAT(errors[0], MatchesRegex("ERROR dorvane_agent\\.buffer: buffer " + path.string() + " is damaged \\(" +
                                        c.reason + "\\); moved it to " + aside[0].string() +
                                        " and started an empty buffer"));
  }
}

TEST_F(MetricBufferTest, CorruptionMetWhileRunningMovesTheFileAsideAndGoesOn) {
  {
    SampleQueue filled(db_path(), 100000, ticking_clock());
    filled.enqueue_many(many_payloads(20000, 400));  // far more pages than the page cache holds
  }
  MetricBuffer buffer(db_path(), 100000, service());
  EXPECT_EQ(buffer.count(), 20000);
  const auto size = fs::file_size(db_path());
  scribble(db_path(), 64 * 1024, size - 128 * 1024);

  // The first statement that meets the damage heals; the call still answers.
  // (A full read: pages that the page cache still holds would hide the damage.)
  EXPECT_TRUE(buffer.peek_batch(100000).empty());
  EXPECT_EQ(buffer.count(), 0);
  buffer.enqueue_many(std::vector<std::string>{"after"});
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("after"));
  EXPECT_EQ(moved_aside(db_path()).size(), 1u);
  const auto errors = lines_with("ERROR");
  ASSERT_EQ(errors.size(), 1u) << log_.str();
  EXPECT_THAT(errors[0], HasSubstr("buffer " + db_path().string() + " is damaged (database disk image is malformed)"));
}

TEST_F(MetricBufferTest, RefusesAPathItCannotWriteWithTheFix) {
  fs::create_directories(db_path());  // a directory where the file should be
  try {
    MetricBuffer buffer(db_path(), 10, service());
    ADD_FAILURE() << "opening should have failed";
  } catch (const BufferError& e) {
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    EXPECT_EQ(std::string(e.what()), "buffer " + db_path().string() + " is not writable by " + user +
                                         ": it is a directory; fix: set buffer.path to a file name, not a directory");
  }
}

TEST_F(MetricBufferTest, OneHolderAtATime) {
  MetricBuffer first(db_path(), 10, service());
  try {
    MetricBuffer second(db_path(), 10, service());
    ADD_FAILURE() << "a second holder should have been refused";
  } catch (const BufferError& e) {
    EXPECT_EQ(std::string(e.what()), "buffer " + db_path().string() + " is in use by another dorvane-agent (pid " +
                                         std::to_string(::getpid()) + ")");
  }
  first.close();
  EXPECT_NO_THROW(MetricBuffer(db_path(), 10, service())) << "closing lets go of the lock";
}

// The agent writes its pid into "{path}.lock": a link placed there is
// refused, never followed to the file it names (nor to one it would create).
TEST_F(MetricBufferTest, ALinkInPlaceOfTheLockFileIsRefused) {
  fs::create_directories(db_path().parent_path());
  const fs::path lock = db_path().string() + ".lock";
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious\n";
  for (const fs::path& target : {victim, dir_ / "created-through-the-link"}) {
    SCOPED_TRACE(target);
    fs::remove(lock);
    fs::create_symlink(target, lock);
    try {
      MetricBuffer buffer(db_path(), 10, service());
      ADD_FAILURE() << "the buffer opened with a link as its lock file";
    } catch (const BufferError& e) {
      EXPECT_EQ(std::string(e.what()), "buffer " + db_path().string() + " cannot be locked: " + lock.string() +
                                           " is a symbolic link; fix: remove it, the agent creates its lock file "
                                           "itself");
    }
  }
  EXPECT_EQ(file_bytes(victim), "precious\n");
  EXPECT_FALSE(fs::exists(dir_ / "created-through-the-link"));
  fs::remove(lock);
  MetricBuffer buffer(db_path(), 10, service());  // the fix named in the message works
  EXPECT_FALSE(fs::is_symlink(lock));
  EXPECT_EQ(file_bytes(lock), std::to_string(::getpid()) + "\n");
}

TEST_F(MetricBufferTest, EvictionIsReportedOncePerEpisode) {
  MetricBuffer buffer(db_path(), 3, service());
  const std::string warning = "WARNING dorvane_agent.buffer: buffer " + db_path().string() +
                              ": max_items=3 reached; the oldest samples are evicted (";
  for (const char* p : {"a", "b", "c", "d", "e"}) buffer.enqueue(p);
  EXPECT_THAT(lines_with("WARNING"), ElementsAre(warning + "1 evicted so far)"));

  buffer.delete_ids(ids_of(buffer.peek_batch(1)));
  EXPECT_THAT(lines_with("INFO"), ElementsAre("INFO dorvane_agent.buffer: buffer " + db_path().string() +
                                              ": below max_items=3 again; 2 sample(s) were evicted"));
  buffer.delete_ids(ids_of(buffer.peek_batch(1)));
  EXPECT_EQ(lines_with("INFO").size(), 1u) << "one line per episode";

  buffer.enqueue_many(std::vector<std::string>{"f", "g", "h"});
  EXPECT_THAT(lines_with("WARNING"), ElementsAre(warning + "1 evicted so far)", warning + "3 evicted so far)"));
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("f", "g", "h"));
}

TEST_F(MetricBufferTest, ADeletedFileIsReplacedAndItsRowsCarriedOver) {
  const std::vector<std::vector<std::string>> removed_files = {{""}, {"", "-wal", "-shm"}};
  for (const auto& suffixes : removed_files) {
    SCOPED_TRACE(suffixes.size());
    log_.str("");
    const fs::path path = dir_ / ("deleted-" + std::to_string(suffixes.size())) / "buffer.sqlite";
    MetricBuffer buffer(path, 10, service());
    buffer.enqueue_many(std::vector<std::string>{"a", "b"});
    buffer.enqueue_many(std::vector<std::string>{"c"});
    buffer.delete_ids(ids_of(buffer.peek_batch(1)));  // "a" was delivered
    for (const auto& suffix : suffixes) fs::remove(path.string() + suffix);

    buffer.enqueue_many(std::vector<std::string>{"d"});
    EXPECT_THAT(lines_with("WARNING"),
                ElementsAre("WARNING dorvane_agent.buffer: buffer " + path.string() +
                            " was deleted while in use; opened a new file at the path and moved 2 queued "
                            "sample(s) into it"));
    EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("b", "c", "d"));
    buffer.close();
    ASSERT_TRUE(fs::exists(path));
    SampleQueue reopened(path, 10);
    EXPECT_THAT(payloads_of(reopened.peek_batch(10)), ElementsAre("b", "c", "d")) << "the rows are in the new file";
  }
}

// The new file at the path takes the old one's ids along: the rows the
// primary reader still needs, those held for an extra reader and the
// reader's progress all name the same rows as before, and a row queued later
// gets a higher id than any the reader is done with.
TEST_F(MetricBufferTest, ADeletedFileKeepsEveryReadersRows) {
  MetricBuffer::Options options = service();
  options.readers = {RW};
  MetricBuffer buffer(db_path(), 10, options);
  buffer.enqueue_many(std::vector<std::string>{"a", "b", "c"});
  buffer.delete_ids(ids_of(buffer.peek_batch(2)));  // "a" and "b" are held for the other reader
  const auto first = buffer.read(RW, 1);
  buffer.acknowledge(RW, first.at(0).id);  // "a" leaves
  fs::remove(db_path());

  buffer.enqueue_many(std::vector<std::string>{"d"});
  const std::string warning = "WARNING dorvane_agent.buffer: buffer " + db_path().string() +
                              " was deleted while in use; opened a new file at the path and moved ";
  EXPECT_THAT(lines_with("WARNING"), ElementsAre(warning + "1 queued sample(s) into it"));
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("c", "d"));
  const auto rest = buffer.read(RW, 10);
  EXPECT_THAT(payloads_of(rest), ElementsAre("b", "c", "d"));
  EXPECT_TRUE(strictly_increasing(ids_of(rest)));
  EXPECT_GT(rest.front().id, first.at(0).id);

  // Both readers are done with every row; the file goes again.
  buffer.acknowledge(RW, rest.back().id);
  buffer.delete_ids(ids_of(buffer.peek_batch(10)));
  fs::remove(db_path());
  buffer.enqueue_many(std::vector<std::string>{"e"});
  EXPECT_THAT(lines_with("WARNING"), ElementsAre(warning + "1 queued sample(s) into it",
                                                 warning + "0 queued sample(s) into it"));
  EXPECT_THAT(payloads_of(buffer.read(RW, 10)), ElementsAre("e"));
  buffer.close();

  SampleQueue::Options reopened_options;
  reopened_options.readers = {RW};
  SampleQueue reopened(db_path(), 10, reopened_options);
  EXPECT_EQ(reopened.progress(RW), rest.back().id);
  EXPECT_THAT(payloads_of(reopened.read(RW, 10)), ElementsAre("e"));
  EXPECT_THAT(payloads_of(reopened.peek_batch(10)), ElementsAre("e"));
  EXPECT_EQ(reopened.stored(), 1);
}

// Failed statements: attempts back off 1, 2, 4, 8 s and never past the
// limit; one WARNING per episode, the error that ends the agent once, and
// an INFO line when the statement works again.
TEST_F(MetricBufferTest, FailedStatementsBackOffUpToTheLimitAndGiveUpOnce) {
  double now = 500.0;
  MetricBuffer::Options options = service();
  options.clock = [&] { return now; };
  options.failure_limit_sec = 20.0;
  MetricBuffer buffer(db_path(), 10, options);
  std::vector<std::string> gave_up;
  buffer.on_gave_up([&](const std::exception_ptr& error) { gave_up.push_back(failure_text(error)); });
  const auto failure = std::make_exception_ptr(std::runtime_error("refused"));
  const struct {
    double at;
    double delay;  // before the next attempt
  } attempts[] = {{500, 1}, {501, 2}, {503, 4}, {507, 8}, {515, 5}, {520, 0}, {521, 0}};
  for (const auto& attempt : attempts) {
    now = attempt.at;
    buffer.failed(BufferOperation::Delete, failure);
    EXPECT_EQ(buffer.retry_delay(BufferOperation::Delete), attempt.delay) << "at " << attempt.at;
    EXPECT_EQ(buffer.retry_delay(BufferOperation::Read), BUFFER_RETRY_SEC) << "other operations are not failing";
    EXPECT_TRUE(buffer.failing());
  }
  const std::string path = db_path().string();
  EXPECT_THAT(lines_with("WARNING"), ElementsAre("WARNING dorvane_agent.runtime: buffer " + path +
                                                 ": delete failed: refused; retrying with back-off"));
  EXPECT_THAT(lines_with("ERROR"), ElementsAre("ERROR dorvane_agent.runtime: buffer " + path +
                                               ": delete has failed for 20.0s without a success: refused"));
  EXPECT_THAT(gave_up, ElementsAre("buffer " + path + ": delete has failed for 20.0s without a success: refused"));

  buffer.recovered(BufferOperation::Delete);
  buffer.recovered(BufferOperation::Delete);
  EXPECT_THAT(lines_with("INFO"), ElementsAre("INFO dorvane_agent.runtime: buffer " + path +
                                              ": delete works again after 7 failed attempt(s)"));
  EXPECT_FALSE(buffer.failing());
}

// Inserts that fail are retried only once the back-off has passed: the
// samples in between are dropped, and counted in the line that ends the
// episode.
TEST_F(MetricBufferTest, FailedInsertsDropSamplesUntilTheBackOffHasPassed) {
  double now = 500.0;
  MetricBuffer::Options options = service();
  options.clock = [&] { return now; };
  MetricBuffer buffer(db_path(), 10, options);
  Database(db_path().string())
      .exec("CREATE TRIGGER refuse BEFORE INSERT ON samples BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string> two = {"x", "y"};
  const struct {
    double at;
    bool trigger;           // the insert is refused
    std::int64_t dropped;   // by this call
  } ticks[] = {{500.0, true, 2}, {500.5, true, 2}, {501.0, true, 2}, {502.5, true, 2}, {503.0, false, 0}};
  for (const auto& tick : ticks) {
    now = tick.at;
    if (!tick.trigger) Database(db_path().string()).exec("DROP TRIGGER refuse");
    EXPECT_EQ(buffer.enqueue_or_drop(two), tick.dropped) << "at " << tick.at;
  }
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("x", "y"));
  // Attempts at 500, 501 and 503 (the one at 500.5 and 502.5 waited out the back-off).
  EXPECT_THAT(lines_with("INFO"),
              ElementsAre("INFO dorvane_agent.runtime: buffer " + db_path().string() +
                          ": insert works again after 2 failed attempt(s); 8 sample(s) were dropped"));
  EXPECT_EQ(buffer.dropped_total().write_failed, 8);
  EXPECT_EQ(buffer.dropped_total().disk_full, 0);
}

// A tmpfs of `bytes` mounted on `dir` in a mount namespace of the calling
// thread's own, whose mounts are private: the machine's own mounts are never
// touched. When the object goes, the thread returns to its first namespace
// and the tmpfs goes with the one it was mounted in.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const fs::path& dir, std::uintmax_t bytes) {
    if (::geteuid() != 0) {
      refusal_ = "needs root to mount a tmpfs in a private mount namespace";
      return;
    }
    home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      refusal_ = "needs /proc/thread-self/ns/mnt to return to its mount namespace: " + std::string(std::strerror(errno));
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      refusal_ = "needs a private mount namespace; unshare(CLONE_NEWNS) was refused: " + std::string(std::strerror(errno));
      return;
    }
    entered_ = true;
    // Private before anything is mounted: nothing propagates to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refusal_ = "cannot make the mounts of a private namespace private: " + std::string(std::strerror(errno));
      return;
    }
    fs::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refusal_ = "cannot mount a tmpfs in a private mount namespace: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = dir;
  }
  ~PrivateTmpfs() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    if (entered_) ::setns(home_, CLONE_NEWNS);
    if (home_ >= 0) ::close(home_);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Why the machine cannot do it; empty once the tmpfs is mounted.
  const std::string& refusal() const { return refusal_; }

 private:
  std::string refusal_;
  int home_ = -1;
  bool entered_ = false;
  fs::path mounted_;
};

// Writes zeros into `path` until the file system is full; the errno of the
// write that stopped it.
int fill_with_zeros(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string zeros(64 * 1024, '\0');
  while (::write(fd, zeros.data(), zeros.size()) > 0) {
  }
  const int error = errno;
  ::close(fd);
  return error;
}

// The offset of the database page of `path` that holds `text`.
std::uintmax_t page_holding(const fs::path& path, const std::string& text) {
  const std::string bytes = file_bytes(path).value_or("");
  const auto at = bytes.find(text);
  if (bytes.size() < 100 || at == std::string::npos) throw std::runtime_error(text + " is not in " + path.string());
  // The page size: big-endian at offset 16 of the header.
  const auto page_size = static_cast<std::uintmax_t>(static_cast<unsigned char>(bytes[16]) << 8 |
                                                     static_cast<unsigned char>(bytes[17]));
  return at / page_size * page_size;
}

std::uintmax_t free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throw std::runtime_error("statvfs failed: " + path.string());
  return st.f_bavail * st.f_frsize;
}

// What the exporter shows of the queue: when its oldest row was queued, and
// the samples dropped by why, a full disk (a real one: a small tmpfs in a
// private mount namespace) apart from failed inserts.
TEST_F(MetricBufferTest, TheOldestRowAndTheDropsOfAFullDiskAreKept) {
  const fs::path disk = dir_ / "disk";
  PrivateTmpfs tmpfs(disk, 1024 * 1024);
  if (!tmpfs.refusal().empty()) GTEST_SKIP() << tmpfs.refusal();
  double wall = 1000.0;
  MetricBuffer::Options options = service();
  options.wall_clock = [&] { return wall; };
  MetricBuffer buffer(disk / "buffer.sqlite", 100, options);
  EXPECT_EQ(buffer.oldest_queued_at(), std::nullopt);
  buffer.enqueue("first");
  wall = 1005.0;
  buffer.enqueue("second");
  EXPECT_EQ(buffer.oldest_queued_at(), 1000.0);
  buffer.delete_ids(ids_of(buffer.peek_batch(1)));
  EXPECT_EQ(buffer.oldest_queued_at(), 1005.0);

  ASSERT_EQ(fill_with_zeros(disk / "filler"), ENOSPC);
  const std::vector<std::string> big(3, std::string(64 * 1024, 'x'));
  EXPECT_EQ(buffer.enqueue_or_drop(big), 3);
  EXPECT_EQ(buffer.dropped_total().disk_full, 3);
  EXPECT_EQ(buffer.dropped_total().write_failed, 0);
  EXPECT_EQ(buffer.oldest_queued_at(), 1005.0);
}

// A deletion a full disk refused names rows of the file it was refused in.
// When that file is moved aside for damage, the empty one started in its
// place hands out the same ids again: the deletion must not take the new
// rows that got them, neither from reads nor, once the disk has room, from
// the file. A real full disk: a small tmpfs in a private mount namespace.
TEST_F(MetricBufferTest, DeletionsAFullDiskRefusedDoNotFollowADamagedFileIntoTheNewOne) {
  const fs::path disk = dir_ / "disk";
  PrivateTmpfs tmpfs(disk, 1024 * 1024);
  if (!tmpfs.refusal().empty()) GTEST_SKIP() << tmpfs.refusal();
  const fs::path path = disk / "state" / "buffer.sqlite";
  const fs::path filler = disk / "filler";
  // With an extra reader the deletion writes: the delivered rows move into
  // `held` for it. So the refused deletion needs more room than a new file
  // does, and the room left below takes the new file but not the deletion.
  MetricBuffer::Options options = service();
  options.readers = {RW};
  MetricBuffer buffer(path, 100000, options);
  std::vector<std::string> old_rows;
  for (int i = 0; i < 160; ++i) old_rows.push_back(fmt::format("old-{:03}:{}", i, std::string(1500, 'o')));
  buffer.enqueue_many(old_rows);
  Database(path.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the rows into the file itself, the log empty

  // The drain delivered the oldest 120 rows; the full disk refuses their deletion.
  const auto delivered = buffer.peek_batch(120);
  ASSERT_EQ(delivered.size(), 120u);
  ASSERT_EQ(fill_with_zeros(filler), ENOSPC);
  ASSERT_EQ(free_bytes(disk), 0u);
  buffer.delete_ids(ids_of(delivered));
  EXPECT_EQ(buffer.count(), 40) << "the delivered rows are kept out of reads";
  EXPECT_THAT(payloads_of(buffer.peek_batch(1)), ElementsAre(old_rows[120]));
  {
    Database file(path.string());
    Statement rows = file.prepare("SELECT COUNT(*) FROM samples");
    ASSERT_TRUE(rows.step());
    ASSERT_EQ(rows.column_int64(0), 160) << "the deletion was refused, not taken";
  }

  // The page of the newest row is damaged: the next insert meets it. Some
  // room is freed, enough for a new file but not for the deletion.
  scribble(path, page_holding(path, "old-159:"), 4096);
  fs::resize_file(filler, fs::file_size(filler) - 128 * 1024);
  ASSERT_EQ(free_bytes(disk), 128u * 1024);
  std::vector<std::string> new_rows;
  for (int i = 0; i < 30; ++i) new_rows.push_back(fmt::format("new-{:02}", i));
  buffer.enqueue_many(new_rows);
  const auto aside = moved_aside(path);
  ASSERT_EQ(aside.size(), 1u) << log_.str();
  const auto errors = lines_with("ERROR");
  ASSERT_EQ(errors.size(), 1u) << log_.str();
  EXPECT_THAT(errors[0], HasSubstr("buffer " + path.string() + " is damaged (database disk image is malformed)"));

  // The disk has room again: every new row is still there, in order, for both readers.
  fs::remove(filler);
  const auto rows = buffer.peek_batch(100);
  EXPECT_THAT(payloads_of(rows), ElementsAreArray(new_rows));
  EXPECT_TRUE(strictly_increasing(ids_of(rows)));
  EXPECT_EQ(buffer.count(), 30);
  const auto read = buffer.read(RW, 100);
  ASSERT_THAT(payloads_of(read), ElementsAreArray(new_rows));
  buffer.delete_ids(ids_of(rows));
  buffer.acknowledge(RW, read.back().id);
  EXPECT_EQ(buffer.count(), 0);
  EXPECT_TRUE(buffer.read(RW, 100).empty());
}

}  // namespace
}  // namespace dorvane
