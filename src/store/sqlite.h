// A thin RAII layer over SQLite's C API for the store's own use: one
// connection, prepared statements with bound parameters, and SQLite's error
// texts turned into qova::Error values. Nothing here is thread-safe; the
// Store serialises every use of a Conn behind its lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace qova::store {

// The error for a failed SQLite call: SQLite's own message for the
// connection, unprefixed, with a kind derived from the result code.
Error sqliteError(sqlite3* db, int code);

// One prepared statement. Binding indexes start at 1, columns at 0.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Status bind(int index, std::string_view text);
  Status bind(int index, int64_t value);
  // Binds the text without copying it. REQUIRES: the text stays unchanged
  // until the statement is reset (a StmtLease's end).
  Status bindBorrowed(int index, std::string_view text);
  // Binds each argument in order, starting at 1.
  template <class... Args>
  Status bindAll(const Args&... args) {
    int index = 0;
    Status st;
    ((st ? (st = bind(++index, args), 0) : 0), ...);
    return st;
  }

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Status exec();

  std::string text(int column) const;
  int64_t integer(int column) const;

  // Makes the statement ready for another run and drops its bindings.
  void reset();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a cached statement when the operation that borrowed it ends, on
// every way out, so it never keeps a read open or holds stale bindings.
class StmtLease {
 public:
  explicit StmtLease(Stmt& stmt) : stmt_(&stmt) {}
  StmtLease(const StmtLease&) = delete;
  StmtLease& operator=(const StmtLease&) = delete;
  ~StmtLease() { stmt_->reset(); }
  Stmt* operator->() const { return stmt_; }
  Stmt& operator*() const { return *stmt_; }

 private:
  Stmt* stmt_;
};

// The single connection.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Opens (creating when missing) the file read-write.
  Status open(const std::string& path);
  void close();
  bool isOpen() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Runs SQL text of one or more statements without parameters.
  Status exec(std::string_view sql);
  // A fresh statement, for SQL that changes from call to call.
  Result<Stmt> prepare(std::string_view sql);
  // A statement kept for the life of the connection, prepared on first use.
  // The caller holds it through a StmtLease.
  Result<Stmt*> cached(const std::string& sql);

  int64_t lastInsertId() const;

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
};

}  // namespace qova::store
