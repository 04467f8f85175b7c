#include "agent/buffer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "core/unique_fd.h"

namespace dorvane {

namespace {

// How long an operation waits for another process holding a lock on the file
// before it fails with SQLITE_BUSY. Our own writes take milliseconds; five
// seconds outlasts an external reader or a checkpoint without stalling the
// event loop for long when something is truly stuck.
constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

// Delete statements for up to this many ids are prepared once and kept: the
// runtime deletes pages of at most 100 rows.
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
constexpr std::string_view EVICT_SQL =
    "DELETE FROM samples WHERE id IN (  SELECT id FROM samples ORDER BY queued_at ASC, id ASC LIMIT ?)";

constexpr std::string_view READ_ALL_SQL =
    "SELECT id, payload, queued_at FROM samples ORDER BY queued_at ASC, id ASC";
constexpr std::string_view CHECKPOINT_TRUNCATE = "PRAGMA wal_checkpoint(TRUNCATE)";

// Once the queue has drained, a write-ahead log larger than the size SQLite
// keeps it to after a checkpoint is checkpointed and cut to nothing; a smaller
// one is left to grow to it. Each cut costs two disk flushes and new blocks
// for the log: at the default intervals a 256 KiB bound cut it every 12 s,
// this one about every 45 s.
constexpr auto WAL_TRUNCATE_AT_BYTES = static_cast<std::uintmax_t>(WAL_SIZE_LIMIT_BYTES);

const std::vector<std::string> EXPECTED_COLUMNS = {"id INTEGER", "payload TEXT", "queued_at REAL"};

// A damaged or foreign database that SQLite opened without an error.
class Damage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string effective_user() {
  const uid_t uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

// UTC time for a file name: 20260301T140305Z.
std::string file_stamp(double epoch) {
  const auto seconds = static_cast<std::time_t>(epoch);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

std::string suffixed(const std::filesystem::path& path, std::string_view suffix) {
  return path.string() + std::string(suffix);
}

// The fix that goes with a refused write: another file system when this one
// is read-only, otherwise giving the files to the agent's user.
std::string fix_for(int error, const std::string& user, const std::string& target) {
  if (error == EROFS) return "set buffer.path to a file on a writable file system";
  return fmt::format("chown {}: {}", user, target);
}

std::string delete_sql(std::size_t id_count) {
  std::string sql = "DELETE FROM samples WHERE id IN (";
  for (std::size_t i = 0; i < id_count; ++i) sql += i ? ",?" : "?";
  sql += ")";
  return sql;
}

// The parent directory, with all missing ancestors, each new one 0700.
void prepare_directory(const std::filesystem::path& path) { create_private_directories(parent_directory(path)); }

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

// Why a separate "{path}.lock" with an open-file-description lock
// (F_OFD_SETLK) rather than a lock on the database file itself:
// - SQLite keeps its own POSIX record locks on the database file, and closing
//   any other descriptor of that file in this process would drop them all;
//   flock(2) on the database would, on NFS, be emulated with those same
//   record locks and collide with SQLite's.
// - Healing moves a damaged or deleted database away from the path; the lock
//   has to stay with the path.
// - An OFD lock conflicts even with a second opening inside the same process,
//   is released by the kernel when the process ends (also on SIGKILL), and is
//   not affected by descriptors closed elsewhere. The kernel does not report
//   the holder's pid for it, so the holder writes its pid into the file.
// The lock file is never removed: removing it would let a third agent lock a
// fresh file while the second still holds the old one.
class MetricBuffer::Lock {
 public:
  explicit Lock(const std::filesystem::path& db_path) {
    const std::string lock_path = suffixed(db_path, ".lock");
    // Never through a symbolic link: the agent writes its pid into the file,
    // and the directory may be open to others (a sticky /tmp).
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd_ < 0) {
      const int error = errno;
      struct stat named {};
      if (error == ELOOP && ::lstat(lock_path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        throw BufferError(fmt::format("buffer {} cannot be locked: {} is a symbolic link; fix: remove it, "
                                      "the agent creates its lock file itself",
                                      db_path.string(), lock_path));
      }
      throw BufferError(fmt::format("buffer {} is not writable by {}: {}: {}; fix: {}", db_path.string(),
                                    effective_user(), lock_path, errno_text(error),
                                    fix_for(error, effective_user(), db_path.string() + "*")));
    }
    struct stat opened {};
    if (::fstat(fd_, &opened) == 0 && !S_ISREG(opened.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      throw BufferError(fmt::format("buffer {} cannot be locked: {} is not a regular file; fix: remove it, "
                                    "the agent creates its lock file itself",
                                    db_path.string(), lock_path));
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_OFD_SETLK, &whole) != 0) {
      const int error = errno;
      const std::string holder = read_pid();
      ::close(fd_);
      fd_ = -1;
      if (error == EAGAIN || error == EACCES) {
        throw BufferError(fmt::format("buffer {} is in use by another dorvane-agent (pid {})", db_path.string(),
                                      holder.empty() ? "unknown" : holder));
      }
      throw BufferError(fmt::format("buffer {} cannot be locked ({}): {}", db_path.string(), lock_path,
                                    errno_text(error)));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
      // The lock holds without the note; a second agent then shows "pid unknown".
    }
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::string read_pid() const {
    char text[32] = {};
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    return digits ? pid : std::string();
  }

  int fd_ = -1;
};

// A read-only descriptor of the database file, used only to see (fstat) that
// the file was deleted. Declared before the SQLite handle in Connection, so
// it is closed after it: closing a descriptor of the file drops this
// process's POSIX locks on it, and SQLite's must not go while it is open.
class FileWatch {
 public:
  explicit FileWatch(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
  ~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // False once the file has no name left (link count 0), or the path names
  // another file or none.
  bool still_at(const std::filesystem::path& path) const {
    if (fd_ < 0) return true;  // nothing to watch with; assume the best
    struct stat open_file {};
    struct stat named {};
    if (::fstat(fd_, &open_file) != 0) return true;
    if (open_file.st_nlink == 0) return false;
    if (::stat(path.c_str(), &named) != 0) return errno != ENOENT;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
  }

 private:
  int fd_;
};

struct MetricBuffer::Connection {
  Connection(const std::filesystem::path& path, bool heal, BufferSync sync)
      : db(open(path, heal, sync)),
        insert(db.prepare(INSERT_SQL)),
        read(db.prepare(READ_SQL)),
        count(db.prepare(COUNT_SQL)),
        evict(db.prepare(EVICT_SQL)),
        delete_by_size(CACHED_DELETE_SIZES + 1) {
    if (heal) watch.emplace(path);
  }

  static Database open(const std::filesystem::path& path, bool heal, BufferSync sync) {
    Database db(path.string());
    db.set_busy_timeout(BUSY_TIMEOUT);
    if (heal) check_integrity(db);  // before anything writes: a foreign file is moved aside as it was
    db.exec("PRAGMA journal_mode=WAL");  // the mode reported back is not examined
    // In WAL mode NORMAL still writes every commit to the log before the
    // commit returns; it only leaves the disk flush to the sync points.
    db.exec(sync == BufferSync::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    if (heal) db.exec(fmt::format("PRAGMA journal_size_limit={}", WAL_SIZE_LIMIT_BYTES));
    Transaction schema(db);
    db.exec(CREATE_TABLE);
    db.exec(CREATE_INDEX);
    schema.commit();
    return db;
  }

  // Damage that SQLite would only meet later, row by row: a failed quick
  // check, or a samples table of another shape.
  static void check_integrity(Database& db) {
    {
      Statement check = db.prepare("PRAGMA quick_check(1)");  // the first problem is reason enough
      std::string verdict = check.step() ? check.column_text(0) : "no answer";
      std::replace(verdict.begin(), verdict.end(), '\n', ' ');  // one log line
      if (verdict != "ok") throw Damage("quick_check: " + verdict);
    }
    Statement info = db.prepare("PRAGMA table_info(samples)");
    std::vector<std::string> columns;
    while (info.step()) {
      std::string type = info.column_text(2);
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
      columns.push_back(info.column_text(1) + " " + type);
    }
    if (!columns.empty() && columns != EXPECTED_COLUMNS) {
      const auto join = [](const std::vector<std::string>& parts) {
        std::string text;
        for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
        return text;
      };
      throw Damage(fmt::format("table samples has columns ({}), expected ({})", join(columns),
                               join(EXPECTED_COLUMNS)));
    }
  }

  Statement& delete_statement(std::size_t id_count) {
    auto& cached = delete_by_size[id_count];
    if (!cached) cached.emplace(db.prepare(delete_sql(id_count)));
    return *cached;
  }

  // Declared first so that it is closed last.
  std::optional<FileWatch> watch;
  // Declared before the statements so that it is destroyed after them.
  Database db;
  Statement insert;
  Statement read;
  Statement count;
  Statement evict;
  std::vector<std::optional<Statement>> delete_by_size;  // index: number of ids
};

MetricBuffer::MetricBuffer(std::filesystem::path path, std::int64_t max_items, Clock wall_clock)
    : MetricBuffer(std::move(path), max_items, Options{std::move(wall_clock)}) {}

MetricBuffer::MetricBuffer(std::filesystem::path path, std::int64_t max_items, Options options)
    : path_(std::move(path)),
      max_items_(max_items),
      wall_clock_(std::move(options.wall_clock)),
      logger_(options.logger ? options.logger : &get_logger("dorvane_agent.buffer")),
      heal_(options.heal),
      sync_(options.sync),
      sync_clock_(std::move(options.sync_clock)) {
  if (max_items_ <= 0) throw std::invalid_argument("max_items must be positive");
  if (!heal_) {
    prepare_directory(path_);
  } else {
    try {
      prepare_directory(path_);
    } catch (const std::filesystem::filesystem_error& e) {
      throw BufferError(fmt::format("buffer {} cannot be created: {}: {}", path_.string(),
                                    parent_directory(path_).string(), e.code().message()));
    }
    _check_writable();
  }
  if (options.exclusive) lock_ = std::make_unique<Lock>(path_);
  _open();
}

MetricBuffer::~MetricBuffer() { close(); }
MetricBuffer::MetricBuffer(MetricBuffer&&) noexcept = default;
MetricBuffer& MetricBuffer::operator=(MetricBuffer&&) noexcept = default;

void MetricBuffer::close() noexcept {
  conn_.reset();
  lock_.reset();  // after the connection: the next agent may only start on a closed file
}

MetricBuffer::Connection& MetricBuffer::_connection() {
  if (!conn_) throw std::logic_error("the sample buffer is closed");
  return *conn_;
}

void MetricBuffer::_check_writable() const {
  const std::string user = effective_user();
  const auto refuse = [&](const std::string& reason, const std::string& fix) {
    throw BufferError(fmt::format("buffer {} is not writable by {}: {}; fix: {}", path_.string(), user, reason, fix));
  };
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    refuse("it is a directory", "set buffer.path to a file name, not a directory");
  }
  // SQLite creates the -wal and -shm files beside the database, and healing
  // renames files there: the directory itself must be writable.
  const std::string directory = parent_directory(path_).string();
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    refuse(fmt::format("directory {}: {}", directory, errno_text(error)), fix_for(error, user, directory));
  }
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    const std::string file = suffixed(path_, suffix);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    const int error = errno;
    if (error == ENOENT) continue;
    refuse(suffix.empty() ? errno_text(error) : fmt::format("{}: {}", file, errno_text(error)),
           fix_for(error, user, path_.string() + "*"));
  }
}

void MetricBuffer::_open() {
  if (!heal_) {
    conn_ = std::make_unique<Connection>(path_, false, sync_);
    return;
  }
  const auto open_fresh = [this] {
    try {
      conn_ = std::make_unique<Connection>(path_, true, sync_);
    } catch (const SqliteError& e) {
      throw BufferError(fmt::format("buffer {} cannot be opened: {}", path_.string(), e.what()));
    }
  };
  std::string damage;
  try {
    conn_ = std::make_unique<Connection>(path_, true, sync_);
    return;
  } catch (const Damage& e) {
    damage = e.what();
  } catch (const SqliteError& e) {
    if (!e.is_corruption()) throw BufferError(fmt::format("buffer {} cannot be opened: {}", path_.string(), e.what()));
    damage = e.what();
  }
  _move_aside(damage);
  open_fresh();
}

void MetricBuffer::_move_aside(const std::string& reason) {
  // Closed first: SQLite's clean-up on close (a checkpoint, removing the
  // -wal and -shm) then happens under the old names, before they move.
  conn_.reset();
  const std::string base = suffixed(path_, ".corrupt-" + file_stamp(wall_clock_()));
  std::string aside = base;
  for (int n = 2; std::filesystem::exists(aside) || std::filesystem::exists(aside + "-wal"); ++n) {
    aside = base + "-" + std::to_string(n);
  }
  for (const std::string_view suffix : {"", "-wal", "-shm"}) {
    const std::string from = suffixed(path_, suffix);
    const std::string to = aside + std::string(suffix);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      throw BufferError(fmt::format("buffer {} is damaged ({}) and could not be moved to {}: {}", path_.string(),
                                    reason, to, errno_text(error)));
    }
  }
  logger_->error("buffer {} is damaged ({}); moved it to {} and started an empty buffer", path_.string(), reason,
                 aside);
}

void MetricBuffer::_replace_deleted_file() {
  Connection& old = _connection();
  if (!old.watch || old.watch->still_at(path_)) return;
  // The old handle still reads the deleted file: carry its rows over, in
  // their order and with their stamps, leaving out those already delivered.
  std::vector<std::pair<std::string, double>> carried;
  try {
    Statement all = old.db.prepare(READ_ALL_SQL);
    while (all.step()) {
      if (pending_deletes_.contains(all.column_int64(0))) continue;
      carried.emplace_back(all.column_text(1), all.column_double(2));
    }
  } catch (const SqliteError& e) {
    logger_->warning("buffer {}: rows of the deleted file could not be read: {}", path_.string(), e.what());
  }
  pending_deletes_.clear();
  conn_.reset();
  // What is left at the path beside the database belongs to the deleted
  // file; a new database must not pick up its log.
  for (const std::string_view suffix : {"-wal", "-shm"}) std::filesystem::remove(suffixed(path_, suffix));
  _open();
  Connection& fresh = _connection();
  Transaction tx(fresh.db);
  for (const auto& [payload, queued_at] : carried) {
    StatementReset reset(fresh.insert);
    fresh.insert.bind(1, payload);
    fresh.insert.bind(2, queued_at);
    fresh.insert.step();
  }
  tx.commit();
  logger_->warning("buffer {} was deleted while in use; opened a new file at the path and moved {} queued sample(s) into it",
                   path_.string(), carried.size());
}

template <typename Op>
auto MetricBuffer::_guarded(Op op) -> decltype(op(std::declval<Connection&>())) {
  Connection& conn = _connection();
  if (!heal_) return op(conn);
  _replace_deleted_file();
  _flush_pending_deletes();
  try {
    return op(_connection());
  } catch (const SqliteError& e) {
    if (!e.is_corruption()) throw;
    _move_aside(e.what());
    _open();
  }
  return op(_connection());
}

void MetricBuffer::enqueue(std::string_view payload) {
  const std::string one[] = {std::string(payload)};
  enqueue_many(one);
}

void MetricBuffer::enqueue_many(std::span<const std::string> payloads) {
  if (payloads.empty()) return;
  std::int64_t evicted = 0;
  const auto write = [&](Connection& conn) {
    Transaction tx(conn.db);
    _insert(conn, payloads);
    evicted = _evict(conn);
    tx.commit();
    _committed(CommitKind::AddsSamples);
  };
  const bool written = _guarded([&](Connection& conn) {
    if (!heal_) {
      write(conn);
      return true;
    }
    try {
      write(conn);
    } catch (const SqliteError& e) {
      if (!e.is_disk_full()) throw;
      // A truncating checkpoint may hand the log's space back; one more try.
      _checkpoint_truncate(conn);
      try {
        write(conn);
      } catch (const SqliteError& again) {
        if (!again.is_disk_full()) throw;
        if (!disk_full_) {
          disk_full_ = true;
          logger_->warning("buffer {}: disk full; new samples are dropped until space is freed", path_.string());
        }
        dropped_while_full_ += static_cast<std::int64_t>(payloads.size());
        return false;
      }
    }
    return true;
  });
  if (!written) return;
  if (on_rows_added_) on_rows_added_();
  if (disk_full_) {
    logger_->info("buffer {}: writing again; {} sample(s) were dropped while the disk was full", path_.string(),
                  dropped_while_full_);
    disk_full_ = false;
    dropped_while_full_ = 0;
  }
  if (evicted > 0) {
    evicted_total_ += evicted;
    evicted_in_episode_ += evicted;
    if (!evicting_) {
      evicting_ = true;
      logger_->warning("buffer {}: max_items={} reached; the oldest samples are evicted ({} evicted so far)",
                       path_.string(), max_items_, evicted_total_);
    }
  }
}

void MetricBuffer::_insert(Connection& conn, std::span<const std::string> payloads) {
  const double queued_at = wall_clock_();  // one stamp for the whole list
  for (const std::string& payload : payloads) {
    StatementReset reset(conn.insert);
    conn.insert.bind(1, payload);
    conn.insert.bind(2, queued_at);
    conn.insert.step();
  }
}

std::int64_t MetricBuffer::_evict(Connection& conn) {
  const std::int64_t excess = _count(conn) - max_items_;
  if (excess <= 0) return 0;
  StatementReset reset(conn.evict);
  conn.evict.bind(1, excess);
  conn.evict.step();
  return excess;
}

std::int64_t MetricBuffer::_count(Connection& conn) {
  StatementReset reset(conn.count);
  conn.count.step();
  return conn.count.column_int64(0);
}

std::vector<MetricBuffer::Row> MetricBuffer::peek_batch(std::int64_t n) {
  _connection();  // a closed buffer fails even for an empty read
  // SQLite reads a negative LIMIT as "no limit"; "up to n rows" means none.
  if (n <= 0) return {};
  return _guarded([&](Connection& current) {
    std::vector<Row> page;
    // Rows whose deletion a full disk refused were delivered: read past them.
    const auto skipped = static_cast<std::int64_t>(pending_deletes_.size());
    StatementReset reset(current.read);
    current.read.bind(1, n + skipped);
    while (current.read.step()) {
      const std::int64_t id = current.read.column_int64(0);
      if (pending_deletes_.contains(id)) continue;
      if (static_cast<std::int64_t>(page.size()) < n) page.emplace_back(id, current.read.column_text(1));
    }
    return page;
  });
}

void MetricBuffer::_delete_rows(Connection& conn, std::span<const std::int64_t> ids) {
  // One statement with one parameter per id; a list beyond SQLite's parameter
  // limit is split into several statements inside the one transaction.
  const auto chunk_size = static_cast<std::size_t>(conn.db.max_parameters());
  Transaction tx(conn.db);
  for (std::size_t start = 0; start < ids.size(); start += chunk_size) {
    const auto chunk = ids.subspan(start, std::min(chunk_size, ids.size() - start));
    std::optional<Statement> one_off;
    Statement& statement = chunk.size() <= CACHED_DELETE_SIZES
                               ? conn.delete_statement(chunk.size())
                               : one_off.emplace(conn.db.prepare(delete_sql(chunk.size())));
    StatementReset reset(statement);
    for (std::size_t i = 0; i < chunk.size(); ++i) statement.bind(static_cast<int>(i + 1), chunk[i]);
    statement.step();
  }
  tx.commit();
  _committed(CommitKind::DeletesOnly);
}

void MetricBuffer::delete_ids(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  _guarded([&](Connection& conn) {
    if (!heal_) return _delete_rows(conn, ids);
    try {
      _delete_rows(conn, ids);
    } catch (const SqliteError& e) {
      if (!e.is_disk_full()) throw;
      _checkpoint_truncate(conn);
      try {
        _delete_rows(conn, ids);
      } catch (const SqliteError& again) {
        if (!again.is_disk_full()) throw;
        // Delivered already: keep them out of reads until the disk lets the
        // deletion through, so they are not sent twice.
        pending_deletes_.insert(ids.begin(), ids.end());
        return;
      }
    }
  });
  if (!evicting_ && !heal_) return;
  Connection& conn = _connection();
  if (evicting_ && _count(conn) < max_items_) {
    logger_->info("buffer {}: below max_items={} again; {} sample(s) were evicted", path_.string(), max_items_,
                  evicted_in_episode_);
    evicting_ = false;
    evicted_in_episode_ = 0;
  }
  if (heal_) _truncate_wal_when_drained(conn);
}

void MetricBuffer::_flush_pending_deletes() {
  if (pending_deletes_.empty()) return;
  const std::vector<std::int64_t> ids(pending_deletes_.begin(), pending_deletes_.end());
  try {
    _delete_rows(_connection(), ids);
    pending_deletes_.clear();
  } catch (const SqliteError& e) {
    if (!e.is_disk_full()) throw;
  }
}

void MetricBuffer::_checkpoint_truncate(Connection& conn) noexcept {
  try {
    conn.db.exec(CHECKPOINT_TRUNCATE);
  } catch (const SqliteError&) {
    // Best effort: a checkpoint that cannot run now runs at a later drain.
  }
}

void MetricBuffer::_truncate_wal_when_drained(Connection& conn) {
  // The size first: it is one system call, the count a read transaction.
  std::error_code ec;
  const auto size = std::filesystem::file_size(suffixed(path_, "-wal"), ec);
  if (!ec && size > WAL_TRUNCATE_AT_BYTES && _count(conn) == 0) _checkpoint_truncate(conn);
}

void MetricBuffer::_committed(CommitKind kind) {
  if (kind == CommitKind::AddsSamples && !unsynced_since_) unsynced_since_ = sync_clock_();
  sync_if_due();
}

void MetricBuffer::sync_if_due() {
  if (sync_ != BufferSync::Normal || !unsynced_since_ || !conn_) return;
  if (sync_clock_() - *unsynced_since_ < SYNC_POINT_INTERVAL_SEC) return;
  // Syncing the log file itself: a checkpoint would also copy pages into the
  // database and sync that, twice the disk waits for the same guarantee.
  const std::string wal = suffixed(path_, "-wal");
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

double MetricBuffer::seconds_until_sync_due() const {
  if (sync_ != BufferSync::Normal || !unsynced_since_ || !conn_) return std::numeric_limits<double>::infinity();
  return std::max(0.0, *unsynced_since_ + SYNC_POINT_INTERVAL_SEC - sync_clock_());
}

bool MetricBuffer::commits_wait_for_disk() {
  Statement query = _connection().db.prepare("PRAGMA synchronous");
  return query.step() && query.column_int64(0) >= 2;  // 2 is FULL, 3 EXTRA
}

std::int64_t MetricBuffer::count() {
  return _guarded([&](Connection& conn) {
    const std::int64_t rows = _count(conn) - static_cast<std::int64_t>(pending_deletes_.size());
    return std::max<std::int64_t>(rows, 0);
  });
}

}  // namespace dorvane
