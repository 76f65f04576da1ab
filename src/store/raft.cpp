// The fleet's replicated log and its single metadata row.
#include "store/store.h"

namespace qova::store {

namespace {

// Stores the replicated log as one row per index, and the term, vote and last applied index in a
// separate fixed row. Reads go through cached queries whose columns are picked by position, so the
// order in each SELECT must match its row function. Log and metadata writes commit separately, so
// a crash between two calls can leave one without the other.
RaftEntry raftRow(const Stmt& q) { return RaftEntry{q.integer(0), q.integer(1), q.text(2), q.text(3)}; }

}  // namespace

Status Store::RaftAppend(const std::vector<RaftEntry>& entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(mu_);
  return inTransaction([&]() -> Status {
    auto stmt = conn_.cached(
        "INSERT INTO raft_log (idx, term, kind, data) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(idx) DO UPDATE SET term = excluded.term, kind = excluded.kind, data = excluded.data");
    if (!stmt) return std::unexpected(stmt.error());
    Stmt& q = **stmt;
    for (const RaftEntry& e : entries) {
      // Resets the shared statement after each entry; SQLite refuses new bindings on one that has
      // been stepped but not reset.
      StmtLease lease(q);
      auto st = q.bindAll(e.Index, e.Term, std::string_view(e.Kind), std::string_view(e.Data));
      if (!st) return st;
      if (st = q.exec(); !st) return st;
    }
    return {};
  });
}

Result<std::optional<RaftEntry>> Store::RaftEntryAt(int64_t index) {
  std::lock_guard lock(mu_);
  return oneLocked<RaftEntry>("SELECT idx, term, kind, data FROM raft_log WHERE idx = ?", raftRow, index);
}

Result<RaftPosition> Store::RaftLast() {
  std::lock_guard lock(mu_);
  auto row = oneLocked<RaftPosition>("SELECT idx, term FROM raft_log ORDER BY idx DESC LIMIT 1", [](const Stmt& q) {
    return RaftPosition{q.integer(0), q.integer(1)};
  });
  if (!row) return std::unexpected(row.error());
  return row->value_or(RaftPosition{});
}

Result<RaftStats> Store::RaftLogStats() {
  std::lock_guard lock(mu_);
  // An aggregate yields a row even for an empty table, where min is NULL and becomes 0. Indexes 5,
  // 6 and 7 give count 3, first 5.
  auto row = oneLocked<RaftStats>("SELECT count(*), coalesce(min(idx), 0) FROM raft_log", [](const Stmt& q) {
    return RaftStats{q.integer(0), q.integer(1)};
  });
  if (!row) return std::unexpected(row.error());
  return row->value_or(RaftStats{});
}

Result<std::vector<RaftEntry>> Store::RaftFrom(int64_t from, int64_t limit) {
  std::lock_guard lock(mu_);
  return listLocked<RaftEntry>("SELECT idx, term, kind, data FROM raft_log WHERE idx >= ? ORDER BY idx ASC LIMIT ?",
                               raftRow, from, limit);
}

Status Store::RaftTruncateFrom(int64_t from) {
  std::lock_guard lock(mu_);
  // The bound is inclusive: from 5, a log of 3 to 7 keeps 3 and 4.
  return execLocked("DELETE FROM raft_log WHERE idx >= ?", from);
}

Result<RaftMetaRow> Store::RaftMeta() {
  std::lock_guard lock(mu_);
  auto row = oneLocked<RaftMetaRow>("SELECT current_term, voted_for, last_applied FROM raft_meta WHERE id = 1",
                                    [](const Stmt& q) {
                                      return RaftMetaRow{q.integer(0), q.text(1), q.integer(2)};
                                    });
  if (!row) return std::unexpected(row.error());
  // Migration 8 inserts this row, and the setters below only update it, so its absence is an error
  // rather than zeros.
  if (!row->has_value()) return fail(ErrorKind::NotFound, "raft_meta has no row");
  return **row;
}

Status Store::RaftSetTermVote(int64_t term, std::string_view votedFor) {
  std::lock_guard lock(mu_);
  // One statement sets both, so no crash can pair a new term with an old vote.
  return execLocked("UPDATE raft_meta SET current_term = ?, voted_for = ? WHERE id = 1", term, votedFor);
}

Status Store::RaftSetLastApplied(int64_t index) {
  std::lock_guard lock(mu_);
  return execLocked("UPDATE raft_meta SET last_applied = ? WHERE id = 1", index);
}

}  // namespace qova::store
