/*
 * Changes the stored node and peer tables and mirrors the node list to peer controllers. A change
 * passes its field checks, then the store, and only after the store accepts it is it audited and,
 * where the peers are affected, pushed. The push runs as a background task through syncToPeers,
 * which reads both tables again.
 */
#include "fleet/registry.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qova::fleet {

std::vector<store::Node> toStoreNodes(const std::vector<NodeRef>& nodes) {
  std::vector<store::Node> rows;
  rows.reserve(nodes.size());
  // The fields are matched by position: name, url, token, group.
  for (const NodeRef& n : nodes) rows.push_back(store::Node{n.name, n.url, n.token, n.group});
  return rows;
}

void Registry::audit(std::string_view action, std::string_view detail) {
  (void)store_.AddAudit(kActor, action, detail);
}

void Registry::pushInBackground() {
  // The rows are dropped, so a peer that can't be reached never shows in the result of the change
  // that started the push.
  tasks_.start([this] { (void)syncToPeers(); });
}

Status Registry::addNode(std::string_view name, std::string_view url, std::string_view token, std::string_view group) {
  if (name.empty() || url.empty()) return fail(Error(std::string(kNodeFieldsRequired), ErrorKind::Invalid));
  if (name == kLocalNode) return fail(ErrorKind::Invalid, fmt::runtime(kReservedNode), quote(name));
  if (auto st = store_.AddNode(name, url, token, group); !st) return st;
  // For name a, url u and group g the entry reads "a u group=g". The token is left out to keep it
  // from the audit log.
  std::string detail = fmt::format("{} {}", name, url);
  if (!group.empty()) detail += fmt::format(" group={}", group);
  audit("node.add", detail);
  pushInBackground();
  return {};
}

Status Registry::removeNode(std::string_view name) {
  if (auto st = store_.RemoveNode(name); !st) return st;
  audit("node.remove", name);
  pushInBackground();
  return {};
}

Status Registry::addPeer(std::string_view name, std::string_view url, std::string_view token) {
  if (name.empty() || url.empty()) return fail(Error(std::string(kPeerFieldsRequired), ErrorKind::Invalid));
  if (auto st = store_.AddPeer(name, url, token); !st) return st;
  audit("peer.add", fmt::format("{} {}", name, url));
  // Gives the new peer the current node list without waiting for the next node change.
  pushInBackground();
  return {};
}

Status Registry::removePeer(std::string_view name) {
  if (auto st = store_.RemovePeer(name); !st) return st;
  audit("peer.remove", name);
  return {};
}

std::vector<PeerInfo> Registry::listPeers() {
  std::vector<PeerInfo> out;
  auto peers = store_.ListPeers();
  if (!peers) return out;
  for (const auto& p : *peers) out.push_back(PeerInfo{p.Name, p.URL});
  return out;
}

Result<std::vector<NodeRef>> Registry::exportNodes() {
  auto nodes = store_.ListNodes();
  if (!nodes) return std::unexpected(Error::wrap("read nodes", nodes.error()));
  std::vector<NodeRef> out;
  for (const auto& n : *nodes) out.push_back(NodeRef{n.Name, n.URL, n.Token, n.Group});
  return out;
}

Status Registry::importNodes(const std::vector<NodeRef>& nodes) {
  if (auto st = store_.ReplaceNodes(toStoreNodes(nodes)); !st) return st;
  // No push follows: two controllers that are each other's peers could otherwise keep sending the
  // list back and forth.
  audit("fleet.import", fmt::format("{} nodes", nodes.size()));
  return {};
}

Result<std::vector<FleetResult>> Registry::syncToPeers() {
  auto peers = store_.ListPeers();
  if (!peers) return std::unexpected(peers.error());
  auto nodes = exportNodes();
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<FleetResult> rows;
  for (const auto& p : *peers) {
    // The row starts as a success, such as "synced 3 nodes", and is overwritten if the call fails.
    // A failing peer does not stop the loop.
    FleetResult row{p.Name, true, fmt::format(fmt::runtime(kSyncedNodes), nodes->size())};
    if (auto st = transport_.ImportNodes(p, *nodes); !st) {
      row.ok = false;
      row.message = st.error().message();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qova::fleet
