// The records that controllers exchange and that the fleet's operations
// answer with. Plain values; the JSON form belongs to the API's codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/records.h"

namespace qova::fleet {

// A candidate's request for a vote. `fleet` is the candidate's fleet
// identity (empty while it belongs to none).
struct VoteRequest {
  int64_t term = 0;
  std::string candidate;
  int64_t last_log_index = 0;
  int64_t last_log_term = 0;
  std::string fleet;
};

struct VoteReply {
  int64_t term = 0;
  bool granted = false;
};

// Log replication, and with no entries the leader's heartbeat. `fleet` is
// the leader's fleet identity, never empty.
struct AppendRequest {
  int64_t term = 0;
  std::string leader;
  int64_t prev_log_index = 0;
  int64_t prev_log_term = 0;
  std::vector<store::RaftEntry> entries;
  int64_t leader_commit = 0;
  std::string fleet;
};

// `last_log_index` is the follower's last index, so that a leader whose
// append was refused can jump straight to where the follower's log ends.
struct AppendResult {
  int64_t term = 0;
  bool success = false;
  int64_t match_index = 0;
  int64_t last_log_index = 0;
};

// The answer to a ping: this controller's id and priority, and the fleet
// it belongs to (empty for none).
struct Identity {
  std::string id;
  int64_t priority = 0;
  std::string fleet;
};

// One member as the last membership probe saw it.
struct MemberInfo {
  std::string id;
  std::string url;
  int64_t priority = 0;
  bool alive = false;
  bool self = false;
  int64_t match_index = 0;
};

// `warning` explains why this controller does not take part in elections
// (empty when it does).
struct LeaderStatus {
  std::string id;
  int64_t priority = 0;
  std::string role;
  int64_t term = 0;
  std::string leader_id;
  int64_t last_log_index = 0;
  int64_t commit_index = 0;
  int64_t log_entries = 0;
  int64_t log_first_index = 0;
  std::vector<MemberInfo> members;
  std::string warning;
};

// A managed node as it travels between controllers, token included.
struct NodeRef {
  std::string name;
  std::string url;
  std::string token;
  std::string group;
  bool operator==(const NodeRef&) const = default;
};

// A peer as listed; its token is never part of it.
struct PeerInfo {
  std::string name;
  std::string url;
  bool operator==(const PeerInfo&) const = default;
};

// The outcome for one node or peer of a fan-out.
struct FleetResult {
  std::string node;
  bool ok = false;
  std::string message;
};

}  // namespace qova::fleet
