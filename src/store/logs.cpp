// The index of web-server log lines: batch inserts from the collector, the
// search and request timeline the API offers, and pruning to a bound.
#include "store/store.h"

#include "base/text.h"

namespace qova::store {

namespace {

constexpr std::string_view kLogColumns =
    "SELECT id, ts, component, stream, level, request_id, status, method, host, uri, message FROM logs";

constexpr std::string_view kPruneSQL = "DELETE FROM logs WHERE id <= (SELECT coalesce(max(id), 0) FROM logs) - ?";

// Lines per multi-row insert statement: large enough that the per-statement
// cost vanishes, small enough to stay far below SQLite's parameter limit.
constexpr size_t kRowsPerInsert = 100;
constexpr int kInsertColumns = 10;

// "INSERT OR FAIL INTO logs (...) VALUES (?, ...), ..." for `rows` lines.
// Under the default ABORT a statement of many rows keeps a copy of every
// page it changes, so that it alone could be undone; with random request
// ids that is most leaf pages of their index, 16 KiB each, for every
// statement. Every batch runs in a transaction that is rolled back whole on
// the first failure, so that copy is never needed: FAIL leaves it out. A
// failure of the disk or of memory still rolls the transaction back.
std::string insertSql(size_t rows) {
  std::string sql =
      "INSERT OR FAIL INTO logs (ts, component, stream, level, request_id, status, method, host, uri, message) VALUES ";
  for (size_t i = 0; i < rows; ++i)
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// Binds one line's ten values after the first `before` parameters. The texts
// are borrowed: the entries outlive the statement's run.
Status bindLog(Stmt& q, int before, const LogEntry& e) {
  const std::string_view textsBefore[] = {e.TS, e.Component, e.Stream, e.Level, e.RequestID};
  const std::string_view textsAfter[] = {e.Method, e.Host, e.URI, e.Message};
  int index = before;
  for (std::string_view t : textsBefore) {
    if (auto st = q.bindBorrowed(++index, t); !st) return st;
  }
  if (auto st = q.bind(++index, e.Status); !st) return st;
  for (std::string_view t : textsAfter) {
    if (auto st = q.bindBorrowed(++index, t); !st) return st;
  }
  return {};
}

LogEntry logRow(const Stmt& q) {
  return LogEntry{q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5),
                  q.integer(6), q.text(7), q.text(8), q.text(9), q.text(10)};
}

}  // namespace

Status Store::insertLogsLocked(const std::vector<LogEntry>& entries) {
  // Whole groups go through one statement of many rows, which spares most
  // of SQLite's per-statement work; the rest go one row at a time. A
  // statement of several rows inserts them in the order written, so ids
  // still follow the list.
  size_t done = 0;
  for (size_t rows : {kRowsPerInsert, size_t{1}}) {
    if (entries.size() - done < rows) continue;
    auto stmt = conn_.cached(insertSql(rows));
    if (!stmt) return std::unexpected(stmt.error());
    Stmt& q = **stmt;
    for (; entries.size() - done >= rows; done += rows) {
      StmtLease lease(q);
      for (size_t i = 0; i < rows; ++i) {
        if (auto st = bindLog(q, static_cast<int>(i * kInsertColumns), entries[done + i]); !st) return st;
      }
      if (auto st = q.exec(); !st) return st;
    }
  }
  return {};
}

Status Store::InsertLogs(const std::vector<LogEntry>& entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(mu_);
  return inLogTransaction([&] { return insertLogsLocked(entries); });
}

Status Store::pruneLogsLocked(int64_t keep) {
  if (keep <= 0) return {};
  // A savepoint lets a failed prune be undone without losing the batch.
  if (auto st = conn_.exec("SAVEPOINT prune"); !st) return st;
  if (auto st = execLocked(std::string(kPruneSQL), keep); !st) {
    if (auto undo = conn_.exec("ROLLBACK TO prune"); !undo) return undo;
  }
  return conn_.exec("RELEASE prune");
}

Status Store::insertLogsAndPrune(const std::vector<LogEntry>& entries, int64_t keep) {
  if (entries.empty()) return {};
  std::lock_guard lock(mu_);
  return inLogTransaction([&]() -> Status {
    if (auto st = insertLogsLocked(entries); !st) return st;
    return pruneLogsLocked(keep);
  });
}

Status Store::commitLogBatch(const std::vector<LogEntry>& entries, const std::map<std::string, std::string>& settings,
                             int64_t keep) {
  if (entries.empty() && settings.empty()) return {};
  std::lock_guard lock(mu_);
  return inLogTransaction([&]() -> Status {
    if (auto st = insertLogsLocked(entries); !st) return st;
    for (const auto& [key, value] : settings) {
      if (auto st = setSettingLocked(key, value); !st) return st;
    }
    return entries.empty() ? Status{} : pruneLogsLocked(keep);
  });
}

Result<std::vector<LogEntry>> Store::queryLogs(const std::string& sql, const std::vector<std::string>& texts,
                                               std::optional<int64_t> limit) {
  if (auto st = usable(); !st) return std::unexpected(st.error());
  auto stmt = conn_.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  StmtLease q(**stmt);
  int index = 0;
  for (const std::string& t : texts) {
    if (auto st = q->bind(++index, t); !st) return std::unexpected(st.error());
  }
  if (limit) {
    if (auto st = q->bind(++index, *limit); !st) return std::unexpected(st.error());
  }
  std::vector<LogEntry> out;
  for (;;) {
    auto more = q->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    out.push_back(logRow(*q));
  }
}

Result<std::vector<LogEntry>> Store::SearchLogs(const LogFilter& filter) {
  // Conditions in a fixed order, each only for a non-empty field; the
  // parameters follow the same order and the limit comes last. Every value
  // is bound, never written into the SQL text.
  struct Condition {
    const std::string* value;
    const char* sql;
  };
  const Condition conditions[] = {
      {&filter.Component, "component = ?"},
      {&filter.Level, "level = ?"},
      {&filter.RequestID, "request_id = ?"},
  };
  std::string sql(kLogColumns);
  std::vector<std::string> params;
  std::vector<std::string> where;
  for (const Condition& c : conditions) {
    if (c.value->empty()) continue;
    where.emplace_back(c.sql);
    params.push_back(*c.value);
  }
  if (!filter.Q.empty()) {
    where.emplace_back("(uri LIKE ? OR message LIKE ?)");
    std::string pattern = "%" + filter.Q + "%";
    params.push_back(pattern);
    params.push_back(std::move(pattern));
  }
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY id DESC LIMIT ?";
  int64_t limit = filter.Limit >= 1 && filter.Limit <= 1000 ? filter.Limit : 200;
  std::lock_guard lock(mu_);
  return queryLogs(sql, params, limit);
}

Result<std::vector<LogEntry>> Store::RequestTimeline(std::string_view requestId) {
  std::lock_guard lock(mu_);
  return queryLogs(std::string(kLogColumns) + " WHERE request_id = ? ORDER BY id ASC", {std::string(requestId)},
                   std::nullopt);
}

Result<std::vector<std::string>> Store::requestIds(std::string_view prefix, int64_t limit) {
  std::lock_guard lock(mu_);
  if (auto st = usable(); !st) return std::unexpected(st.error());
  // A range rather than LIKE, so that the request-id index serves it and no
  // character of the prefix acts as a wildcard. Every id beginning with some
  // case form of the prefix sorts between its upper-case form (capitals sort
  // before small letters) and its lower-case form followed by the highest
  // character; the equality of the lower-cased beginnings picks them out.
  auto stmt = conn_.cached(
      "SELECT DISTINCT request_id FROM logs WHERE request_id >= ?1 AND request_id < ?2 || char(1114111) "
      "AND lower(substr(request_id, 1, length(?2))) = ?2 ORDER BY request_id LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  StmtLease q(**stmt);
  if (auto st = q->bind(1, toUpper(prefix)); !st) return std::unexpected(st.error());
  if (auto st = q->bind(2, toLower(prefix)); !st) return std::unexpected(st.error());
  if (auto st = q->bind(3, limit); !st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto more = q->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    out.push_back(q->text(0));
  }
}

Status Store::PruneLogs(int64_t keep) {
  if (keep <= 0) return {};
  std::lock_guard lock(mu_);
  return execLocked(std::string(kPruneSQL), keep);
}

}  // namespace qova::store
