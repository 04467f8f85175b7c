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
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/failure.h"
#include "core/literal.h"
#include "core/sqlite.h"

namespace dorvane {

namespace {

constexpr double NO_LIMIT = std::numeric_limits<double>::infinity();

// The tables a file of ours may hold, with their columns; a table of another
// shape makes the file foreign.
struct TableShape {
  const char* table;
  std::vector<std::string> columns;
};
const TableShape EXPECTED_TABLES[] = {
    {"samples", {"id INTEGER", "payload TEXT", "queued_at REAL"}},
    {"held", {"id INTEGER", "payload TEXT", "queued_at REAL"}},
    {"readers", {"name TEXT", "progress INTEGER"}},
};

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

// A clock whose copies share one instance: the queue the keeper opens reads
// the same clock as the keeper, also after the queue was replaced.
Clock shared(Clock clock) {
  return [instance = std::make_shared<Clock>(std::move(clock))] { return (*instance)(); };
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// Damage that SQLite would only meet later, row by row: a failed quick check,
// or a table of ours in another shape. Runs on a connection of its own before
// the queue opens the file, so that nothing is written to a foreign file: it
// is moved aside as it was.
void check_file(const std::filesystem::path& path) {
  Database db(path.string());
  db.set_busy_timeout(QUEUE_BUSY_TIMEOUT);
  {
    Statement check = db.prepare("PRAGMA quick_check(1)");  // the first problem is reason enough
    std::string verdict = check.step() ? check.column_text(0) : "no answer";
    std::replace(verdict.begin(), verdict.end(), '\n', ' ');  // one log line
    if (verdict != "ok") throw Damage("quick_check: " + verdict);
  }
  for (const TableShape& expected : EXPECTED_TABLES) {
    Statement info = db.prepare(fmt::format("PRAGMA table_info({})", expected.table));
    std::vector<std::string> columns;
    while (info.step()) {
      std::string type = info.column_text(2);
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
      columns.push_back(info.column_text(1) + " " + type);
    }
    if (!columns.empty() && columns != expected.columns) {
      throw Damage(fmt::format("table {} has columns ({}), expected ({})", expected.table, joined(columns),
                               joined(expected.columns)));
    }
  }
}

// Runs `op`; on a full disk a truncating checkpoint may hand the log's space
// back, and `op` gets one more try. False when the disk stays full.
template <typename Op>
bool despite_full_disk(SampleQueue& queue, Op op) {
  try {
    op();
    return true;
  } catch (const SqliteError& e) {
    if (!e.is_disk_full()) throw;
  }
  queue.checkpoint_truncate();
  try {
    op();
    return true;
  } catch (const SqliteError& e) {
    if (!e.is_disk_full()) throw;
  }
  return false;
}

const char* operation_name(BufferOperation operation) {
  switch (operation) {
    case BufferOperation::Insert: return "insert";
    case BufferOperation::Read: return "read";
    case BufferOperation::Delete: return "delete";
  }
  return "?";
}

}  // namespace

// --- FailureEpisode ---

bool FailureEpisode::fail(double now) {
  ++failures_;
  const bool starts = !since_;
  if (starts) since_ = now;
  next_attempt_ = now + retry_delay(now);
  return starts;
}

double FailureEpisode::retry_delay(double now) const noexcept {
  double delay = BUFFER_RETRY_SEC;
  for (int i = 1; i < failures_ && delay < BUFFER_RETRY_MAX_SEC; ++i) delay *= 2;
  delay = std::min(delay, BUFFER_RETRY_MAX_SEC);
  if (since_) delay = std::min(delay, std::max(0.0, *since_ + limit_sec_ - now));
  return delay;
}

// --- the lock and the watch of the file ---

// Why a separate "{path}.lock" with an open-file-description lock
// (F_OFD_SETLK) rather than a lock on the database file itself:
// - SQLite keeps its own POSIX record locks on the database file, and closing
//   any other descriptor of that file in this process would drop them all;
//   flock(2) on the database would, on NFS, be emulated with those same
//   record locks and collide with SQLite's.
// - The keeper moves a damaged or deleted database away from the path; the
//   lock has to stay with the path.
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
// the file was deleted. Opened after the queue and closed after it: closing a
// descriptor of the file drops this process's POSIX locks on it, and SQLite's
// must not go while the queue is open.
class MetricBuffer::FileWatch {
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

// --- opening and healing ---

MetricBuffer::MetricBuffer(std::filesystem::path path, std::int64_t max_items)
    : MetricBuffer(std::move(path), max_items, Options{}) {}

MetricBuffer::MetricBuffer(std::filesystem::path path, std::int64_t max_items, Options options)
    : path_(std::move(path)),
      max_items_(max_items),
      wall_clock_(shared(std::move(options.wall_clock))),
      clock_(shared(std::move(options.clock))),
      sync_(options.sync),
      readers_(std::move(options.readers)),
      logger_(options.logger ? options.logger : &get_logger("dorvane_agent.buffer")),
      failure_logger_(options.failure_logger ? options.failure_logger : &get_logger("dorvane_agent.runtime")),
      disk_full_(NO_LIMIT),
      insert_failures_(options.failure_limit_sec),
      read_failures_(options.failure_limit_sec),
      delete_failures_(options.failure_limit_sec) {
  if (max_items_ <= 0) throw std::invalid_argument("max_items must be positive");
  try {
    create_private_directories(parent_directory(path_));
  } catch (const std::filesystem::filesystem_error& e) {
    throw BufferError(fmt::format("buffer {} cannot be created: {}: {}", path_.string(),
                                  parent_directory(path_).string(), e.code().message()));
  }
  check_writable();
  lock_ = std::make_unique<Lock>(path_);
  open();
}

MetricBuffer::~MetricBuffer() { close(); }
MetricBuffer::MetricBuffer(MetricBuffer&&) noexcept = default;
MetricBuffer& MetricBuffer::operator=(MetricBuffer&&) noexcept = default;

void MetricBuffer::close() noexcept {
  queue_.reset();
  watch_.reset();
  lock_.reset();  // after the file: the next agent may only start on a closed file
}

SampleQueue& MetricBuffer::queue() {
  if (!queue_) throw std::logic_error("the sample buffer is closed");
  return *queue_;
}

void MetricBuffer::check_writable() const {
  const std::string user = effective_user();
  const auto refuse = [&](const std::string& reason, const std::string& fix) {
    throw BufferError(fmt::format("buffer {} is not writable by {}: {}; fix: {}", path_.string(), user, reason, fix));
  };
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    refuse("it is a directory", "set buffer.path to a file name, not a directory");
  }
  // SQLite creates the -wal and -shm files beside the database, and the
  // keeper renames files there: the directory itself must be writable.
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

void MetricBuffer::start_queue() {
  SampleQueue::Options options;
  options.wall_clock = wall_clock_;
  options.sync = sync_;
  options.sync_clock = clock_;
  options.readers = readers_;
  options.logger = logger_;
  try {
    queue_ = std::make_unique<SampleQueue>(path_, max_items_, std::move(options));
  } catch (const std::filesystem::filesystem_error& e) {
    throw BufferError(fmt::format("buffer {} cannot be created: {}: {}", path_.string(),
                                  parent_directory(path_).string(), e.code().message()));
  }
  watch_ = std::make_unique<FileWatch>(path_);
}

void MetricBuffer::open() {
  std::string damage;
  try {
    check_file(path_);  // before anything writes: a foreign file is moved aside as it was
    start_queue();
    return;
  } catch (const Damage& e) {
    damage = e.what();
  } catch (const SqliteError& e) {
    if (!e.is_corruption()) throw BufferError(fmt::format("buffer {} cannot be opened: {}", path_.string(), e.what()));
    damage = e.what();
  }
  move_aside(damage);
  try {
    check_file(path_);
    start_queue();
  } catch (const SqliteError& e) {
    throw BufferError(fmt::format("buffer {} cannot be opened: {}", path_.string(), e.what()));
  }
}

void MetricBuffer::move_aside(const std::string& reason) {
  if (queue_) earlier_sync_points_ += queue_->sync_points();
  // Closed first: SQLite's clean-up on close (a checkpoint, removing the
  // -wal and -shm) then happens under the old names, before they move.
  queue_.reset();
  watch_.reset();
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
  // What was pending named rows of the damaged file; the new one hands out
  // its ids afresh.
  pending_deletes_.clear();
  pending_acks_.clear();
}

void MetricBuffer::replace_deleted_file() {
  if (!watch_ || watch_->still_at(path_)) return;
  // The old handle still reads the deleted file: carry everything over with
  // its ids, so that what is pending and every reader's progress still
  // name the same rows.
  SampleQueue::Contents carried;
  try {
    queue_->read_contents(carried);
  } catch (const SqliteError& e) {
    logger_->warning("buffer {}: rows of the deleted file could not be read: {}", path_.string(), e.what());
  }
  earlier_sync_points_ += queue_->sync_points();
  queue_.reset();
  watch_.reset();
  // What is left at the path beside the database belongs to the deleted
  // file; a new database must not pick up its log.
  for (const std::string_view suffix : {"-wal", "-shm"}) std::filesystem::remove(suffixed(path_, suffix));
  open();
  queue_->restore(carried);
  const auto delivered = std::count_if(carried.queued.begin(), carried.queued.end(), [&](const auto& row) {
    return pending_deletes_.contains(row.id);
  });
  logger_->warning("buffer {} was deleted while in use; opened a new file at the path and moved {} queued sample(s) into it",
                   path_.string(), carried.queued.size() - static_cast<std::size_t>(delivered));
}

void MetricBuffer::flush_pending() {
  if (!pending_deletes_.empty()) {
    const std::vector<std::int64_t> ids(pending_deletes_.begin(), pending_deletes_.end());
    if (despite_full_disk(*queue_, [&] { queue_->delete_ids(ids); })) pending_deletes_.clear();
  }
  for (auto pending = pending_acks_.begin(); pending != pending_acks_.end();) {
    const std::string& reader = pending->first;
    const std::int64_t through_id = pending->second;
    const bool done = despite_full_disk(*queue_, [&] { queue_->acknowledge(reader, through_id); });
    pending = done ? pending_acks_.erase(pending) : std::next(pending);
  }
}

template <typename Op>
auto MetricBuffer::guarded(Op op) -> decltype(op(std::declval<SampleQueue&>())) {
  queue();
  replace_deleted_file();
  flush_pending();
  try {
    return op(*queue_);
  } catch (const SqliteError& e) {
    if (!e.is_corruption()) throw;
    move_aside(e.what());
    open();
  }
  return op(*queue_);
}

// --- the queue's operations ---

void MetricBuffer::enqueue(std::string_view payload) {
  const std::string one[] = {std::string(payload)};
  enqueue_many(one);
}

void MetricBuffer::enqueue_many(std::span<const std::string> payloads) { store(payloads); }

bool MetricBuffer::store(std::span<const std::string> payloads) {
  if (payloads.empty()) return true;
  std::int64_t rows_evicted = 0;
  const bool written = guarded([&](SampleQueue& queue) {
    return despite_full_disk(queue, [&] { rows_evicted = queue.enqueue_many(payloads); });
  });
  if (!written) {
    if (disk_full_.fail(clock_())) {
      logger_->warning("buffer {}: disk full; new samples are dropped until space is freed", path_.string());
    }
    disk_full_.drop(static_cast<std::int64_t>(payloads.size()));
    return false;
  }
  if (on_rows_added_) on_rows_added_();
  if (disk_full_.active()) {
    logger_->info("buffer {}: writing again; {} sample(s) were dropped while the disk was full", path_.string(),
                  disk_full_.dropped());
    disk_full_.end();
  }
  evicted(rows_evicted);
  return true;
}

void MetricBuffer::evicted(std::int64_t rows) {
  if (rows <= 0) return;
  evicted_total_ += rows;
  evicted_in_episode_ += rows;
  if (!evicting_) {
    evicting_ = true;
    logger_->warning("buffer {}: max_items={} reached; the oldest samples are evicted ({} evicted so far)",
                     path_.string(), max_items_, evicted_total_);
  }
}

void MetricBuffer::below_max_items_again() {
  if (!evicting_ || queue_->stored() >= max_items_) return;
  logger_->info("buffer {}: below max_items={} again; {} sample(s) were evicted", path_.string(), max_items_,
                evicted_in_episode_);
  evicting_ = false;
  evicted_in_episode_ = 0;
}

std::vector<MetricBuffer::Row> MetricBuffer::peek_batch(std::int64_t n) {
  queue();  // a closed buffer fails even for an empty read
  if (n <= 0) return {};
  return guarded([&](SampleQueue& queue) {
    // Rows whose deletion a full disk refused were delivered: read past them.
    const auto skipped = static_cast<std::int64_t>(pending_deletes_.size());
    std::vector<Row> page = queue.peek_batch(n + skipped);
    std::erase_if(page, [&](const Row& row) { return pending_deletes_.contains(row.first); });
    if (static_cast<std::int64_t>(page.size()) > n) page.resize(static_cast<std::size_t>(n));
    return page;
  });
}

void MetricBuffer::delete_ids(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  guarded([&](SampleQueue& queue) {
    // Delivered already: what the disk refuses to delete is kept out of
    // reads until it takes it, so that it is not sent twice.
    if (!despite_full_disk(queue, [&] { queue.delete_ids(ids); })) pending_deletes_.insert(ids.begin(), ids.end());
  });
  below_max_items_again();
}

std::optional<double> MetricBuffer::oldest_queued_at() {
  return guarded([&](SampleQueue& queue) { return queue.oldest_queued_at(); });
}

std::int64_t MetricBuffer::count() {
  return guarded([&](SampleQueue& queue) {
    const std::int64_t rows = queue.count() - static_cast<std::int64_t>(pending_deletes_.size());
    return std::max<std::int64_t>(rows, 0);
  });
}

SampleQueue::Unread MetricBuffer::unread(std::string_view reader) {
  return guarded([&](SampleQueue& queue) { return queue.unread(reader); });
}

std::vector<SampleQueue::StoredRow> MetricBuffer::read(std::string_view reader, std::int64_t n) {
  return guarded([&](SampleQueue& queue) {
    const auto pending = pending_acks_.find(reader);
    return queue.read(reader, n, pending == pending_acks_.end() ? 0 : pending->second);
  });
}

void MetricBuffer::acknowledge(std::string_view reader, std::int64_t through_id) {
  guarded([&](SampleQueue& queue) {
    if (despite_full_disk(queue, [&] { queue.acknowledge(reader, through_id); })) return;
    auto [pending, added] = pending_acks_.try_emplace(std::string(reader), through_id);
    if (!added) pending->second = std::max(pending->second, through_id);
  });
  below_max_items_again();
}

void MetricBuffer::sync_if_due() {
  if (queue_) queue_->sync_if_due();
}

double MetricBuffer::seconds_until_sync_due() const {
  return queue_ ? queue_->seconds_until_sync_due() : std::numeric_limits<double>::infinity();
}

bool MetricBuffer::commits_wait_for_disk() { return queue().commits_wait_for_disk(); }

std::int64_t MetricBuffer::sync_points() const noexcept {
  return earlier_sync_points_ + (queue_ ? queue_->sync_points() : 0);
}

// --- failed statements ---

template <typename Self>
auto& MetricBuffer::episode(Self& self, BufferOperation operation) {
  switch (operation) {
    case BufferOperation::Insert: return self.insert_failures_;
    case BufferOperation::Read: return self.read_failures_;
    case BufferOperation::Delete: break;
  }
  return self.delete_failures_;
}

std::int64_t MetricBuffer::enqueue_or_drop(std::span<const std::string> payloads) {
  const auto samples = static_cast<std::int64_t>(payloads.size());
  if (insert_failures_.backing_off(clock_())) {
    insert_failures_.drop(samples);
    dropped_.write_failed += samples;
    return samples;
  }
  bool stored = false;
  try {
    stored = store(payloads);
  } catch (...) {
    insert_failures_.drop(samples);
    dropped_.write_failed += samples;
    failed(BufferOperation::Insert, std::current_exception());
    return samples;
  }
  recovered(BufferOperation::Insert);
  if (stored) return 0;
  dropped_.disk_full += samples;
  return samples;
}

void MetricBuffer::failed(BufferOperation operation, const std::exception_ptr& failure) {
  FailureEpisode& run = episode(*this, operation);
  const double now = clock_();
  const std::string reason = failure_text(failure);
  if (run.fail(now)) {
    failure_logger_->warning("buffer {}: {} failed: {}; retrying with back-off", path_.string(),
                             operation_name(operation), reason);
  }
  if (!run.past_limit(now) || gave_up_) return;
  const std::string text = fmt::format("buffer {}: {} has failed for {}s without a success: {}", path_.string(),
                                       operation_name(operation), number_text(run.limit_sec()), reason);
  failure_logger_->error("{}", text);
  gave_up_ = std::make_exception_ptr(BufferError(text));
  if (on_gave_up_) on_gave_up_(gave_up_);
}

void MetricBuffer::recovered(BufferOperation operation) {
  FailureEpisode& run = episode(*this, operation);
  if (!run.active()) return;
  if (run.dropped() > 0) {
    failure_logger_->info("buffer {}: {} works again after {} failed attempt(s); {} sample(s) were dropped",
                          path_.string(), operation_name(operation), run.failures(), run.dropped());
  } else {
    failure_logger_->info("buffer {}: {} works again after {} failed attempt(s)", path_.string(),
                          operation_name(operation), run.failures());
  }
  run.end();
}

double MetricBuffer::retry_delay(BufferOperation operation) const { return episode(*this, operation).retry_delay(clock_()); }

bool MetricBuffer::failing() const noexcept {
  return insert_failures_.active() || read_failures_.active() || delete_failures_.active();
}

}  // namespace dorvane
