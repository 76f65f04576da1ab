// Managed nodes and controller peers of a fleet.
#include "store/store.h"

namespace qova::store {

namespace {

// Columns are read by position, so each SELECT using this reader must list name, url, token and
// node_group in that order.
Node nodeRow(const Stmt& q) { return Node{q.text(0), q.text(1), q.text(2), q.text(3)}; }
// The peers queries select no group, so a peer is returned as a Node whose last field is empty.
Node peerRow(const Stmt& q) { return Node{q.text(0), q.text(1), q.text(2), ""}; }

}  // namespace

// Adding a known name updates its row in place. The update list leaves out added_at, so the time
// of the first insert stays and now() counts only for a new row.
Status Store::AddNode(std::string_view name, std::string_view url, std::string_view token, std::string_view group) {
  std::lock_guard lock(mu_);
  return execLocked(
      "INSERT INTO nodes (name, url, token, node_group, added_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET url = excluded.url, token = excluded.token, node_group = excluded.node_group",
      name, url, token, group, now());
}

Status Store::RemoveNode(std::string_view name) {
  std::lock_guard lock(mu_);
  return execLocked("DELETE FROM nodes WHERE name = ?", name);
}

Result<std::vector<Node>> Store::ListNodes() {
  std::lock_guard lock(mu_);
  return listLocked<Node>("SELECT name, url, token, node_group FROM nodes ORDER BY name ASC", nodeRow);
}

Result<std::optional<Node>> Store::GetNode(std::string_view name) {
  std::lock_guard lock(mu_);
  return oneLocked<Node>("SELECT name, url, token, node_group FROM nodes WHERE name = ?", nodeRow, name);
}

// Replaces the whole table: an empty list leaves no nodes, and nodes that stay get a new added_at
// because their old rows are deleted first. Names are unique in the table, so a repeated name
// makes the plain INSERT fail, and that error is handed to inTransaction.
Status Store::ReplaceNodes(const std::vector<Node>& nodes) {
  std::lock_guard lock(mu_);
  return inTransaction([&]() -> Status {
    if (auto st = conn_.exec("DELETE FROM nodes"); !st) return st;
    auto stmt = conn_.cached("INSERT INTO nodes (name, url, token, node_group, added_at) VALUES (?, ?, ?, ?, ?)");
    if (!stmt) return std::unexpected(stmt.error());
    Stmt& q = **stmt;
    for (const Node& n : nodes) {
      // One cached statement serves all rows; each turn of the loop takes its own lease, which
      // ends before the next node is bound.
      StmtLease lease(q);
      auto st = q.bindAll(std::string_view(n.Name), std::string_view(n.URL), std::string_view(n.Token),
                          std::string_view(n.Group), now());
      if (!st) return st;
      if (st = q.exec(); !st) return st;
    }
    return {};
  });
}

// Works like AddNode: a known peer gets the new url and token but keeps its added_at.
Status Store::AddPeer(std::string_view name, std::string_view url, std::string_view token) {
  std::lock_guard lock(mu_);
  return execLocked(
      "INSERT INTO peers (name, url, token, added_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET url = excluded.url, token = excluded.token",
      name, url, token, now());
}

Status Store::RemovePeer(std::string_view name) {
  std::lock_guard lock(mu_);
  return execLocked("DELETE FROM peers WHERE name = ?", name);
}

Result<std::vector<Node>> Store::ListPeers() {
  std::lock_guard lock(mu_);
  return listLocked<Node>("SELECT name, url, token FROM peers ORDER BY name ASC", peerRow);
}

}  // namespace qova::store
