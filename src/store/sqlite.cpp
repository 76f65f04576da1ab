#include "store/sqlite.h"

#include <mutex>

namespace qova::store {

namespace {

ErrorKind kindOf(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::Timeout;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ErrorKind::Permission;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return ErrorKind::Invalid;
    case SQLITE_CANTOPEN:
      return ErrorKind::Unavailable;
    default:
      break;
  }
  if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE) return ErrorKind::Exists;
  if ((code & 0xFF) == SQLITE_CONSTRAINT) return ErrorKind::Invalid;
  return ErrorKind::Other;
}

}  // namespace

Error sqliteError(sqlite3* db, int code) {
  // The connection's message describes the last failure in detail ("UNIQUE
  // constraint failed: nodes.name"); without a connection only the code's.
  std::string text = db != nullptr && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error(std::move(text), kindOf(code));
}

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Stmt::bind(int index, std::string_view text) {
  // A default-constructed view has no data pointer, which SQLite would bind
  // as NULL; every text column here is NOT NULL, so bind the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
  return {};
}

Status Stmt::bindBorrowed(int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
  return {};
}

Status Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqliteError(db_, rc));
}

Status Stmt::exec() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Stmt::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

void Stmt::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Conn::~Conn() { close(); }

namespace {

// SQLite sets room for twenty pages aside for every connection up front;
// at our 16 KiB page size that is a third of a megabyte held for as long as
// the daemon runs, while the state tables fill a few pages. Pages are then
// taken one by one as they are read. Must precede SQLite's own start.
void configureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

}  // namespace

Status Conn::open(const std::string& path) {
  configureLibraryOnce();
  close();
  // The store serialises all use itself, so SQLite's own mutexes are
  // unnecessary; no URI forms, so the path is always taken as a file name.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
  return {};
}

void Conn::close() {
  cache_.clear();  // statements are finalised before their connection
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Conn::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
  return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(db_, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(err));
  }
  return Stmt(db_, stmt);
}

Result<Stmt*> Conn::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second.get();
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto owned = std::make_unique<Stmt>(std::move(*stmt));
  Stmt* raw = owned.get();
  cache_.emplace(sql, std::move(owned));
  return raw;
}

int64_t Conn::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace qova::store
