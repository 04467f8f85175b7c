#include "agent/sample_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "core/unique_fd.h"

namespace dorvane {

namespace {

// Delete statements for up to this many ids are prepared once and kept, and
// a longer list goes through them this many ids at a time: the runtime
// deletes pages of at most 100 rows, remote write pages of up to 500.
constexpr std::size_t CACHED_DELETE_SIZES = 100;

constexpr std::string_view CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS samples ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "payload TEXT NOT NULL, "
    "queued_at REAL NOT NULL)";
constexpr std::string_view CREATE_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_samples_queued_at ON samples(queued_at, id)";
constexpr std::string_view INSERT_SQL = "INSERT INTO samples (payload, queued_at) VALUES (?, ?)";
constexpr std::string_view READ_SQL = "SELECT id, payload FROM samples ORDER BY queued_at ASC, id ASC LIMIT ?";
constexpr std::string_view COUNT_SQL = "SELECT COUNT(*) FROM samples";
constexpr std::string_view OLDEST_SQL = "SELECT queued_at FROM samples ORDER BY queued_at ASC, id ASC LIMIT 1";
constexpr std::string_view EVICT_SQL =
    "DELETE FROM samples WHERE id IN (  SELECT id FROM samples ORDER BY queued_at ASC, id ASC LIMIT ?)";

constexpr std::string_view READ_ALL_SQL =
    "SELECT id, payload, queued_at FROM samples ORDER BY queued_at ASC, id ASC";
constexpr std::string_view LAST_ID_SQL = "SELECT seq FROM sqlite_sequence WHERE name = 'samples'";
constexpr std::string_view CHECKPOINT_TRUNCATE = "PRAGMA wal_checkpoint(TRUNCATE)";

// The tables of extra readers. `held` has the columns of `samples`; its id is
// the row's id in `samples`, given again, not a new one.
constexpr std::string_view CREATE_HELD =
    "CREATE TABLE IF NOT EXISTS held ("
    "id INTEGER PRIMARY KEY, "
    "payload TEXT NOT NULL, "
    "queued_at REAL NOT NULL)";
constexpr std::string_view CREATE_READERS =
    "CREATE TABLE IF NOT EXISTS readers (name TEXT PRIMARY KEY, progress INTEGER NOT NULL)";
constexpr std::string_view SIDE_TABLES_SQL =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('held', 'readers')";
constexpr std::string_view READER_NAMES_SQL = "SELECT name FROM readers";
constexpr std::string_view DROP_READER_SQL = "DELETE FROM readers WHERE name = ?";
constexpr std::string_view ADD_READER_SQL = "INSERT OR IGNORE INTO readers (name, progress) VALUES (?, 0)";
constexpr std::string_view PROGRESS_SQL = "SELECT progress FROM readers WHERE name = ?";
constexpr std::string_view SET_PROGRESS_SQL = "UPDATE readers SET progress = ? WHERE name = ?";
// Rows past the reader's progress from both tables: two range seeks on the
// rowid, merged in id order, stopped at the limit.
constexpr std::string_view READ_AFTER_SQL =
    "SELECT id, payload, queued_at FROM samples WHERE id > ?1 "
    "UNION ALL SELECT id, payload, queued_at FROM held WHERE id > ?1 "
    "ORDER BY id LIMIT ?2";
constexpr std::string_view HELD_COUNT_SQL = "SELECT COUNT(*) FROM held";
constexpr std::string_view EVICT_HELD_SQL = "DELETE FROM held WHERE id IN (SELECT id FROM held ORDER BY id LIMIT ?)";
constexpr std::string_view RELEASE_HELD_SQL = "DELETE FROM held WHERE id <= (SELECT MIN(progress) FROM readers)";
constexpr std::string_view READ_HELD_SQL = "SELECT id, payload, queued_at FROM held ORDER BY id";
constexpr std::string_view RESTORE_ROW_SQL = "INSERT INTO samples (id, payload, queued_at) VALUES (?, ?, ?)";
constexpr std::string_view RESTORE_HELD_SQL = "INSERT INTO held (id, payload, queued_at) VALUES (?, ?, ?)";
constexpr std::string_view RAISE_LAST_ID_SQL =
    "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'samples' AND seq < ?1";
constexpr std::string_view SET_LAST_ID_SQL =
    "INSERT INTO sqlite_sequence (name, seq) SELECT 'samples', ?1 "
    "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'samples')";

// Once the queue has drained, a write-ahead log larger than the size SQLite
// keeps it to after a checkpoint is checkpointed and cut to nothing; a smaller
// one is left to grow to it. Each cut costs two disk flushes and new blocks
// for the log: at the default intervals a 256 KiB bound cut it every 12 s,
// this one about every 45 s.
constexpr auto WAL_TRUNCATE_AT_BYTES = static_cast<std::uintmax_t>(WAL_SIZE_LIMIT_BYTES);

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string id_list_sql(std::string_view head, std::size_t id_count, std::string_view tail = "") {
  std::string sql(head);
  sql += "(";
  for (std::size_t i = 0; i < id_count; ++i) sql += i ? ",?" : "?";
  sql += ")";
  sql += tail;
  return sql;
}

std::string delete_sql(std::size_t id_count) { return id_list_sql("DELETE FROM samples WHERE id IN ", id_count); }

// Copies the listed rows that an extra reader still needs into `held`.
std::string hold_sql(std::size_t id_count) {
  return id_list_sql("INSERT INTO held (id, payload, queued_at) SELECT id, payload, queued_at FROM samples WHERE id IN ",
                     id_count, " AND id > (SELECT MIN(progress) FROM readers)");
}

std::int64_t single_int(Statement& statement) {
  StatementReset reset(statement);
  return statement.step() ? statement.column_int64(0) : 0;
}

void read_rows(Statement& statement, std::vector<SampleQueue::StoredRow>& into) {
  while (statement.step()) {
    into.push_back({statement.column_int64(0), statement.column_text(1), statement.column_double(2)});
  }
}

SampleQueue::Options with_wall_clock(Clock wall_clock) {
  SampleQueue::Options options;
  options.wall_clock = std::move(wall_clock);
  return options;
}

}  // namespace

std::filesystem::path parent_directory(const std::filesystem::path& db_path) {
  const std::filesystem::path parent = db_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;  // a bare name lives in the working directory
}

std::vector<std::filesystem::path> create_private_directories(const std::filesystem::path& directory) {
  const auto fail = [](int error, const std::filesystem::path& at) {
    throw std::filesystem::filesystem_error("cannot create directory", at,
                                            std::error_code(error, std::generic_category()));
  };
  // Each component is looked up from the descriptor of the one before it,
  // so what was checked or created is what the next step works in.
  std::filesystem::path reached = directory.root_path();
  UniqueFd current(::open(directory.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) fail(errno, reached.empty() ? std::filesystem::path(".") : reached);
  std::vector<std::filesystem::path> created;
  for (const std::filesystem::path& part : directory.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;  // a trailing or doubled separator, "a/./b"
    reached /= part;
    int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), 0700) == 0) {
        next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) fail(errno, reached);
        UniqueFd made(next);
        // The umask may have taken bits of 0700 away; never adds any.
        struct stat st {};
        if (::fstat(made.get(), &st) != 0) fail(errno, reached);
        if ((st.st_mode & 07777) != 0700 && ::fchmodat(current.get(), name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
          fail(errno, reached);
        }
        created.push_back(reached);
        current = std::move(made);
        continue;
      }
      if (errno != EEXIST) fail(errno, reached);
      next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // made by someone else meanwhile
    }
    if (next < 0) fail(errno, reached);
    current = UniqueFd(next);
  }
  return created;
}

struct SampleQueue::Connection {
  Connection(const std::filesystem::path& path, QueueSync sync, const std::vector<std::string>& readers)
      : db(open(path, sync, readers)),
        insert(db.prepare(INSERT_SQL)),
        read(db.prepare(READ_SQL)),
        count(db.prepare(COUNT_SQL)),
        oldest(db.prepare(OLDEST_SQL)),
        evict(db.prepare(EVICT_SQL)),
        delete_by_size(CACHED_DELETE_SIZES + 1) {
    if (readers.empty()) return;
    read_after.emplace(db.prepare(READ_AFTER_SQL));
    held_count.emplace(db.prepare(HELD_COUNT_SQL));
    evict_held.emplace(db.prepare(EVICT_HELD_SQL));
    release_held.emplace(db.prepare(RELEASE_HELD_SQL));
    set_progress.emplace(db.prepare(SET_PROGRESS_SQL));
    last_id.emplace(db.prepare(LAST_ID_SQL));
    hold_by_size.resize(CACHED_DELETE_SIZES + 1);
  }

  static Database open(const std::filesystem::path& path, QueueSync sync, const std::vector<std::string>& readers) {
    Database db(path.string());
    db.set_busy_timeout(QUEUE_BUSY_TIMEOUT);
    db.exec("PRAGMA journal_mode=WAL");  // the mode reported back is not examined
    // In WAL mode NORMAL still writes every commit to the log before the
    // commit returns; it only leaves the disk flush to the sync points.
    db.exec(sync == QueueSync::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    db.exec(fmt::format("PRAGMA journal_size_limit={}", WAL_SIZE_LIMIT_BYTES));
    Transaction schema(db);
    db.exec(CREATE_TABLE);
    db.exec(CREATE_INDEX);
    if (readers.empty()) {
      drop_side_tables(db);
    } else {
      prepare_side_tables(db, readers);
    }
    schema.commit();
    return db;
  }

  // A file that extra readers used before: nobody needs what they pinned.
  static void drop_side_tables(Database& db) {
    Statement side = db.prepare(SIDE_TABLES_SQL);
    if (single_int(side) == 0) return;  // a single-reader file stays as it is
    db.exec("DROP TABLE IF EXISTS held");
    db.exec("DROP TABLE IF EXISTS readers");
  }

  static void prepare_side_tables(Database& db, const std::vector<std::string>& readers) {
    db.exec(CREATE_HELD);
    db.exec(CREATE_READERS);
    std::vector<std::string> gone;
    {
      Statement names = db.prepare(READER_NAMES_SQL);
      while (names.step()) {
        std::string name = names.column_text(0);
        if (std::find(readers.begin(), readers.end(), name) == readers.end()) gone.push_back(std::move(name));
      }
    }
    Statement drop = db.prepare(DROP_READER_SQL);
    for (const std::string& name : gone) {
      StatementReset reset(drop);
      drop.bind(1, name);
      drop.step();
    }
    Statement add = db.prepare(ADD_READER_SQL);
    for (const std::string& name : readers) {
      StatementReset reset(add);
      add.bind(1, name);
      add.step();
    }
    db.exec(RELEASE_HELD_SQL);  // what only a dropped reader still needed
  }

  Statement& cached(std::vector<std::optional<Statement>>& by_size, std::size_t id_count,
                    std::string (*sql)(std::size_t)) {
    auto& statement = by_size[id_count];
    if (!statement) statement.emplace(db.prepare(sql(id_count)));
    return *statement;
  }

  bool extra_readers() const noexcept { return read_after.has_value(); }

  // Declared before the statements so that it is destroyed after them.
  Database db;
  Statement insert;
  Statement read;
  Statement count;
  Statement oldest;
  Statement evict;
  std::vector<std::optional<Statement>> delete_by_size;  // index: number of ids
  // With extra readers only.
  std::optional<Statement> read_after;
  std::optional<Statement> held_count;
  std::optional<Statement> evict_held;
  std::optional<Statement> release_held;
  std::optional<Statement> set_progress;
  std::optional<Statement> last_id;
  std::vector<std::optional<Statement>> hold_by_size;
};

SampleQueue::SampleQueue(std::filesystem::path path, std::int64_t max_items, Clock wall_clock)
    : SampleQueue(std::move(path), max_items, with_wall_clock(std::move(wall_clock))) {}

SampleQueue::SampleQueue(std::filesystem::path path, std::int64_t max_items, Options options)
    : path_(std::move(path)),
      max_items_(max_items),
      wall_clock_(std::move(options.wall_clock)),
      sync_(options.sync),
      sync_clock_(std::move(options.sync_clock)),
      logger_(options.logger ? options.logger : &get_logger("dorvane_agent.buffer")),
      reader_names_(std::move(options.readers)) {
  if (max_items_ <= 0) throw std::invalid_argument("max_items must be positive");
  for (auto name = reader_names_.begin(); name != reader_names_.end(); ++name) {
    if (name->empty()) throw std::invalid_argument("a reader of the sample queue needs a name");
    if (std::find(reader_names_.begin(), name, *name) != name) {
      throw std::invalid_argument(fmt::format("reader {} is named twice", *name));
    }
  }
  create_private_directories(parent_directory(path_));
  conn_ = std::make_unique<Connection>(path_, sync_, reader_names_);
  load_progress(*conn_);
}

SampleQueue::~SampleQueue() { close(); }
SampleQueue::SampleQueue(SampleQueue&&) noexcept = default;
SampleQueue& SampleQueue::operator=(SampleQueue&&) noexcept = default;

void SampleQueue::close() noexcept { conn_.reset(); }

SampleQueue::Connection& SampleQueue::connection() {
  if (!conn_) throw std::logic_error("the sample queue is closed");
  return *conn_;
}

std::size_t SampleQueue::reader_index(std::string_view reader) const {
  const auto found = std::find(reader_names_.begin(), reader_names_.end(), reader);
  if (found == reader_names_.end()) throw std::invalid_argument(fmt::format("no reader {} is configured", reader));
  return static_cast<std::size_t>(found - reader_names_.begin());
}

void SampleQueue::load_progress(Connection& conn) {
  progress_.assign(reader_names_.size(), 0);
  if (reader_names_.empty()) return;
  Statement query = conn.db.prepare(PROGRESS_SQL);
  for (std::size_t i = 0; i < reader_names_.size(); ++i) {
    StatementReset reset(query);
    query.bind(1, reader_names_[i]);
    if (query.step()) progress_[i] = query.column_int64(0);
  }
}

std::int64_t SampleQueue::enqueue(std::string_view payload) {
  const std::string one[] = {std::string(payload)};
  return enqueue_many(one);
}

std::int64_t SampleQueue::enqueue_many(std::span<const std::string> payloads) {
  if (payloads.empty()) return 0;
  Connection& conn = connection();
  Transaction tx(conn.db);
  insert(conn, payloads);
  const std::int64_t evicted = evict(conn);
  tx.commit();
  committed(CommitKind::AddsSamples);
  return evicted;
}

void SampleQueue::insert(Connection& conn, std::span<const std::string> payloads) {
  const double queued_at = wall_clock_();  // one stamp for the whole list
  for (const std::string& payload : payloads) {
    StatementReset reset(conn.insert);
    conn.insert.bind(1, payload);
    conn.insert.bind(2, queued_at);
    conn.insert.step();
  }
}

std::int64_t SampleQueue::evict(Connection& conn) {
  const std::int64_t held = conn.extra_readers() ? held_count(conn) : 0;
  const std::int64_t excess = count(conn) + held - max_items_;
  if (excess <= 0) return 0;
  // Held rows first: the primary reader has them already.
  const std::int64_t from_held = std::min(excess, held);
  if (from_held > 0) {
    StatementReset reset(*conn.evict_held);
    conn.evict_held->bind(1, from_held);
    conn.evict_held->step();
  }
  if (excess > from_held) {
    StatementReset reset(conn.evict);
    conn.evict.bind(1, excess - from_held);
    conn.evict.step();
  }
  return excess;
}

std::int64_t SampleQueue::count(Connection& conn) { return single_int(conn.count); }

std::int64_t SampleQueue::held_count(Connection& conn) { return single_int(*conn.held_count); }

std::vector<SampleQueue::Row> SampleQueue::peek_batch(std::int64_t n) {
  Connection& conn = connection();  // a closed queue fails even for an empty read
  // SQLite reads a negative LIMIT as "no limit"; "up to n rows" means none.
  if (n <= 0) return {};
  std::vector<Row> page;
  StatementReset reset(conn.read);
  conn.read.bind(1, n);
  while (conn.read.step()) page.emplace_back(conn.read.column_int64(0), conn.read.column_text(1));
  return page;
}

void SampleQueue::delete_rows(Connection& conn, std::span<const std::int64_t> ids) {
  // Statements with one parameter per id, of up to CACHED_DELETE_SIZES ids
  // each (and within SQLite's parameter limit), all inside the one
  // transaction: a longer list costs no statement prepared for it alone.
  const auto chunk_size = std::min(CACHED_DELETE_SIZES, static_cast<std::size_t>(conn.db.max_parameters()));
  Transaction tx(conn.db);
  for (std::size_t start = 0; start < ids.size(); start += chunk_size) {
    const auto chunk = ids.subspan(start, std::min(chunk_size, ids.size() - start));
    const auto run = [&](std::vector<std::optional<Statement>>& by_size, std::string (*sql)(std::size_t)) {
      Statement& statement = conn.cached(by_size, chunk.size(), sql);
      StatementReset reset(statement);
      for (std::size_t i = 0; i < chunk.size(); ++i) statement.bind(static_cast<int>(i + 1), chunk[i]);
      statement.step();
    };
    if (conn.extra_readers()) run(conn.hold_by_size, hold_sql);
    run(conn.delete_by_size, delete_sql);
  }
  tx.commit();
  committed(CommitKind::DeletesOnly);
}

void SampleQueue::delete_ids(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  Connection& conn = connection();
  delete_rows(conn, ids);
  truncate_wal_when_drained(conn);
}

std::int64_t SampleQueue::count() { return count(connection()); }

std::optional<double> SampleQueue::oldest_queued_at() {
  Connection& conn = connection();
  StatementReset reset(conn.oldest);
  if (!conn.oldest.step()) return std::nullopt;
  return conn.oldest.column_double(0);
}

std::int64_t SampleQueue::stored() {
  Connection& conn = connection();
  return count(conn) + (conn.extra_readers() ? held_count(conn) : 0);
}

std::vector<SampleQueue::StoredRow> SampleQueue::read(std::string_view reader, std::int64_t n, std::int64_t after) {
  Connection& conn = connection();
  const std::size_t index = reader_index(reader);
  if (n <= 0) return {};
  std::vector<StoredRow> page;
  Statement& read = *conn.read_after;
  StatementReset reset(read);
  read.bind(1, std::max(progress_[index], after));
  read.bind(2, n);
  read_rows(read, page);
  return page;
}

SampleQueue::Unread SampleQueue::unread(std::string_view reader) {
  Connection& conn = connection();
  const std::size_t index = reader_index(reader);
  Statement count = conn.db.prepare(
      "SELECT COUNT(*), MIN(queued_at) FROM (SELECT queued_at FROM samples WHERE id > ?1 "
      "UNION ALL SELECT queued_at FROM held WHERE id > ?1)");
  count.bind(1, progress_[index]);
  Unread out;
  if (!count.step()) return out;
  out.rows = count.column_int64(0);
  if (out.rows > 0) out.oldest_queued_at = count.column_double(1);
  return out;
}

void SampleQueue::acknowledge(std::string_view reader, std::int64_t through_id) {
  Connection& conn = connection();
  const std::size_t index = reader_index(reader);
  // Never past the last id handed out: the rows queued later are still to come.
  const std::int64_t progress = std::max(progress_[index], std::min(through_id, single_int(*conn.last_id)));
  if (progress == progress_[index]) return;
  Transaction tx(conn.db);
  {
    StatementReset reset(*conn.set_progress);
    conn.set_progress->bind(1, progress);
    conn.set_progress->bind(2, reader_names_[index]);
    conn.set_progress->step();
  }
  {
    StatementReset reset(*conn.release_held);
    conn.release_held->step();
  }
  tx.commit();
  progress_[index] = progress;
  committed(CommitKind::DeletesOnly);
}

std::int64_t SampleQueue::progress(std::string_view reader) const { return progress_[reader_index(reader)]; }

void SampleQueue::checkpoint_truncate() noexcept {
  if (!conn_) return;
  try {
    conn_->db.exec(CHECKPOINT_TRUNCATE);
  } catch (const SqliteError&) {
    // Best effort: a checkpoint that cannot run now runs at a later drain.
  }
}

void SampleQueue::truncate_wal_when_drained(Connection& conn) {
  // The size first: it is one system call, the count a read transaction.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_.string() + "-wal", ec);
  if (!ec && size > WAL_TRUNCATE_AT_BYTES && count(conn) == 0) checkpoint_truncate();
}

void SampleQueue::committed(CommitKind kind) {
  if (kind == CommitKind::AddsSamples && !unsynced_since_) unsynced_since_ = sync_clock_();
  sync_if_due();
}

void SampleQueue::sync_if_due() {
  if (sync_ != QueueSync::Normal || !unsynced_since_ || !conn_) return;
  if (sync_clock_() - *unsynced_since_ < SYNC_POINT_INTERVAL_SEC) return;
  // Syncing the log file itself: a checkpoint would also copy pages into the
  // database and sync that, twice the disk waits for the same guarantee.
  const std::string wal = path_.string() + "-wal";
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    if (::fdatasync(fd) != 0) {
      const int error = errno;
      ::close(fd);
      logger_->debug("buffer {}: sync of {} failed: {}", path_.string(), wal, errno_text(error));
      return;  // tried again at the next write
    }
    ::close(fd);
  }
  // No log file: the last checkpoint already synced the database.
  unsynced_since_.reset();
  ++sync_points_;
}

double SampleQueue::seconds_until_sync_due() const {
  if (sync_ != QueueSync::Normal || !unsynced_since_ || !conn_) return std::numeric_limits<double>::infinity();
  return std::max(0.0, *unsynced_since_ + SYNC_POINT_INTERVAL_SEC - sync_clock_());
}

bool SampleQueue::commits_wait_for_disk() {
  Statement query = connection().db.prepare("PRAGMA synchronous");
  return query.step() && query.column_int64(0) >= 2;  // 2 is FULL, 3 EXTRA
}

void SampleQueue::read_contents(Contents& into) {
  Connection& conn = connection();
  {
    Statement last = conn.db.prepare(LAST_ID_SQL);
    into.last_id = single_int(last);
  }
  for (std::size_t i = 0; i < reader_names_.size(); ++i) into.progress.emplace_back(reader_names_[i], progress_[i]);
  Statement all = conn.db.prepare(READ_ALL_SQL);
  read_rows(all, into.queued);
  if (!conn.extra_readers()) return;
  Statement held = conn.db.prepare(READ_HELD_SQL);
  read_rows(held, into.held);
}

void SampleQueue::restore(const Contents& contents) {
  Connection& conn = connection();
  std::int64_t last_id = contents.last_id;
  Transaction tx(conn.db);
  const auto write = [&](std::string_view sql, const std::vector<StoredRow>& rows) {
    Statement statement = conn.db.prepare(sql);
    for (const StoredRow& row : rows) {
      StatementReset reset(statement);
      statement.bind(1, row.id);
      statement.bind(2, row.payload);
      statement.bind(3, row.queued_at);
      statement.step();
      last_id = std::max(last_id, row.id);
    }
  };
  write(RESTORE_ROW_SQL, contents.queued);
  if (conn.extra_readers()) {
    write(RESTORE_HELD_SQL, contents.held);  // with no extra reader left, nobody needs them
    for (const auto& [name, progress] : contents.progress) {
      if (std::find(reader_names_.begin(), reader_names_.end(), name) == reader_names_.end()) continue;
      StatementReset reset(*conn.set_progress);
      conn.set_progress->bind(1, progress);
      conn.set_progress->bind(2, name);
      conn.set_progress->step();
    }
    StatementReset reset(*conn.release_held);
    conn.release_held->step();
  }
  // Ids are never given twice, also across the move: a reader's progress
  // may lie above every row carried.
  for (const std::string_view sql : {RAISE_LAST_ID_SQL, SET_LAST_ID_SQL}) {
    Statement statement = conn.db.prepare(sql);
    statement.bind(1, last_id);
    statement.step();
  }
  tx.commit();
  load_progress(conn);
  if (!contents.queued.empty() || !contents.held.empty()) committed(CommitKind::AddsSamples);
}

}  // namespace dorvane
