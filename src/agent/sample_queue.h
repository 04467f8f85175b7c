// The sample queue: a durable, ordered queue of sample payloads in one SQLite
// database file, bounded by a maximum row count beyond which the oldest rows
// give way. It is the file, its statements, its sync points and its
// eviction; keeping the file alive (damage, deletion, a full disk, the lock)
// is MetricBuffer's part (agent/buffer.h).
//
// Readers. The primary reader (the backend session's drain) pages through
// the table `samples` oldest first (queued_at ascending, then id ascending)
// with peek_batch and removes what it sent with delete_ids. With no other
// reader that is all there is: the file holds `samples`, its index and
// SQLite's own sqlite_sequence, and every statement is the one the queue has
// always run.
//
// Extra readers are named in Options::readers. Each reads in id order and
// keeps its progress, the highest id it is done with, in the table
// `readers` of the same file. A row the primary reader deletes while an
// extra reader still needs it (its id is above the lowest progress) is moved
// into the table `held`, of the same columns as `samples`; an extra reader
// reads the rows above its progress from both tables. Acknowledging moves
// the reader's progress on and removes the held rows every reader has
// passed. So:
// - A row leaves the file once every reader is done with it.
// - A reader that is down holds nobody back: the primary's rows move aside,
//   and an extra reader reads past rows the primary still needs.
// - Reads are range seeks on the id (the rowid of both tables), merged in id
//   order: no read walks over rows another reader already took.
// - Ids are handed out in increasing order and never reused (AUTOINCREMENT),
//   so a cursor on the id skips nothing when the wall clock steps back.
// - max_items bounds every row stored, held ones included. Eviction takes
//   held rows first (the primary already has them; a slow reader loses its
//   oldest), then the oldest of `samples` in the primary's order.
// - The side tables exist only while an extra reader is configured. At
//   opening, the progress of a reader no longer named is dropped with the
//   held rows only it needed; opened with no extra reader, the file goes back
//   to the single-reader form. A newly named reader starts before the oldest
//   row stored.
//
// The queue is single-threaded: one connection, used from one thread, and
// assumes it is the only writer of the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/logging.h"

namespace dorvane {

// The directory that holds the database at `db_path` ("." for a bare name).
std::filesystem::path parent_directory(const std::filesystem::path& db_path);

// Creates each missing directory of `directory`, outermost first, with mode
// 0700 whatever the umask, and returns the ones it created. A directory that
// exists already keeps its mode: the path may lead through directories that
// other users share, such as a sticky /tmp. A symbolic link among the
// existing components is followed; a directory just created is entered
// without following one. Throws std::filesystem::filesystem_error naming
// the component that failed ("Not a directory" for a file in the way).
std::vector<std::filesystem::path> create_private_directories(const std::filesystem::path& directory);

// When a committed sample reaches the disk. Normal: a commit is in the
// operating system's hands when it returns (a killed process loses nothing)
// and the log is synced within SYNC_POINT_INTERVAL_SEC of the first sample
// committed since the last sync point. Full: every commit waits for the disk.
enum class QueueSync { Normal, Full };

// Under QueueSync::Normal, the longest a committed sample waits for a sync
// point of the write-ahead log: what an operating-system crash or a power loss
// can take. Two sync points are never closer than this either.
inline constexpr double SYNC_POINT_INTERVAL_SEC = 1.0;

// Bytes the write-ahead log is cut back to after a checkpoint, so that space
// freed on a full disk is not taken again by an old, large log.
inline constexpr std::int64_t WAL_SIZE_LIMIT_BYTES = 1 << 20;

// How long a statement waits for another process holding a lock on the file
// before it fails with SQLITE_BUSY. Our own writes take milliseconds; five
// seconds outlasts an external reader or a checkpoint without stalling the
// event loop for long when something is truly stuck.
inline constexpr std::chrono::milliseconds QUEUE_BUSY_TIMEOUT{5000};

class SampleQueue {
 public:
  using Row = std::pair<std::int64_t, std::string>;  // id, payload

  struct Options {
    Clock wall_clock = wall_now;  // stamps queued_at
    QueueSync sync = QueueSync::Normal;
    Clock sync_clock = monotonic_now;  // spaces the sync points
    // The extra readers, by name (distinct, not empty); none: the primary
    // reader alone.
    std::vector<std::string> readers;
    Logger* logger = nullptr;  // default: dorvane_agent.buffer
  };

  // What a file holds, to carry a queue over into another file with its ids.
  struct StoredRow {
    std::int64_t id = 0;
    std::string payload;
    double queued_at = 0.0;
  };
  struct Contents {
    std::vector<StoredRow> queued;  // `samples`, in the primary reader's order
    std::vector<StoredRow> held;    // in id order
    std::vector<std::pair<std::string, std::int64_t>> progress;  // reader, highest id done
    std::int64_t last_id = 0;  // the highest id ever handed out
  };

  // Opens or creates the database at `path`, creating its missing parent
  // directories with mode 0700 (see create_private_directories; one that
  // exists keeps its mode). Throws std::invalid_argument "max_items must be
  // positive" before touching the file system, and for a reader name that is
  // empty or repeated; errors of the file system or of SQLite reach the
  // caller as they are.
  SampleQueue(std::filesystem::path path, std::int64_t max_items, Clock wall_clock = wall_now);
  SampleQueue(std::filesystem::path path, std::int64_t max_items, Options options);
  ~SampleQueue();
  SampleQueue(SampleQueue&&) noexcept;
  SampleQueue& operator=(SampleQueue&&) noexcept;
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  // Queues one payload stamped with the wall clock now.
  std::int64_t enqueue(std::string_view payload);
  // Queues the payloads in list order under one stamp, in one transaction that
  // also evicts the oldest rows beyond max_items, and returns the number of
  // rows evicted. An empty list does nothing.
  std::int64_t enqueue_many(std::span<const std::string> payloads);

  // The primary reader. Up to `n` of the oldest rows of `samples`, without
  // removing them.
  std::vector<Row> peek_batch(std::int64_t n);
  // The "delete" operation (a C++ keyword, hence the name): the primary
  // reader is done with these ids; absent ids are ignored, an empty list does
  // nothing. A row an extra reader still needs moves to `held`.
  void delete_ids(std::span<const std::int64_t> ids);
  // Rows the primary reader has not deleted.
  std::int64_t count();
  // When the oldest row of `samples` was queued (wall clock); none when empty.
  std::optional<double> oldest_queued_at();
  // Every row the file holds: count() and the held rows.
  std::int64_t stored();

  // An extra reader. Up to `n` rows in id order above its progress and above
  // `after` (which lets a caller read past an acknowledgement not yet
  // written). Throws std::invalid_argument for a name not configured.
  std::vector<StoredRow> read(std::string_view reader, std::int64_t n, std::int64_t after = 0);
  // The reader is done with every row up to `through_id` (an id above the
  // last one handed out counts as that one); a lower id than its progress
  // changes nothing. Durable when it returns.
  void acknowledge(std::string_view reader, std::int64_t through_id);
  // The rows an extra reader is not done with: how many, and when the oldest
  // of them was queued (none when there is none).
  struct Unread {
    std::int64_t rows = 0;
    std::optional<double> oldest_queued_at;
  };
  Unread unread(std::string_view reader);
  // The highest id the reader is done with (0 before its first).
  std::int64_t progress(std::string_view reader) const;
  const std::vector<std::string>& readers() const noexcept { return reader_names_; }

  // Under QueueSync::Normal: syncs the write-ahead log once the first sample
  // committed since the last sync point is SYNC_POINT_INTERVAL_SEC old. A
  // deletion alone calls for none: losing one to a power cut only sends its
  // samples again; the next sync point takes it along. Every write calls
  // this; the runtime also calls it while idle, so that the last samples of a
  // burst are synced as well.
  void sync_if_due();
  // Seconds until sync_if_due would make a sync point: 0 when one is due,
  // infinity when no committed sample waits for one (always under Full).
  double seconds_until_sync_due() const;
  // Sync points made so far (Normal only; under Full SQLite syncs every commit).
  std::int64_t sync_points() const noexcept { return sync_points_; }
  // True when SQLite waits for the disk at every commit (PRAGMA synchronous),
  // as the open connection reports it.
  bool commits_wait_for_disk();
  // A truncating checkpoint, best effort: hands the log's space back to the
  // file system. The primary's deletions make one by themselves once the
  // queue has drained and the log has outgrown WAL_SIZE_LIMIT_BYTES.
  void checkpoint_truncate() noexcept;

  // Reads everything the file holds into `into`; what was read before a
  // failure stays there.
  void read_contents(Contents& into);
  // Writes `contents` into this queue, which must be empty, keeping the ids:
  // rows, held rows, the progress of the readers configured here, and the
  // highest id handed out. One transaction.
  void restore(const Contents& contents);

  // Closes the connection; closing again does nothing. Other operations on a
  // closed queue throw std::logic_error.
  void close() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::int64_t max_items() const noexcept { return max_items_; }

 private:
  struct Connection;

  Connection& connection();
  std::size_t reader_index(std::string_view reader) const;
  void load_progress(Connection& conn);
  void insert(Connection& conn, std::span<const std::string> payloads);
  std::int64_t evict(Connection& conn);
  std::int64_t count(Connection& conn);
  std::int64_t held_count(Connection& conn);
  void delete_rows(Connection& conn, std::span<const std::int64_t> ids);
  void truncate_wal_when_drained(Connection& conn);
  enum class CommitKind { AddsSamples, DeletesOnly };
  void committed(CommitKind kind);

  std::filesystem::path path_;
  std::int64_t max_items_;
  Clock wall_clock_;
  QueueSync sync_ = QueueSync::Normal;
  Clock sync_clock_;
  Logger* logger_;
  std::vector<std::string> reader_names_;
  std::vector<std::int64_t> progress_;  // by reader index, as committed
  // When the first sample not yet synced was committed; none when all are.
  std::optional<double> unsynced_since_;
  std::int64_t sync_points_ = 0;
  std::unique_ptr<Connection> conn_;
};

}  // namespace dorvane
