#include "agent/buffer.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/sqlite.h"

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

std::string delete_sql(std::size_t id_count) {
  std::string sql = "DELETE FROM samples WHERE id IN (";
  for (std::size_t i = 0; i < id_count; ++i) sql += i ? ",?" : "?";
  sql += ")";
  return sql;
}

// The parent directory, with all missing ancestors, then mode 0700 on it.
void prepare_directory(const std::filesystem::path& path) {
  std::filesystem::create_directories(parent_directory(path));
  if (const auto directory = directory_to_restrict(path)) {
    std::error_code ignored;  // a refused chmod (another owner, say) is not an error
    std::filesystem::permissions(*directory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
  }
}

}  // namespace

std::filesystem::path parent_directory(const std::filesystem::path& db_path) {
  const std::filesystem::path parent = db_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;  // a bare name lives in the working directory
}

std::optional<std::filesystem::path> directory_to_restrict(const std::filesystem::path& db_path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(parent_directory(db_path), ec);
  if (ec || resolved == resolved.root_path()) return std::nullopt;
  return resolved;
}

struct MetricBuffer::Connection {
  explicit Connection(const std::filesystem::path& path)
      : db(open(path)),
        insert(db.prepare(INSERT_SQL)),
        read(db.prepare(READ_SQL)),
        count(db.prepare(COUNT_SQL)),
        evict(db.prepare(EVICT_SQL)),
        delete_by_size(CACHED_DELETE_SIZES + 1) {}

  static Database open(const std::filesystem::path& path) {
    Database db(path.string());
    db.set_busy_timeout(BUSY_TIMEOUT);
    db.exec("PRAGMA journal_mode=WAL");  // the mode reported back is not examined
    Transaction schema(db);
    db.exec(CREATE_TABLE);
    db.exec(CREATE_INDEX);
    schema.commit();
    return db;
  }

  Statement& delete_statement(std::size_t id_count) {
    auto& cached = delete_by_size[id_count];
    if (!cached) cached.emplace(db.prepare(delete_sql(id_count)));
    return *cached;
  }

  // Declared first so that it is destroyed after the statements.
  Database db;
  Statement insert;
  Statement read;
  Statement count;
  Statement evict;
  std::vector<std::optional<Statement>> delete_by_size;  // index: number of ids
};

MetricBuffer::MetricBuffer(std::filesystem::path path, std::int64_t max_items, Clock wall_clock)
    : path_(std::move(path)), max_items_(max_items), wall_clock_(std::move(wall_clock)) {
  if (max_items_ <= 0) throw std::invalid_argument("max_items must be positive");
  prepare_directory(path_);
  conn_ = std::make_unique<Connection>(path_);
}

MetricBuffer::~MetricBuffer() { close(); }
MetricBuffer::MetricBuffer(MetricBuffer&&) noexcept = default;
MetricBuffer& MetricBuffer::operator=(MetricBuffer&&) noexcept = default;

void MetricBuffer::close() noexcept { conn_.reset(); }

MetricBuffer::Connection& MetricBuffer::_connection() {
  if (!conn_) throw std::logic_error("the sample buffer is closed");
  return *conn_;
}

void MetricBuffer::enqueue(std::string_view payload) {
  const std::string one[] = {std::string(payload)};
  enqueue_many(one);
}

void MetricBuffer::enqueue_many(std::span<const std::string> payloads) {
  if (payloads.empty()) return;
  Connection& conn = _connection();
  Transaction tx(conn.db);
  _insert(conn, payloads);
  _evict(conn);
  tx.commit();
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

void MetricBuffer::_evict(Connection& conn) {
  const std::int64_t excess = count() - max_items_;
  if (excess <= 0) return;
  StatementReset reset(conn.evict);
  conn.evict.bind(1, excess);
  conn.evict.step();
}

std::vector<MetricBuffer::Row> MetricBuffer::peek_batch(std::int64_t n) {
  Connection& conn = _connection();
  std::vector<Row> rows;
  // SQLite reads a negative LIMIT as "no limit"; "up to n rows" means none.
  if (n <= 0) return rows;
  StatementReset reset(conn.read);
  conn.read.bind(1, n);
  while (conn.read.step()) rows.emplace_back(conn.read.column_int64(0), conn.read.column_text(1));
  return rows;
}

void MetricBuffer::delete_ids(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  Connection& conn = _connection();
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
}

std::int64_t MetricBuffer::count() {
  Connection& conn = _connection();
  StatementReset reset(conn.count);
  conn.count.step();
  return conn.count.column_int64(0);
}

}  // namespace dorvane
