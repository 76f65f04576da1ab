// Records of the fleet: nodes, peers, rollouts, desired configurations and
// the controllers' consensus traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace qova::wire {

// One entry of the fleet's replicated log.
struct RaftEntry {
  int64_t Index = 0;
  int64_t Term = 0;
  std::string Kind;
  std::string Data;
};
constexpr auto describe(const RaftEntry*) {
  using R = RaftEntry;
  return keys(key("index", &R::Index), key("term", &R::Term), key("kind", &R::Kind), key("data", &R::Data));
}

struct NodeSummary {
  std::string name;
  std::string url;
  std::string group;
  bool local = false;
  bool reachable = false;
  std::string error;
  bool running = false;
  std::string profile;
  std::string waf;
  int64_t sites = 0;
  std::string components;
};
constexpr auto describe(const NodeSummary*) {
  using R = NodeSummary;
  constexpr auto kO = Empty::Omit;
  return keys(key("name", &R::name), key("url", &R::url), key("group", &R::group, kO), key("local", &R::local, kO),
              key("reachable", &R::reachable), key("error", &R::error, kO), key("running", &R::running),
              key("profile", &R::profile, kO), key("waf", &R::waf, kO), key("sites", &R::sites),
              key("components", &R::components, kO));
}

struct NodeRef {
  std::string name;
  std::string url;
  std::string token;
  std::string group;
};
constexpr auto describe(const NodeRef*) {
  using R = NodeRef;
  return keys(key("name", &R::name), key("url", &R::url), key("token", &R::token),
              key("group", &R::group, Empty::Omit));
}

struct PeerInfo {
  std::string name;
  std::string url;
};
constexpr auto describe(const PeerInfo*) { return keys(key("name", &PeerInfo::name), key("url", &PeerInfo::url)); }

struct FleetResult {
  std::string node;
  bool ok = false;
  std::string message;
};
constexpr auto describe(const FleetResult*) {
  return keys(key("node", &FleetResult::node), key("ok", &FleetResult::ok), key("message", &FleetResult::message));
}

struct RolloutRequest {
  std::string action;
  std::string value;
  std::string channel;
  bool continueOnError = false;
};
constexpr auto describe(const RolloutRequest*) {
  using R = RolloutRequest;
  return keys(key("action", &R::action), key("value", &R::value), key("channel", &R::channel),
              key("continue_on_error", &R::continueOnError));
}

struct DesiredConfig {
  std::string profile;
  std::string waf;
  std::string phpVersion;
};
constexpr auto describe(const DesiredConfig*) {
  using R = DesiredConfig;
  return keys(key("profile", &R::profile, Empty::Omit), key("waf", &R::waf, Empty::Omit),
              key("php_version", &R::phpVersion, Empty::Omit));
}

// The change carried by a "config.set" entry that earlier versions wrote
// (they replicated only the changed keys); such entries may still be in a
// log. A key that is present replaces the stored value, an empty text
// included; an absent (or null) key keeps the stored value.
struct DesiredConfigPatch {
  std::optional<std::string> profile;
  std::optional<std::string> waf;
  std::optional<std::string> phpVersion;
};
constexpr auto describe(const DesiredConfigPatch*) {
  using R = DesiredConfigPatch;
  return keys(key("profile", &R::profile), key("waf", &R::waf), key("php_version", &R::phpVersion));
}

// The reply of a configuration apply on a node: the keys it changed.
struct ConfigChanged {
  List<std::string> changed;
};
constexpr auto describe(const ConfigChanged*) { return keys(key("changed", &ConfigChanged::changed)); }

struct FleetGroupInfo {
  std::string group;
  DesiredConfig config;
  DesiredConfig effective;
  int64_t nodes = 0;
};
constexpr auto describe(const FleetGroupInfo*) {
  using R = FleetGroupInfo;
  return keys(key("group", &R::group), key("config", &R::config), key("effective", &R::effective),
              key("nodes", &R::nodes));
}

// `fleet`: the fleet identity the controller belongs to, left out for none.
struct Identity {
  std::string id;
  int64_t priority = 0;
  std::string fleet;
};
constexpr auto describe(const Identity*) {
  return keys(key("id", &Identity::id), key("priority", &Identity::priority),
              key("fleet", &Identity::fleet, Empty::Omit));
}

struct MemberInfo {
  std::string id;
  std::string url;
  int64_t priority = 0;
  bool alive = false;
  bool self = false;
  int64_t matchIndex = 0;
};
constexpr auto describe(const MemberInfo*) {
  using R = MemberInfo;
  return keys(key("id", &R::id), key("url", &R::url), key("priority", &R::priority), key("alive", &R::alive),
              key("self", &R::self, Empty::OmitDaemon), key("match_index", &R::matchIndex, Empty::OmitDaemon));
}

struct LeaderStatus {
  std::string id;
  int64_t priority = 0;
  std::string role;
  int64_t term = 0;
  std::string leaderId;
  int64_t lastLogIndex = 0;
  int64_t commitIndex = 0;
  int64_t logEntries = 0;
  int64_t logFirstIndex = 0;
  List<MemberInfo> members;
  // Why this controller runs no elections with its peers; left out when it does.
  std::string warning;
};
constexpr auto describe(const LeaderStatus*) {
  using R = LeaderStatus;
  return keys(key("id", &R::id), key("priority", &R::priority), key("role", &R::role), key("term", &R::term),
              key("leader_id", &R::leaderId), key("last_log_index", &R::lastLogIndex),
              key("commit_index", &R::commitIndex), key("log_entries", &R::logEntries),
              key("log_first_index", &R::logFirstIndex), key("members", &R::members),
              key("warning", &R::warning, Empty::Omit));
}

struct AppendRequest {
  int64_t term = 0;
  std::string leader;
  int64_t prevLogIndex = 0;
  int64_t prevLogTerm = 0;
  std::vector<RaftEntry> entries;
  int64_t leaderCommit = 0;
  // The leader's fleet identity: followers of another fleet refuse it.
  std::string fleet;
  // While that identity is the leader's proposal, not yet settled: the
  // index of the entry whose commit settles it (left out otherwise).
  int64_t fleetSince = 0;
};
constexpr auto describe(const AppendRequest*) {
  using R = AppendRequest;
  return keys(key("term", &R::term), key("leader", &R::leader), key("prev_log_index", &R::prevLogIndex),
              key("prev_log_term", &R::prevLogTerm), key("entries", &R::entries, Empty::Omit),
              key("leader_commit", &R::leaderCommit), key("fleet", &R::fleet, Empty::Omit),
              key("fleet_since", &R::fleetSince, Empty::Omit));
}

// `last_log_index`: the follower's last index, so that a leader whose append
// was refused jumps to where the follower's log ends.
struct AppendResult {
  int64_t term = 0;
  bool success = false;
  int64_t matchIndex = 0;
  int64_t lastLogIndex = 0;
};
constexpr auto describe(const AppendResult*) {
  using R = AppendResult;
  return keys(key("term", &R::term), key("success", &R::success), key("match_index", &R::matchIndex),
              key("last_log_index", &R::lastLogIndex, Empty::Omit));
}

struct VoteRequest {
  int64_t term = 0;
  std::string candidate;
  int64_t lastLogIndex = 0;
  int64_t lastLogTerm = 0;
  // The candidate's fleet identity; empty while it belongs to none.
  std::string fleet;
};
constexpr auto describe(const VoteRequest*) {
  using R = VoteRequest;
  return keys(key("term", &R::term), key("candidate", &R::candidate), key("last_log_index", &R::lastLogIndex),
              key("last_log_term", &R::lastLogTerm), key("fleet", &R::fleet, Empty::Omit));
}

struct VoteResult {
  int64_t term = 0;
  bool granted = false;
  // The voter's controller id, so that a candidate learns when a peer
  // carries its own id; left out by voters that do not send it.
  std::string id;
};
constexpr auto describe(const VoteResult*) {
  return keys(key("term", &VoteResult::term), key("granted", &VoteResult::granted),
              key("id", &VoteResult::id, Empty::Omit));
}

// The body of POST /api/nodes. Its keys match without regard to case.
struct AddNodeRequest {
  std::string name;
  std::string url;
  std::string token;
  std::string group;
};
constexpr auto describe(const AddNodeRequest*) {
  using R = AddNodeRequest;
  return keys(key("name", &R::name), key("url", &R::url), key("token", &R::token), key("group", &R::group));
}

// The body of POST /api/fleet/peers. Its keys match without regard to case.
struct AddPeerRequest {
  std::string name;
  std::string url;
  std::string token;
};
constexpr auto describe(const AddPeerRequest*) {
  using R = AddPeerRequest;
  return keys(key("name", &R::name), key("url", &R::url), key("token", &R::token));
}

// The node list as it travels between controllers (export and import).
struct NodeList {
  List<NodeRef> nodes;
};
constexpr auto describe(const NodeList*) { return keys(key("nodes", &NodeList::nodes)); }

}  // namespace qova::wire
