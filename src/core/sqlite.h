// A small RAII wrapper over the SQLite 3 C API: a database handle, prepared
// statements and a transaction guard. The C header stays out of this one.
//
//   Database db("buffer.sqlite");
//   Statement insert = db.prepare("INSERT INTO t (x) VALUES (?)");
//   Transaction tx(db);
//   {
//     StatementReset reset(insert);
//     insert.bind(1, "text");
//     insert.step();
//   }
//   tx.commit();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace dorvane {

// A failed SQLite call; what() is SQLite's own message, code() its result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message);
  int code() const noexcept { return code_; }
  // The file is damaged or is not a database (SQLITE_CORRUPT, SQLITE_NOTADB).
  bool is_corruption() const noexcept;
  // The disk or the file system is full (SQLITE_FULL).
  bool is_disk_full() const noexcept;

 private:
  int code_;
};

// Throws SqliteError for any result code other than OK, ROW and DONE, with the
// connection's message (or the code's generic text when there is no connection).
void check(sqlite3* db, int result_code);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);

  // Parameters are numbered from 1; text is copied by SQLite.
  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view text);

  // One step: true when a row is ready, false when the statement is done.
  bool step();

  // Columns of the current row, numbered from 0.
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;

  // Makes the statement ready to run again and clears its bindings. Never
  // fails: an error of the last step was already reported by step().
  void reset() noexcept;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Resets a kept statement when leaving scope, so that a finished or failed
// run holds no read snapshot and leaves no bindings behind.
class StatementReset {
 public:
  explicit StatementReset(Statement& statement) : statement_(statement) {}
  ~StatementReset() { statement_.reset(); }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  Statement& statement_;
};

class Database {
 public:
  // Opens the file read-write, creating it when missing.
  explicit Database(const std::string& path);

  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // The most parameters one statement may bind.
  int max_parameters() const;

  bool is_open() const noexcept { return db_ != nullptr; }
  // Closes the connection; closing again does nothing.
  void close() noexcept { db_.reset(); }
  sqlite3* handle() const noexcept { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() succeeded,
// so a write that failed part-way leaves nothing behind.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Database& db_;
  bool committed_ = false;
};

}  // namespace dorvane
