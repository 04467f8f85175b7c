// The offline sample buffer: a durable, ordered queue of sample payloads in
// one SQLite database, bounded by a maximum row count beyond which the oldest
// rows give way. Order everywhere is queued_at ascending, then id ascending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/timestamp.h"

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

// A failure of the buffer that names its file: the text is meant for the
// operator as it stands ("buffer /var/lib/... is not writable by ...").
class BufferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Under BufferSync::Normal, the longest a committed sample waits for a sync
// point of the write-ahead log: what an operating-system crash or a power loss
// can take. Two sync points are never closer than this either.
inline constexpr double SYNC_POINT_INTERVAL_SEC = 1.0;

// Bytes the write-ahead log is cut back to after a checkpoint, so that space
// freed on a full disk is not taken again by an old, large log.
inline constexpr std::int64_t WAL_SIZE_LIMIT_BYTES = 1 << 20;

class MetricBuffer {
 public:
  using Row = std::pair<std::int64_t, std::string>;  // id, payload

  struct Options {
    Clock wall_clock = wall_now;
    Logger* logger = nullptr;  // default: dorvane_agent.buffer
    // Service mode. At opening: refuse a file or directory the process may
    // not write with a message that names the fix, and move a damaged or
    // foreign database aside and start an empty one. While open: the same for
    // corruption met by a statement, a new file when the old one was deleted,
    // and a full disk that drops new samples (one warning per episode)
    // instead of failing every write.
    bool heal = false;
    // Holds an advisory lock on "{path}.lock" for the buffer's life, so a
    // second agent on the same file is refused at start. The lock file is
    // opened without following a symbolic link: one there is refused.
    bool exclusive = false;
    // Normal: a commit is in the operating system's hands when it returns
    // (a killed process loses nothing) and the log is synced within
    // SYNC_POINT_INTERVAL_SEC of the first sample committed since the last
    // sync point. Full: every commit waits for the disk.
    BufferSync sync = BufferSync::Normal;
    Clock sync_clock = monotonic_now;  // spaces the sync points
  };

  // Opens or creates the database at `path`, creating its missing parent
  // directories with mode 0700 (see create_private_directories; one that
  // exists keeps its mode). Throws std::invalid_argument "max_items must be
  // positive" before touching the file system; errors of the file system or
  // of SQLite reach the caller as they are.
  MetricBuffer(std::filesystem::path path, std::int64_t max_items, Clock wall_clock = wall_now);
  MetricBuffer(std::filesystem::path path, std::int64_t max_items, Options options);
  ~MetricBuffer();
  MetricBuffer(MetricBuffer&&) noexcept;
  MetricBuffer& operator=(MetricBuffer&&) noexcept;
  MetricBuffer(const MetricBuffer&) = delete;
  MetricBuffer& operator=(const MetricBuffer&) = delete;

  // Queues one payload stamped with the wall clock now.
  void enqueue(std::string_view payload);
  // Queues the payloads in list order under one stamp, in one transaction that
  // also evicts the oldest rows beyond max_items. An empty list does nothing.
  void enqueue_many(std::span<const std::string> payloads);
  // Up to `n` of the oldest rows, without removing them.
  std::vector<Row> peek_batch(std::int64_t n);
  // The "delete" operation (a C++ keyword, hence the name): removes the rows
  // with these ids; absent ids are ignored, an empty list does nothing.
  void delete_ids(std::span<const std::int64_t> ids);
  std::int64_t count();
  // Under BufferSync::Normal: syncs the write-ahead log once the first sample
  // committed since the last sync point is SYNC_POINT_INTERVAL_SEC old. A
  // deletion alone calls for none: losing one to a power cut only sends its
  // samples again; the next sync point takes it along. Every write calls
  // this; the runtime also calls it while idle, so that the last samples of a
  // burst are synced as well.
  void sync_if_due();
  // Seconds until sync_if_due would make a sync point: 0 when one is due,
  // infinity when no committed sample waits for one (always under Full).
  double seconds_until_sync_due() const;
  // Called after every insert that committed rows, so that a reader can wait
  // for rows instead of looking again and again.
  void on_rows_added(std::function<void()> listener) { on_rows_added_ = std::move(listener); }
  // Sync points made so far (Normal only; under Full SQLite syncs every commit).
  std::int64_t sync_points() const noexcept { return sync_points_; }
  // True when SQLite waits for the disk at every commit (PRAGMA synchronous),
  // as the open connection reports it.
  bool commits_wait_for_disk();
  // Closes the connection; closing again does nothing. Other operations on a
  // closed buffer throw std::logic_error.
  void close() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::int64_t max_items() const noexcept { return max_items_; }
  // Samples dropped in the current disk-full episode (0 outside one).
  std::int64_t dropped_while_full() const noexcept { return dropped_while_full_; }
  // Rows evicted to keep max_items since the buffer was opened.
  std::int64_t evicted_total() const noexcept { return evicted_total_; }

 private:
  struct Connection;
  class Lock;

  Connection& _connection();
  void _open();
  void _insert(Connection& conn, std::span<const std::string> payloads);
  // Returns the number of rows evicted.
  std::int64_t _evict(Connection& conn);
  std::int64_t _count(Connection& conn);
  void _delete_rows(Connection& conn, std::span<const std::int64_t> ids);
  void _check_writable() const;
  void _move_aside(const std::string& reason);
  void _replace_deleted_file();
  void _flush_pending_deletes();
  void _checkpoint_truncate(Connection& conn) noexcept;
  void _truncate_wal_when_drained(Connection& conn);
  enum class CommitKind { AddsSamples, DeletesOnly };
  void _committed(CommitKind kind);
  // Runs `op` on the connection; in service mode first replaces a deleted
  // file, and on corruption moves the file aside and runs `op` once more on
  // the fresh one.
  template <typename Op>
  auto _guarded(Op op) -> decltype(op(std::declval<Connection&>()));

  std::filesystem::path path_;
  std::int64_t max_items_;
  Clock wall_clock_;
  Logger* logger_;
  bool heal_ = false;
  BufferSync sync_ = BufferSync::Normal;
  Clock sync_clock_;
  // When the first sample not yet synced was committed; none when all are.
  std::optional<double> unsynced_since_;
  std::int64_t sync_points_ = 0;
  std::function<void()> on_rows_added_;
  std::unique_ptr<Lock> lock_;
  std::unique_ptr<Connection> conn_;
  // Disk-full episode: samples dropped so far, and rows already delivered
  // whose deletion the full disk refused (kept out of reads until it works).
  bool disk_full_ = false;
  std::int64_t dropped_while_full_ = 0;
  std::set<std::int64_t> pending_deletes_;
  // Eviction episode: rows evicted since the queue last reached max_items,
  // and over the buffer's life.
  bool evicting_ = false;
  std::int64_t evicted_in_episode_ = 0;
  std::int64_t evicted_total_ = 0;
};

}  // namespace dorvane
