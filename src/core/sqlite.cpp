#include "core/sqlite.h"

#include <sqlite3.h>

namespace dorvane {

SqliteError::SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

// Extended result codes carry the primary code in their low byte.
bool SqliteError::is_corruption() const noexcept {
  const int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool SqliteError::is_disk_full() const noexcept { return (code_ & 0xff) == SQLITE_FULL; }

void check(sqlite3* db, int result_code) {
  if (result_code == SQLITE_OK || result_code == SQLITE_ROW || result_code == SQLITE_DONE) return;
  throw SqliteError(result_code, db ? sqlite3_errmsg(db) : sqlite3_errstr(result_code));
}

// --- Statement ---

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &raw, nullptr);
  stmt_.reset(raw);
  check(db, rc);
}

void Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_.get(), index, value));
}

void Statement::bind(int index, double value) { check(db_, sqlite3_bind_double(stmt_.get(), index, value)); }

void Statement::bind(int index, std::string_view text) {
  check(db_, sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  check(db_, rc);
  return rc == SQLITE_ROW;
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_.get(), index); }

std::string Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)));
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

// --- Database ---

// close_v2 defers the close until the last statement is finalized, so the
// order in which owners let go of statements and connection does not matter.
void Database::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Database::Database(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);  // a handle comes back even when opening failed, and must be closed
  if (!raw) throw SqliteError(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  check(raw, rc);
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec wants a terminated string.
  const std::string text(sql);
  check(db_.get(), sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr));
}

Statement Database::prepare(std::string_view sql) { return Statement(db_.get(), sql); }

void Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  check(db_.get(), sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count())));
}

int Database::max_parameters() const { return sqlite3_limit(db_.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

// --- Transaction ---

// IMMEDIATE takes the write lock at once, so waiting for another writer
// happens here, under the busy timeout, rather than half-way through.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (committed_ || !db_.is_open()) return;
  // Nothing to report from a destructor; a failed rollback leaves SQLite to
  // roll back when the connection closes.
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  committed_ = true;
}

}  // namespace dorvane
