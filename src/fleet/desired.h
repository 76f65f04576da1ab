// The fleet's desired configuration: a base one and one per node group, each
// holding at most a profile, a WAF mode and a default PHP version. The
// values live in the replicated settings and change only through committed
// "config.set" entries; the reconcile pass pushes each managed node the
// base overlaid by its group. Nothing is held in memory and no lock of the
// daemon is taken; network calls run without the consensus lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fleet/consensus.h"
#include "fleet/messages.h"
#include "store/store.h"
#include "wire/fleet.h"

namespace qova::fleet {

using wire::DesiredConfig;
using wire::DesiredConfigPatch;
using wire::FleetGroupInfo;

inline constexpr std::string_view kNoLeaderReachable =
    "this controller is not the leader and no leader is currently reachable; try again shortly";
inline constexpr std::string_view kInSync = "in sync";
inline constexpr std::string_view kApplied = "applied ";
inline constexpr std::string_view kAuditConfigSet = "fleet.config.set";
// The longest a controller that forwarded a set waits for the committed
// record to reach its own store before it answers anyway.
inline constexpr std::chrono::seconds kForwardedSetSettle{2};

// "fleet_desired_config" for the base (empty group), else that key, ":" and
// the group.
std::string configKey(std::string_view group);
// Compact JSON with the empty fields left out ({} when all are empty).
std::string encodeDesired(const DesiredConfig& desired);
// The base with each non-empty field of the group's configuration laid over it.
DesiredConfig mergeConfig(const DesiredConfig& base, const DesiredConfig& group);
bool isEmpty(const DesiredConfig& desired);
// The configuration with each present key of the patch written over it.
DesiredConfig patched(DesiredConfig desired, const DesiredConfigPatch& patch);
// What a "config.set" entry leaves stored under its key: the value itself,
// or, for a patch entry (written by earlier versions, which sent only the
// changed keys, and still found in their logs), the stored value (missing
// or unreadable: empty) with the patch laid over it, as compact JSON.
std::string appliedValue(std::string_view data, std::string_view value, const std::optional<std::string>& stored);

// The calls the desired configuration makes to other daemons.
class ConfigTransport {
 public:
  virtual ~ConfigTransport() = default;
  // POST /api/fleet/config (with ?group=) to the leader, 30 s.
  virtual Status forwardConfig(const store::Node& leader, const std::string& group, const DesiredConfig& desired) = 0;
  // POST /api/config/apply to a managed node, 30 min: the keys it changed.
  virtual Result<std::vector<std::string>> ApplyConfig(const store::Node& node, const DesiredConfig& desired) = 0;
};

class DesiredConfigs {
 public:
  // REQUIRES: all three outlive this object.
  DesiredConfigs(store::Store& store, Consensus& consensus, ConfigTransport& transport)
      : store_(store), consensus_(consensus), transport_(transport) {}

  // The group's own stored configuration; missing, unreadable or not valid
  // JSON gives the empty one.
  DesiredConfig get(std::string_view group);
  // On the leader proposes the group's whole configuration and waits for
  // its commit and its application here, then audits "fleet.config.set";
  // on a follower forwards it to the leader (which audits) and, once the
  // leader accepted it, waits up to kForwardedSetSettle for this
  // controller's store to hold it. Either way a read of this controller
  // right after the answer sees the change, so a caller that changes one
  // field after another through the same controller keeps them all.
  // Fields left empty are cleared. Errors: an invalid group name, the
  // proposal's unchanged, the forwarded call's, and kNoLeaderReachable.
  Status set(const std::string& group, const DesiredConfig& desired);
  // The base overlaid by the group's configuration.
  DesiredConfig effective(std::string_view group);
  // One pass over the node table in name order: each node whose effective
  // configuration is not empty is sent it. A node that could not be reached
  // or refused its configuration gets a failed row and the pass goes on:
  // one node's fault must not keep the others from converging.
  // `keepGoing`, when given, is asked before each node; false ends the pass.
  // Error: a failed read of the node table.
  Result<std::vector<FleetResult>> reconcile(const std::function<bool()>& keepGoing = {});
  // The empty group, every node's group and every stored group, in byte
  // order, with their own and effective configurations and node counts.
  std::vector<FleetGroupInfo> groups();

 private:
  store::Store& store_;
  Consensus& consensus_;
  ConfigTransport& transport_;
};

}  // namespace qova::fleet
