// The offline sample buffer: a durable, ordered queue of sample payloads in
// one SQLite database, bounded by a maximum row count beyond which the oldest
// rows give way. Order everywhere is queued_at ascending, then id ascending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/timestamp.h"

namespace dorvane {

// The directory that holds the database at `db_path` ("." for a bare name).
std::filesystem::path parent_directory(const std::filesystem::path& db_path);

// The existing directory whose mode the buffer sets to 0700, resolved; nothing
// when it is the file system root (a bare file name in a service whose working
// directory is "/" must not lock every other user out of the whole tree) or
// when it cannot be resolved.
std::optional<std::filesystem::path> directory_to_restrict(const std::filesystem::path& db_path);

class MetricBuffer {
 public:
  using Row = std::pair<std::int64_t, std::string>;  // id, payload

  // Opens or creates the database at `path`, creating its parent directory and
  // setting that directory's mode to 0700 (see directory_to_restrict). Throws std::invalid_argument
  // "max_items must be positive" before touching the file system; errors of the
  // file system or of SQLite reach the caller as they are.
  MetricBuffer(std::filesystem::path path, std::int64_t max_items, Clock wall_clock = wall_now);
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
  // Closes the connection; closing again does nothing. Other operations on a
  // closed buffer throw std::logic_error.
  void close() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::int64_t max_items() const noexcept { return max_items_; }

 private:
  struct Connection;

  Connection& _connection();
  void _insert(Connection& conn, std::span<const std::string> payloads);
  void _evict(Connection& conn);

  std::filesystem::path path_;
  std::int64_t max_items_;
  Clock wall_clock_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace dorvane
