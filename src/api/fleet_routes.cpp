// Routes of the fleet: the controllers' consensus traffic (vote, append,
// ping), the node-list mirror (export, import, sync), the peer registry, the
// leader status, the nodes' status and actions, and rollouts.
#include "api/routes.h"
#include "base/text.h"
#include "transfer/url.h"

namespace qova::api::detail {
namespace {

// The small body for a change that has nothing else to report; the removals here end with it.
Json ok() { return sortedObject({{"ok", true}}); }

// A node's or peer's address must not name a host of the hosts file's
// managed block: those names resolve to this machine (a `--local` site's
// among them), so the calls, each with the other daemon's token, would
// reach whatever listens here. Answers 400 and gives true when it does.
bool urlInHostsBlock(Api& api, Response& res, std::string_view what, const std::string& url) {
  // Two cases pass without a verdict: no HostsList operation, so no block to compare with, and an
  // address that parseUrl can't split into parts. False therefore means only that no clash was
  // found, not that the address is valid.
  if (!api.deps.HostsList) return false;
  auto parts = transfer::parseUrl(url);
  if (!parts) return false;
  // Host names ignore case and a trailing dot, so both are removed before comparing: "Shop.Test."
  // becomes "shop.test" and still meets a block entry written "shop.test".
  std::string host = toLower(parts->host);
  while (host.ends_with('.')) host.pop_back();
  auto names = api.deps.HostsList();
  // A block that can't be read refuses the address, since a clash can't be ruled out.
  if (!names) {
    writeErr(res, 400, names.error());
    return true;
  }
  for (const auto& name : names->value_or(std::vector<std::string>{})) {
    if (toLower(name) != host) continue;
    writeErr(res, 400,
             fmt::format("{} address {}: host {} is in the hosts file's managed block, so it resolves to this "
                         "machine (remove it with `qova hosts remove {}`)",
                         what, quote(url), quote(host), host));
    // True also means that the reply is already written, so the caller must return at once and
    // store nothing.
    return true;
  }
  return false;
}

// An absent list is replaced by an empty one before encoding, so callers may hand over either
// form.
Json nodeRows(List<NodeSummary> rows) {
  if (!rows) rows = std::vector<NodeSummary>{};
  return sortedObject({{"nodes", wire::encode(rows)}});
}

void nodes(Api& api, Request&, Response& res) { writeJSON(res, 200, nodeRows(api.deps.Nodes())); }

// The reply lists the stored nodes without asking each for its status:
// that could take a slow node's whole status limit, the same as the
// caller's own. `nodes status` asks them.
void addNode(Api& api, Request&, Response& res, AddNodeRequest& r) {
  // The check comes before AddNode, so a refused address is never stored.
  if (urlInHostsBlock(api, res, "node", r.url)) return;
  if (auto st = api.deps.AddNode(r.name, r.url, r.token, r.group); !st) return writeErr(res, 400, st.error());
  std::vector<NodeSummary> rows;
  // The node is stored by now, so a missing or failing export is no error: the reply is still 200,
  // with an empty list. The condition tests first that the call succeeded, then that it gave a
  // list.
  if (auto stored = api.deps.ExportNodes ? api.deps.ExportNodes() : List<NodeRef>(); stored && *stored) {
    for (const NodeRef& n : **stored) {
      NodeSummary row;
      // Only these three fields are copied, so nothing else held in a NodeRef reaches the reply.
      row.name = n.name;
      row.url = n.url;
      row.group = n.group;
      rows.push_back(std::move(row));
    }
  }
  writeJSON(res, 200, nodeRows(std::move(rows)));
}

// A failure answers 502, not the 400 of the other changes to nodes, so a caller can tell the two
// apart by status.
void nodeAction(Api& api, Request& req, Response& res) {
  auto message = api.deps.NodeAction(req.param("name"), req.param("action"));
  if (!message) return writeErr(res, 502, message.error());
  writeJSON(res, 200, sortedObject({{"message", *message}}));
}

void rollout(Api& api, Request&, Response& res, RolloutRequest& r) {
  // The request is moved into the operation; r must not be read after this line.
  auto rows = api.deps.FleetRollout(std::move(r));
  if (!rows) return writeErr(res, 400, rows.error());
  writeJSON(res, 200, sortedObject({{"results", wire::encode(*rows)}}));
}

void removeNode(Api& api, Request& req, Response& res) {
  if (auto st = api.deps.RemoveNode(req.param("name")); !st) return writeErr(res, 400, st.error());
  writeJSON(res, 200, ok());
}

void exportNodes(Api& api, Request&, Response& res) {
  auto nodes = api.deps.ExportNodes();
  // The request carries no input that could be at fault, so a failure is answered as the server's
  // own, with 500.
  if (!nodes) return writeErr(res, 500, nodes.error());
  if (!*nodes) *nodes = std::vector<NodeRef>{};
  // This is the same NodeList record that importNodes reads, so a change to its form affects both
  // ends of the mirror.
  writeJSON(res, 200, wire::encode(NodeList{std::move(*nodes)}));
}

void importNodes(Api& api, Request& req, Response& res) {
  NodeList body;
  if (!readBody(req, res, body)) return;
  // A body whose list is absent counts as an empty list and still goes to ImportNodes.
  std::vector<NodeRef> nodes = body.nodes.value_or(std::vector<NodeRef>{});
  // The count is taken before the move, after which the vector's size can't be relied on. It tells
  // how many nodes were sent, not how many were new.
  const size_t n = nodes.size();
  if (auto st = api.deps.ImportNodes(std::move(nodes)); !st) return writeErr(res, 400, st.error());
  writeJSON(res, 200, sortedObject({{"imported", n}}));
}

void syncPeers(Api& api, Request&, Response& res) {
  auto rows = api.deps.SyncPeers();
  if (!rows) return writeErr(res, 400, rows.error());
  writeJSON(res, 200, sortedObject({{"results", wire::encode(*rows)}}));
}

// Shared by the listing and by addPeer, so both answer in the same form.
Json peerList(Api& api) {
  List<PeerInfo> peers = api.deps.ListPeers();
  if (!peers) peers = std::vector<PeerInfo>{};
  return sortedObject({{"peers", wire::encode(peers)}});
}

void listPeers(Api& api, Request&, Response& res) { writeJSON(res, 200, peerList(api)); }

void addPeer(Api& api, Request&, Response& res, AddPeerRequest& r) {
  if (urlInHostsBlock(api, res, "peer", r.url)) return;
  if (auto st = api.deps.AddPeer(r.name, r.url, r.token); !st) return writeErr(res, 400, st.error());
  // The list is read after the add, so the reply shows the registry as it then stands.
  writeJSON(res, 200, peerList(api));
}

void removePeer(Api& api, Request& req, Response& res) {
  if (auto st = api.deps.RemovePeer(req.param("name")); !st) return writeErr(res, 400, st.error());
  writeJSON(res, 200, ok());
}

void ping(Api& api, Request&, Response& res) { writeJSON(res, 200, wire::encode(api.deps.Identity())); }

void leader(Api& api, Request&, Response& res) { writeJSON(res, 200, wire::encode(api.deps.LeaderStatus())); }

// RequestVote returns a plain record and no error, so each body that can be read gets 200; a
// refusal can be told only inside the record. The same holds for append.
void vote(Api& api, Request& req, Response& res) {
  VoteRequest r;
  if (!readBody(req, res, r)) return;
  writeJSON(res, 200, sortedRecord(api.deps.RequestVote(std::move(r))));
}

void append(Api& api, Request& req, Response& res) {
  AppendRequest r;
  if (!readBody(req, res, r)) return;
  writeJSON(res, 200, wire::encode(api.deps.AppendEntries(std::move(r))));
}

// The last column names the operation that the row's handler calls without testing it. A handler
// that starts to use a second, optional operation must test that one itself, as addNode does with
// ExportNodes.
constexpr Route kRoutes[] = {
    {"GET", "/api/nodes", nodes, needs<&Deps::Nodes>},
    {"POST", "/api/nodes", body<AddNodeRequest, addNode>, needs<&Deps::AddNode>},
    {"DELETE", "/api/nodes/{name}", removeNode, needs<&Deps::RemoveNode>},
    {"POST", "/api/nodes/{name}/{action}", nodeAction, needs<&Deps::NodeAction>},
    {"POST", "/api/fleet/rollout", body<RolloutRequest, rollout>, needs<&Deps::FleetRollout>},
    {"GET", "/api/fleet/export", tokenOnly<exportNodes>, needs<&Deps::ExportNodes>},
    {"POST", "/api/fleet/import", tokenOnly<importNodes>, needs<&Deps::ImportNodes>},
    {"POST", "/api/fleet/sync", syncPeers, needs<&Deps::SyncPeers>},
    {"GET", "/api/fleet/peers", listPeers, needs<&Deps::ListPeers>},
    {"POST", "/api/fleet/peers", tokenOnly<body<AddPeerRequest, addPeer>>, needs<&Deps::AddPeer>},
    {"DELETE", "/api/fleet/peers/{name}", removePeer, needs<&Deps::RemovePeer>},
    {"GET", "/api/fleet/ping", tokenOnly<ping>, needs<&Deps::Identity>},
    {"GET", "/api/fleet/leader", leader, needs<&Deps::LeaderStatus>},
    {"POST", "/api/fleet/vote", tokenOnly<vote>, needs<&Deps::RequestVote>},
    {"POST", "/api/fleet/append", tokenOnly<append>, needs<&Deps::AppendEntries>},
};

}  // namespace

std::span<const Route> fleetRoutes() { return kRoutes; }

}  // namespace qova::api::detail
