// The index of web-server log lines: batch inserts from the collector, the
// search and request timeline the API offers, and pruning to a bound.
#include "store/store.h"

namespace qova::store {

namespace {

constexpr std::string_view kLogColumns =
    "SELECT id, ts, component, stream, level, request_id, status, method, host, uri, message FROM logs";

LogEntry log_row(const Stmt& q) {
  return LogEntry{q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4),  q.text(5),
                  q.integer(6), q.text(7), q.text(8), q.text(9), q.text(10)};
}

}  // namespace

Status Store::InsertLogs(const std::vector<LogEntry>& entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(mu_);
  return in_transaction([&]() -> Status {
    auto stmt = conn_.cached(
        "INSERT INTO logs (ts, component, stream, level, request_id, status, method, host, uri, message) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return std::unexpected(stmt.error());
    Stmt& q = **stmt;
    for (const LogEntry& e : entries) {
      StmtLease lease(q);
      auto st = q.bind_all(std::string_view(e.TS), std::string_view(e.Component), std::string_view(e.Stream),
                           std::string_view(e.Level), std::string_view(e.RequestID), e.Status,
                           std::string_view(e.Method), std::string_view(e.Host), std::string_view(e.URI),
                           std::string_view(e.Message));
      if (!st) return st;
      if (st = q.exec(); !st) return st;
    }
    return {};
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
    out.push_back(log_row(*q));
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

Result<std::vector<LogEntry>> Store::RequestTimeline(std::string_view request_id) {
  std::lock_guard lock(mu_);
  return queryLogs(std::string(kLogColumns) + " WHERE request_id = ? ORDER BY id ASC", {std::string(request_id)},
                   std::nullopt);
}

Status Store::PruneLogs(int64_t keep) {
  if (keep <= 0) return {};
  std::lock_guard lock(mu_);
  return exec_locked("DELETE FROM logs WHERE id <= (SELECT coalesce(max(id), 0) FROM logs) - ?", keep);
}

}  // namespace qova::store
