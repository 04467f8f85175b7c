// The offline sample buffer as the service runs it: a SampleQueue
// (agent/sample_queue.h) and the keeper of its file. MetricBuffer owns the
// file's life and the one policy for failures of the buffer:
// - At opening it refuses a path the process may not write with a message
//   that names the fix, holds an advisory lock on "{path}.lock" for its life
//   (a second agent on the same file is refused), and moves a damaged or
//   foreign database aside and starts an empty one.
// - While open it does the same for corruption met by a statement, opens a
//   new file when the old one was deleted (carrying its rows, ids, held rows
//   and readers' progress over), and on a full disk drops new samples (one
//   warning per episode) and keeps deletions the disk refused pending, out
//   of reads, until it takes them.
// - It reports eviction once per episode.
// - It times runs of failed statements (FailureEpisode): one warning when a
//   run starts, attempts spaced by a doubling back-off, a line when the
//   statement works again, and past the limit an error that ends the agent.
//   The disk-full episode is the same bookkeeping without back-off or limit.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sample_queue.h"
#include "core/clock.h"
#include "core/logging.h"

namespace dorvane {

// A failure of the buffer that names its file: the text is meant for the
// operator as it stands ("buffer /var/lib/... is not writable by ...").
class BufferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds of continuous failure of one kind of buffer statement (insert,
// read, delete; a full disk aside) after which the agent gives up and ends
// with an error that names the file, so that the service manager shows it.
inline constexpr double BUFFER_FAILURE_LIMIT_SEC = 60.0;

// Seconds before the first retry of a failed buffer statement; each further
// failure doubles it, up to BUFFER_RETRY_MAX_SEC.
inline constexpr double BUFFER_RETRY_SEC = 1.0;
inline constexpr double BUFFER_RETRY_MAX_SEC = 8.0;

// The kinds of statement whose failures are timed, each in its own episode.
enum class BufferOperation { Insert, Read, Delete };

// A run of failures of one kind, from its first failure to the next success.
class FailureEpisode {
 public:
  // `limit_sec`: how long the run may last; infinity for no limit.
  explicit FailureEpisode(double limit_sec) : limit_sec_(limit_sec) {}

  // Counts a failure at clock time `now` and spaces the next attempt; true
  // when it starts the episode.
  bool fail(double now);
  void drop(std::int64_t samples) noexcept { dropped_ += samples; }
  // Ends the episode (nothing when none runs).
  void end() noexcept { *this = FailureEpisode(limit_sec_); }

  bool active() const noexcept { return since_.has_value(); }
  double limit_sec() const noexcept { return limit_sec_; }
  int failures() const noexcept { return failures_; }
  std::int64_t dropped() const noexcept { return dropped_; }
  // True while the back-off after the last failure runs.
  bool backing_off(double now) const noexcept { return active() && now < next_attempt_; }
  // True once the run has lasted the limit.
  bool past_limit(double now) const noexcept { return active() && now - *since_ >= limit_sec_; }
  // Seconds to wait before the next attempt: doubling from BUFFER_RETRY_SEC,
  // capped at BUFFER_RETRY_MAX_SEC, and never past the moment the limit is
  // reached.
  double retry_delay(double now) const noexcept;

 private:
  double limit_sec_;
  std::optional<double> since_;  // clock time of the first failure
  int failures_ = 0;
  std::int64_t dropped_ = 0;  // samples not queued
  double next_attempt_ = 0.0;
};

class MetricBuffer {
 public:
  using Row = SampleQueue::Row;

  struct Options {
    Clock wall_clock = wall_now;    // stamps the rows and the names of files moved aside
    Clock clock = monotonic_now;    // spaces the sync points, times failure episodes
    QueueSync sync = QueueSync::Normal;
    std::vector<std::string> readers;  // the queue's extra readers
    double failure_limit_sec = BUFFER_FAILURE_LIMIT_SEC;
    Logger* logger = nullptr;  // default: dorvane_agent.buffer
    // Failed statements are the agent's to report; default: dorvane_agent.runtime.
    Logger* failure_logger = nullptr;
  };

  // Opens or creates the database at `path` (see SampleQueue), creating its
  // missing parent directories with mode 0700. Throws std::invalid_argument
  // "max_items must be positive" before touching the file system, and
  // BufferError for a path it cannot create, write, lock or open.
  MetricBuffer(std::filesystem::path path, std::int64_t max_items);
  MetricBuffer(std::filesystem::path path, std::int64_t max_items, Options options);
  ~MetricBuffer();
  MetricBuffer(MetricBuffer&&) noexcept;
  MetricBuffer& operator=(MetricBuffer&&) noexcept;
  MetricBuffer(const MetricBuffer&) = delete;
  MetricBuffer& operator=(const MetricBuffer&) = delete;

  // The queue's operations (see SampleQueue), kept alive by the keeper. On a
  // full disk an insert drops its samples and returns; a deletion or an
  // acknowledgement is kept pending.
  void enqueue(std::string_view payload);
  void enqueue_many(std::span<const std::string> payloads);
  std::vector<Row> peek_batch(std::int64_t n);
  void delete_ids(std::span<const std::int64_t> ids);
  std::int64_t count();
  std::optional<double> oldest_queued_at();
  std::vector<SampleQueue::StoredRow> read(std::string_view reader, std::int64_t n);
  void acknowledge(std::string_view reader, std::int64_t through_id);
  SampleQueue::Unread unread(std::string_view reader);
  void sync_if_due();
  double seconds_until_sync_due() const;
  bool commits_wait_for_disk();
  std::int64_t sync_points() const noexcept;
  // Called after every insert that committed rows, so that a reader can wait
  // for rows instead of looking again and again.
  void on_rows_added(std::function<void()> listener) { on_rows_added_ = std::move(listener); }
  // Closes the file and lets go of the lock; closing again does nothing.
  // Other operations on a closed buffer throw std::logic_error.
  void close() noexcept;

  // The samples of one turn of collection, under the insert episode: while
  // inserts fail, an attempt is made only once the back-off has passed. The
  // samples in between, those of a failed insert and those a full disk
  // refused are dropped. Returns how many were dropped; a failure of the
  // file is reported, not thrown.
  std::int64_t enqueue_or_drop(std::span<const std::string> payloads);
  // A statement of `operation` failed: the first failure of an episode logs a
  // WARNING; once the episode has lasted the limit, the error that ends the
  // agent is logged and handed to the on_gave_up listener (once).
  void failed(BufferOperation operation, const std::exception_ptr& failure);
  // A statement of `operation` worked: ends its episode with an INFO line.
  void recovered(BufferOperation operation);
  // Seconds to wait before `operation` is tried again.
  double retry_delay(BufferOperation operation) const;
  // True while some kind of statement keeps failing.
  bool failing() const noexcept;
  void on_gave_up(std::function<void(const std::exception_ptr&)> listener) { on_gave_up_ = std::move(listener); }

  const std::filesystem::path& path() const noexcept { return path_; }
  std::int64_t max_items() const noexcept { return max_items_; }
  // Samples dropped in the current disk-full episode (0 outside one).
  std::int64_t dropped_while_full() const noexcept { return disk_full_.dropped(); }
  // Rows evicted to keep max_items since the buffer was opened.
  std::int64_t evicted_total() const noexcept { return evicted_total_; }
  // Samples enqueue_or_drop dropped since the buffer was opened, by why.
  struct DropCounts {
    std::int64_t disk_full = 0;     // refused by a full disk
    std::int64_t write_failed = 0;  // of a failed insert, or of one not tried while inserts fail
  };
  const DropCounts& dropped_total() const noexcept { return dropped_; }

 private:
  class Lock;
  class FileWatch;

  SampleQueue& queue();
  void check_writable() const;
  void open();
  void start_queue();
  void move_aside(const std::string& reason);
  void replace_deleted_file();
  void flush_pending();
  // Inserts; false when a full disk refused the samples.
  bool store(std::span<const std::string> payloads);
  void evicted(std::int64_t rows);
  void below_max_items_again();
  // Runs `op` on the queue; first replaces a deleted file and retries what
  // is pending, and on corruption moves the file aside and runs `op` once
  // more on the fresh one.
  template <typename Op>
  auto guarded(Op op) -> decltype(op(std::declval<SampleQueue&>()));
  template <typename Self>
  static auto& episode(Self& self, BufferOperation operation);

  std::filesystem::path path_;
  std::int64_t max_items_;
  Clock wall_clock_;
  Clock clock_;
  QueueSync sync_;
  std::vector<std::string> readers_;
  Logger* logger_;
  Logger* failure_logger_;
  std::function<void()> on_rows_added_;
  std::function<void(const std::exception_ptr&)> on_gave_up_;
  // Closed in reverse: the queue, then the watch of its file, then the lock.
  std::unique_ptr<Lock> lock_;
  std::unique_ptr<FileWatch> watch_;
  std::unique_ptr<SampleQueue> queue_;
  std::int64_t earlier_sync_points_ = 0;  // of queues replaced by a new file
  // Disk-full episode, and what a full disk refused to delete or acknowledge
  // (delivered already: kept out of reads until the disk takes it).
  FailureEpisode disk_full_;
  std::set<std::int64_t> pending_deletes_;
  std::map<std::string, std::int64_t, std::less<>> pending_acks_;
  // Eviction episode: rows evicted since the queue last reached max_items,
  // and over the buffer's life.
  bool evicting_ = false;
  std::int64_t evicted_in_episode_ = 0;
  std::int64_t evicted_total_ = 0;
  DropCounts dropped_;
  // Failed statements.
  FailureEpisode insert_failures_;
  FailureEpisode read_failures_;
  FailureEpisode delete_failures_;
  std::exception_ptr gave_up_;
};

}  // namespace dorvane
