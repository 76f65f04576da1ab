// The state database: one SQLite file (qova.db) that holds settings, panel
// accounts and sessions, the audit log, the index of web-server log lines,
// component rollback records, fleet nodes and peers, and the fleet's
// replicated log. Store owns the one connection and the schema; it keeps no
// logic beyond argument limits and turning rows into records, and never logs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace qova::store {

// The schema version a new file reaches.
inline constexpr int kSchemaVersion = 8;

// Where the store takes "now" from; the system clock unless replaced.
using Clock = std::function<SystemTime()>;

// Conventions of every operation:
// - Each operation takes the store's lock for its whole run, so statements
//   and transactions of several threads never interleave, and no operation
//   calls another while it holds the lock.
// - A lookup of one row answers Result<std::optional<T>>: a missing row is
//   std::nullopt without an error (GetRollback alone has no error result).
// - Lists come in the stated order; an empty result is an empty list.
// - Deleting or updating a row that does not exist is no error.
// - Database errors are returned unchanged (SQLite's text), except Open's.
// - Every time the store stamps itself is UTC RFC 3339 with whole seconds.
class Store {
 public:
  // Opens or creates the file, gives it (and its -wal/-shm companions) mode
  // 0600, sets busy_timeout 5000 ms, WAL and foreign keys, and migrates the
  // schema to version 8, each migration in one transaction with its version
  // bump. A version above 8 is accepted unchanged.
  // Errors (each naming the file): "open sqlite: <path>: <cause>",
  // "read schema version: <path>: <cause>", "apply migration N: <path>:
  // <cause>", "set schema version N: <path>: <cause>", and a begin or commit
  // failure as "<path>: <cause>". A file at version 0 that already holds
  // tables belongs to something else and is refused, untouched:
  // "open sqlite: <path>: not a qova state database (tables present but no
  // schema version)". Only a missing file is new: an empty one with anything
  // else in its folder (apart from its own -shm and an empty -wal) is refused,
  // untouched: "open sqlite: <path>: the file is empty, but <name> lies
  // beside it: the state database of this installation is damaged; restore
  // it from a backup". On any failure no store is returned and the database
  // stands at the last migration that succeeded.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the handle. Later operations fail with "database is closed".
  Status Close();

  // Replaces the time source (tests). REQUIRES: no operation running.
  void setClock(Clock clock);

  // Settings.
  Result<std::optional<std::string>> GetSetting(std::string_view key);
  Status SetSetting(std::string_view key, std::string_view value);
  // Every key that begins with the prefix, taken literally ('%', '_' and '\'
  // match only themselves; ASCII letters without regard to case).
  Result<std::map<std::string, std::string>> ListSettingsByPrefix(std::string_view prefix);
  // Deletes every key that begins with the prefix, byte for byte.
  Status deleteSettingsByPrefix(std::string_view prefix);

  // Audit log.
  Status AddAudit(std::string_view actor, std::string_view action, std::string_view detail);
  // Newest first; a limit outside 1..1000 becomes 100.
  Result<std::vector<AuditEntry>> ListAudit(int64_t limit);

  // Users and sessions.
  Result<int64_t> UserCount();
  // Exact, case-sensitive match of the user name.
  Result<std::optional<User>> GetUser(std::string_view username);
  // Creates the account, or replaces only the hash of an existing one (its
  // role, TOTP secret and creation time stay).
  Status UpsertPassword(std::string_view username, std::string_view passwordHash, std::string_view role);
  // The empty secret switches TOTP off.
  Status SetUserTOTP(std::string_view username, std::string_view secret);
  Status CreateSession(std::string_view token, std::string_view username, SystemTime expires);
  // The session's user while now is not after its expiry; an expired row or
  // one whose expiry does not parse is nullopt without error.
  Result<std::optional<std::string>> SessionUser(std::string_view token);
  Status DeleteSession(std::string_view token);
  // Every session of the user but the one with token `keep` (none kept when
  // `keep` is empty).
  Status deleteUserSessions(std::string_view username, std::string_view keep);
  Status DeleteExpiredSessions();

  // Log index.
  // One transaction through reused statements (groups of rows per statement,
  // the remainder row by row); an empty list starts none. `ID` is ignored;
  // ids follow the list. The first failure rolls the whole batch back.
  Status InsertLogs(const std::vector<LogEntry>& entries);
  // Newest first. `Q` is a LIKE pattern between '%'s: its own '%' and '_'
  // act as wildcards, as the search has always offered.
  Result<std::vector<LogEntry>> SearchLogs(const LogFilter& filter);
  // Every line of one request id, oldest first, without a limit.
  Result<std::vector<LogEntry>> RequestTimeline(std::string_view requestId);
  // The distinct request ids that begin with `prefix`, ASCII letters
  // compared without regard to case and every other byte as it is, in
  // order, at most `limit` of them.
  Result<std::vector<std::string>> requestIds(std::string_view prefix, int64_t limit);
  // Keeps the rows within `keep` of the highest id; keep <= 0 does nothing.
  Status PruneLogs(int64_t keep);
  // The collector's tick in one transaction: InsertLogs, then PruneLogs(keep)
  // only when the insert succeeded. An empty list does nothing (no prune).
  // A failing insert rolls everything back and returns its error; a failing
  // prune is undone alone and the batch still commits (the table only stays
  // larger until the next prune).
  Status insertLogsAndPrune(const std::vector<LogEntry>& entries, int64_t keep);
  // InsertLogsAndPrune with settings written in the same transaction (as
  // SetSetting), so a reader's saved position moves exactly when its lines
  // are stored. The prune runs only when lines were inserted. Both empty
  // does nothing. A failing insert or setting rolls everything back.
  Status commitLogBatch(const std::vector<LogEntry>& entries, const std::map<std::string, std::string>& settings,
                        int64_t keep);
  // Log-line batches (InsertLogs, InsertLogsAndPrune) commit without waiting
  // for the disk: a power cut may drop the newest batches, never corrupt the
  // file. Every other write waits for the disk (synchronous FULL), which
  // this answers as 2 between operations. After a failure to restore FULL
  // the store is closed rather than left weakened.
  Result<int64_t> syncLevel();

  // Fleet nodes and peers, listed in ascending name.
  Status AddNode(std::string_view name, std::string_view url, std::string_view token, std::string_view group);
  Status RemoveNode(std::string_view name);
  Result<std::vector<Node>> ListNodes();
  Result<std::optional<Node>> GetNode(std::string_view name);
  // Replaces the whole list in one transaction; a name given twice fails it
  // and leaves the table as it was.
  Status ReplaceNodes(const std::vector<Node>& nodes);
  Status AddPeer(std::string_view name, std::string_view url, std::string_view token);
  Status RemovePeer(std::string_view name);
  Result<std::vector<Node>> ListPeers();

  // Component rollback records.
  Status SetRollback(std::string_view component, std::string_view selector, std::string_view version);
  // Any failure, a missing row included, is nullopt.
  std::optional<Rollback> GetRollback(std::string_view component);
  Status ClearRollback(std::string_view component);

  // Replicated log.
  // One transaction; an existing index gets term, kind and data replaced.
  Status RaftAppend(const std::vector<RaftEntry>& entries);
  Result<std::optional<RaftEntry>> RaftEntryAt(int64_t index);
  Result<RaftPosition> RaftLast();
  Result<RaftStats> RaftLogStats();
  // Ascending from `from`, at most `limit` entries.
  Result<std::vector<RaftEntry>> RaftFrom(int64_t from, int64_t limit);
  Status RaftTruncateFrom(int64_t from);
  Result<RaftMetaRow> RaftMeta();
  Status RaftSetTermVote(int64_t term, std::string_view votedFor);
  Status RaftSetLastApplied(int64_t index);

 private:
  Store() = default;

  // Refuses a file that holds tables but no schema version (no lock needed:
  // runs inside Open only).
  Status checkOurs();
  Status migrate();
  std::string now() const;
  // Checks that the connection is open; callers hold mu_.
  Status usable() const;
  // Runs one parameterised statement that returns no rows (lock held).
  template <class... Args>
  Status execLocked(const std::string& sql, const Args&... args);
  // Runs a query through a reused statement and turns every row into a T
  // with `row` (lock held).
  template <class T, class RowFn, class... Args>
  Result<std::vector<T>> listLocked(const std::string& sql, RowFn row, const Args&... args);
  // The first row of a query, or nullopt when there is none (lock held).
  template <class T, class RowFn, class... Args>
  Result<std::optional<T>> oneLocked(const std::string& sql, RowFn row, const Args&... args);
  // Runs a list query over the eleven log columns (lock held).
  Result<std::vector<LogEntry>> queryLogs(const std::string& sql, const std::vector<std::string>& texts,
                                          std::optional<int64_t> limit);
  // Runs `body` between BEGIN IMMEDIATE and COMMIT, rolling back on failure
  // (lock held).
  Status inTransaction(const std::function<Status()>& body);
  // inTransaction with synchronous NORMAL for this transaction only, FULL
  // again afterwards on every way out (lock held).
  Status inLogTransaction(const std::function<Status()>& body);
  // Inserts the lines in list order, so ids follow the list (lock held,
  // inside a transaction).
  Status insertLogsLocked(const std::vector<LogEntry>& entries);
  // The prune of InsertLogsAndPrune under a savepoint (lock held, inside a
  // transaction): a failed prune is undone alone.
  Status pruneLogsLocked(int64_t keep);
  // Writes one setting (lock held).
  Status setSettingLocked(std::string_view key, std::string_view value);

  std::string path_;
  mutable std::mutex mu_;
  Conn conn_;
  Clock clock_;
};

template <class... Args>
Status Store::execLocked(const std::string& sql, const Args&... args) {
  if (auto st = usable(); !st) return st;
  auto stmt = conn_.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  StmtLease q(**stmt);
  if (auto st = q->bindAll(args...); !st) return st;
  return q->exec();
}

template <class T, class RowFn, class... Args>
Result<std::vector<T>> Store::listLocked(const std::string& sql, RowFn row, const Args&... args) {
  if (auto st = usable(); !st) return std::unexpected(st.error());
  auto stmt = conn_.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  StmtLease q(**stmt);
  if (auto st = q->bindAll(args...); !st) return std::unexpected(st.error());
  std::vector<T> out;
  for (;;) {
    auto more = q->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    out.push_back(row(*q));
  }
}

template <class T, class RowFn, class... Args>
Result<std::optional<T>> Store::oneLocked(const std::string& sql, RowFn row, const Args&... args) {
  if (auto st = usable(); !st) return std::unexpected(st.error());
  auto stmt = conn_.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  StmtLease q(**stmt);
  if (auto st = q->bindAll(args...); !st) return std::unexpected(st.error());
  auto more = q->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>();
  return std::optional<T>(row(*q));
}

}  // namespace qova::store
