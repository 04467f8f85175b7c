#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

#include "agent/buffer.h"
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

std::vector<std::string> payloads_of(const std::vector<MetricBuffer::Row>& rows) {
  std::vector<std::string> payloads;
  for (const auto& row : rows) payloads.push_back(row.second);
  return payloads;
}

std::vector<std::int64_t> ids_of(const std::vector<MetricBuffer::Row>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.first);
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

class MetricBufferTest : public ::testing::Test {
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

TEST_F(MetricBufferTest, EvictsOldestRowsBeyondMaxItems) {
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
    MetricBuffer buffer(path, c.max_items, ticking_clock());
    for (const auto& step : c.steps) {
      buffer.enqueue_many(step.batch);
      const auto rows = buffer.peek_batch(100);
      EXPECT_THAT(payloads_of(rows), ElementsAreArray(step.expected_after));
      EXPECT_TRUE(strictly_increasing(ids_of(rows)));
      EXPECT_EQ(buffer.count(), static_cast<std::int64_t>(step.expected_after.size()));
    }
  }
}

TEST_F(MetricBufferTest, EnqueueOneStampsEachRowAndEvicts) {
  ScriptedClock clock{{10.0, 20.0, 30.0}};
  MetricBuffer buffer(db_path(), 2, clock.fn());
  buffer.enqueue("a");
  buffer.enqueue("b");
  buffer.enqueue("c");
  EXPECT_EQ(clock.calls, 3u);
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("b", "c"));
}

// --- ordering ---

TEST_F(MetricBufferTest, EqualStampsComeOutInIdOrder) {
  ScriptedClock clock{{500.0}};
  MetricBuffer buffer(db_path(), 100, clock.fn());
  buffer.enqueue_many(std::vector<std::string>{"a", "b"});
  buffer.enqueue_many(std::vector<std::string>{"c"});
  buffer.enqueue_many(std::vector<std::string>{"d", "e"});
  EXPECT_EQ(clock.calls, 3u) << "one wall-clock reading per call";
  const auto rows = buffer.peek_batch(10);
  EXPECT_THAT(payloads_of(rows), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_TRUE(strictly_increasing(ids_of(rows)));
}

TEST_F(MetricBufferTest, ClockSetBackOrdersByStampThenId) {
  ScriptedClock clock{{100.0, 50.0, 75.0}};
  MetricBuffer buffer(db_path(), 3, clock.fn());
  buffer.enqueue_many(std::vector<std::string>{"late1", "late2"});  // stamp 100
  buffer.enqueue_many(std::vector<std::string>{"early"});           // stamp 50, higher id
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("early", "late1", "late2"));

  // The row with the smallest stamp is the oldest, so it is evicted first.
  buffer.enqueue_many(std::vector<std::string>{"middle"});  // stamp 75
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("middle", "late1", "late2"));
}

// --- reading ---

TEST_F(MetricBufferTest, PeekIsRepeatableAndBounded) {
  MetricBuffer buffer(db_path(), 100, ticking_clock());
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

TEST_F(MetricBufferTest, DeleteRemovesListedIdsAndIgnoresAbsentOnes) {
  MetricBuffer buffer(db_path(), 100, ticking_clock());
  buffer.enqueue_many(std::vector<std::string>{"a", "b", "c", "d"});
  const auto ids = ids_of(buffer.peek_batch(10));

  buffer.delete_ids(std::vector<std::int64_t>{});
  EXPECT_EQ(buffer.count(), 4);

  buffer.delete_ids(std::vector<std::int64_t>{ids[1], ids[3] + 1000, -5, ids[1]});
  EXPECT_THAT(payloads_of(buffer.peek_batch(10)), ElementsAre("a", "c", "d"));

  buffer.delete_ids(std::vector<std::int64_t>{ids[1]});  // already gone
  EXPECT_EQ(buffer.count(), 3);
}

TEST_F(MetricBufferTest, DeletesMoreIdsThanOneStatementMayBind) {
  MetricBuffer buffer(db_path(), 1'000'000, ticking_clock());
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

TEST_F(MetricBufferTest, EmptyCallsTouchNeitherFileNorClock) {
  ScriptedClock clock{{1.0}};
  MetricBuffer buffer(db_path(), 10, clock.fn());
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

TEST_F(MetricBufferTest, WaitsForAnotherWriterToFinish) {
  MetricBuffer buffer(db_path(), 10, ticking_clock());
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

TEST_F(MetricBufferTest, FailedWriteLeavesNoHalfBatch) {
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
    MetricBuffer buffer(path, c.max_items, ticking_clock());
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
    MetricBuffer reopened(path, 10);
    EXPECT_THAT(payloads_of(reopened.peek_batch(10)), ElementsAreArray(c.after_next));
  }
}

// --- persistence ---

TEST_F(MetricBufferTest, IdsAreNeverReusedAcrossReopen) {
  std::int64_t highest = 0;
  {
    MetricBuffer buffer(db_path(), 2, ticking_clock());
    buffer.enqueue_many(std::vector<std::string>{"a", "b", "c"});  // "a" evicted
    const auto ids = ids_of(buffer.peek_batch(10));
    highest = ids.back();
    buffer.delete_ids(ids);
    ASSERT_EQ(buffer.count(), 0);
  }
  MetricBuffer reopened(db_path(), 2, ticking_clock());
  reopened.enqueue_many(std::vector<std::string>{"d"});
  const auto rows = reopened.peek_batch(10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].first, highest);
}

TEST_F(MetricBufferTest, ReopenKeepsRowsAndWalMode) {
  {
    MetricBuffer buffer(db_path(), 10, ticking_clock());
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
  MetricBuffer reopened(db_path(), 2, ticking_clock());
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
TEST_F(MetricBufferTest, SyncPointsFollowTheSyncSetting) {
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
  for (const BufferSync sync : {BufferSync::Normal, BufferSync::Full}) {
    const std::string name(buffer_sync_name(sync));
    double now = 100.0;
    MetricBuffer::Options options;
    options.sync = sync;
    options.sync_clock = [&] { return now; };
    MetricBuffer buffer(dir_ / name / "buffer.sqlite", 100, options);
    EXPECT_EQ(buffer.commits_wait_for_disk(), sync == BufferSync::Full) << name;
    for (const auto& step : steps) {
      now = step.at;
      switch (step.action) {
        case Action::Write: buffer.enqueue_many(std::vector<std::string>{"x", "y"}); break;
        case Action::Delete: buffer.delete_ids(std::vector<std::int64_t>{buffer.peek_batch(1).at(0).first}); break;
        case Action::Idle: buffer.sync_if_due(); break;
      }
      EXPECT_EQ(buffer.sync_points(), sync == BufferSync::Full ? 0 : step.sync_points_under_normal)
          << name << " at " << step.at;
    }
    EXPECT_EQ(buffer.count(), 6) << name;
  }
}

TEST_F(MetricBufferTest, SchemaHasTheSpecifiedTableAndIndex) {
  MetricBuffer buffer(db_path(), 10);
  Database raw(db_path().string());
  Statement schema = raw.prepare("SELECT type, name FROM sqlite_master WHERE tbl_name = 'samples' ORDER BY type");
  std::vector<std::string> objects;
  while (schema.step()) objects.push_back(schema.column_text(0) + " " + schema.column_text(1));
  EXPECT_THAT(objects, ElementsAre("index idx_samples_queued_at", "table samples"));
  Statement autoincrement = raw.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'");
  ASSERT_TRUE(autoincrement.step());
  EXPECT_EQ(autoincrement.column_int64(0), 1);
}

// --- directory and file faults ---

// The agent creates the missing parents of buffer.path owner-only, whatever
// the umask; run as root with buffer.path under a shared directory, it changes
// the mode of nothing that exists.
TEST_F(MetricBufferTest, ExistingDirectoriesKeepTheirModeAndEachNewOneIs0700) {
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
      MetricBuffer buffer(c.db_path, 10);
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

TEST_F(MetricBufferTest, CreatingDirectoriesReportsWhatIsInTheWay) {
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
  EXPECT_THROW(MetricBuffer(dir_ / "file" / "buffer.sqlite", 10), fs::filesystem_error);
}

TEST_F(MetricBufferTest, RefusedChmodStillOpens) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may chmod any directory, so a refusal cannot be staged";
  // A directory that we may write in but do not own, such as a sticky /tmp.
  const fs::path shared = fs::temp_directory_path();
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  if (st.st_uid == ::geteuid()) GTEST_SKIP() << "the temporary directory is our own, chmod would not be refused";
  const unsigned mode_before = st.st_mode & 07777;
  const fs::path path = shared / ("dorvane-buffer-" + std::to_string(::getpid()) + ".sqlite");
  {
    MetricBuffer buffer(path, 10);
    buffer.enqueue("a");
    EXPECT_EQ(buffer.count(), 1);
  }
  EXPECT_EQ(mode_of(shared), mode_before);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

TEST_F(MetricBufferTest, ParentThatCannotBeCreatedFails) {
  const fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "not a directory";
  EXPECT_THROW(MetricBuffer(file / "sub" / "buffer.sqlite", 10), fs::filesystem_error);
  EXPECT_EQ(file_bytes(file), "not a directory");
}

TEST_F(MetricBufferTest, FileThatIsNotADatabaseFailsAndStaysUnchanged) {
  fs::create_directories(db_path().parent_path());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "this line is not an SQLite database header\n";
  std::ofstream(db_path(), std::ios::binary) << text;

  try {
    MetricBuffer buffer(db_path(), 10);
    ADD_FAILURE() << "opening should have failed";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB_CODE);
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  EXPECT_EQ(file_bytes(db_path()), text);
}

TEST_F(MetricBufferTest, NonPositiveMaxItemsIsRejectedBeforeAnythingIsCreated) {
  for (const std::int64_t max_items : {std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(max_items);
    try {
      MetricBuffer buffer(db_path(), max_items);
      ADD_FAILURE() << "construction should have failed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "max_items must be positive");
    }
    EXPECT_FALSE(fs::exists(db_path().parent_path()));
  }
}

// --- lifecycle ---

TEST_F(MetricBufferTest, CloseIsIdempotentAndEndsTheConnection) {
  MetricBuffer buffer(db_path(), 10, ticking_clock());
  buffer.enqueue("a");
  const fs::path wal = db_path().string() + "-wal";
  EXPECT_TRUE(fs::exists(wal)) << "an open WAL database keeps its -wal file";
  buffer.close();
  buffer.close();
  EXPECT_FALSE(fs::exists(wal)) << "the last connection to close removes the -wal file";
  EXPECT_THROW(buffer.count(), std::logic_error);
  EXPECT_THROW(buffer.enqueue("b"), std::logic_error);
}

TEST_F(MetricBufferTest, MovedBufferKeepsTheConnection) {
  const fs::path wal = db_path().string() + "-wal";
  {
    MetricBuffer original(db_path(), 10, ticking_clock());
    original.enqueue("a");
    MetricBuffer moved(std::move(original));
    moved.enqueue("b");
    EXPECT_THAT(payloads_of(moved.peek_batch(10)), ElementsAre("a", "b"));

    MetricBuffer assigned(dir_ / "other.sqlite", 10);
    ASSERT_TRUE(fs::exists(dir_ / "other.sqlite-wal"));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.count(), 2);
    EXPECT_FALSE(fs::exists(dir_ / "other.sqlite-wal")) << "the replaced connection was closed";
    EXPECT_TRUE(fs::exists(wal));
  }
  EXPECT_FALSE(fs::exists(wal)) << "the destructor closed the connection";
}

// --- the SQLite wrapper itself ---

TEST_F(MetricBufferTest, SqliteWrapperReportsErrorsAndRollsBackUncommittedWork) {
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


// --- service mode: healing, locking, episodes ---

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

class HealingBufferTest : public MetricBufferTest {
 protected:
  HealingBufferTest() { configure_logging(DEBUG, &log_); }
  ~HealingBufferTest() override { configure_logging(); }

  MetricBuffer::Options service() {
    MetricBuffer::Options options;
    options.wall_clock = ticking_clock();
    options.heal = true;
    options.exclusive = true;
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

// Once drained, a log that outgrew the size SQLite keeps it to is cut to
// nothing; a smaller one stays, so an agent that keeps up does not checkpoint
// (two disk flushes) at every send.
TEST_F(HealingBufferTest, ADrainedLogIsCutOnlyOnceLarge) {
  const fs::path wal = db_path().string() + "-wal";
  MetricBuffer buffer(db_path(), 100000, service());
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

struct DamagedFileCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  const char* reason;  // a regular expression for the reason in the log line
};

TEST_F(HealingBufferTest, DamagedOrForeignFileIsMovedAsideAtOpen) {
  const auto with_rows = [](const fs::path& path) {
    MetricBuffer buffer(path, 100000, ticking_clock());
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

TEST_F(HealingBufferTest, CorruptionMetWhileRunningMovesTheFileAsideAndGoesOn) {
  {
    MetricBuffer filled(db_path(), 100000, ticking_clock());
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

TEST_F(HealingBufferTest, RefusesAPathItCannotWriteWithTheFix) {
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

TEST_F(HealingBufferTest, OneHolderAtATime) {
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
TEST_F(HealingBufferTest, ALinkInPlaceOfTheLockFileIsRefused) {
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

TEST_F(HealingBufferTest, EvictionIsReportedOncePerEpisode) {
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

TEST_F(HealingBufferTest, ADeletedFileIsReplacedAndItsRowsCarriedOver) {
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
    MetricBuffer reopened(path, 10);
    EXPECT_THAT(payloads_of(reopened.peek_batch(10)), ElementsAre("b", "c", "d")) << "the rows are in the new file";
  }
}

}  // namespace
}  // namespace dorvane
