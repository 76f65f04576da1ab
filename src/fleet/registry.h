// The registries of managed nodes and of peer controllers, and the mirror
// of the node list between controllers. Nothing is held in memory: every
// operation reads the tables afresh. No operation takes a lock of the
// daemon; background pushes run on the registry's own tasks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fleet/messages.h"
#include "fleet/transport.h"
#include "store/store.h"

namespace qova::fleet {

inline constexpr std::string_view kNodeFieldsRequired = "node name and url are required";
inline constexpr std::string_view kPeerFieldsRequired = "peer name and url are required";
// "%q": the name.
inline constexpr std::string_view kReservedNode = "{} is reserved for this node";
// "%d": the number of nodes pushed.
inline constexpr std::string_view kSyncedNodes = "synced {} nodes";
// The name that means this daemon in status and rollout results.
inline constexpr std::string_view kLocalNode = "local";
// The actor of the registry's audit entries.
inline constexpr std::string_view kActor = "api";

std::vector<store::Node> toStoreNodes(const std::vector<NodeRef>& nodes);

class Registry {
 public:
  // REQUIRES: store and transport outlive the registry.
  Registry(store::Store& store, Transport& transport) : store_(store), transport_(transport) {}

  // Upsert by name, audit "node.add", then push the node list to every peer
  // in the background. Errors (Invalid): kNodeFieldsRequired, kReservedNode;
  // the store's error unchanged (nothing audited, nothing pushed).
  Status addNode(std::string_view name, std::string_view url, std::string_view token, std::string_view group);
  // Deletes (an unknown name is no error), audits "node.remove", pushes.
  Status removeNode(std::string_view name);
  // Upsert by name, audit "peer.add", push. Error: kPeerFieldsRequired.
  Status addPeer(std::string_view name, std::string_view url, std::string_view token);
  // Deletes, audits "peer.remove"; no push.
  Status removePeer(std::string_view name);
  // Peers in name order, without tokens; a store failure gives none.
  std::vector<PeerInfo> listPeers();
  // Nodes in name order, tokens included. Unlike the peer list, a failed
  // read is an error: an empty answer would empty every follower's table.
  Result<std::vector<NodeRef>> exportNodes();
  // Replaces the whole node table (one transaction; a repeated name fails
  // it and keeps the old rows), audits "fleet.import" with "%d nodes".
  Status importNodes(const std::vector<NodeRef>& nodes);
  // Pushes this controller's node list to every peer, one after the other,
  // in name order: one row per peer. Errors: a failed read of either table
  // (nothing is pushed).
  Result<std::vector<FleetResult>> syncToPeers();

  // Waits for the background pushes.
  void waitTasks() { tasks_.wait(); }

 private:
  void audit(std::string_view action, std::string_view detail);
  void pushInBackground();

  store::Store& store_;
  Transport& transport_;
  Tasks tasks_;
};

}  // namespace qova::fleet
