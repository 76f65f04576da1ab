// One controller's part in the fleet's consensus: leader election among the
// controllers registered as peers and the replicated command log. The log
// and the term and vote live in the state database and are read at every
// use; the rest (role, leader, commit index, per-peer indexes) lives here
// under `leaderMu`. Network calls go through the Transport and never run
// under `leaderMu`; time comes from the Clock, so tests can drive every rule
// with an in-memory network and a clock of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "fleet/messages.h"
#include "fleet/transport.h"
#include "store/store.h"

namespace qova::fleet {

inline constexpr std::string_view kRoleFollower = "follower";
inline constexpr std::string_view kRoleCandidate = "candidate";
inline constexpr std::string_view kRoleLeader = "leader";

inline constexpr std::string_view kKindNoop = "noop";
inline constexpr std::string_view kKindConfigSet = "config.set";

// The settings keys that "config.set" may write: the base desired
// configuration, and one per node group after the colon.
inline constexpr std::string_view kDesiredConfigKey = "fleet_desired_config";
// This controller's fleet identity, once a fleet has settled on one.
inline constexpr std::string_view kFleetIDKey = "fleet_id";

// Timings.
inline constexpr std::chrono::milliseconds kTickEvery{100};
inline constexpr std::chrono::seconds kProbeEvery{2};
inline constexpr std::chrono::milliseconds kHeartbeatEvery{500};
inline constexpr std::chrono::milliseconds kElectionTimeoutBase{1500};
inline constexpr std::chrono::milliseconds kElectionTimeoutSpread{1500};
inline constexpr std::chrono::milliseconds kPriorityStep{250};
inline constexpr std::chrono::seconds kProposalWait{5};
inline constexpr std::chrono::milliseconds kCommitPoll{20};
// Entries per append request.
inline constexpr int64_t kMaxEntriesPerAppend = 64;

// Messages.
inline constexpr std::string_view kNotLeader = "not the leader";
// "%d": the index.
inline constexpr std::string_view kLeadershipLost = "leadership lost before index {} committed";
inline constexpr std::string_view kQuorumTimeout = "timed out waiting for a quorum to commit index {}";

// n / 2 + 1 for n controllers.
int64_t majority(int64_t n);

// The text of a "config.set" entry: {"key": ..., "value": ...}.
std::string configCmd(std::string_view key, std::string_view value);
// The key and value of a "config.set" entry that may be applied: the key is
// kDesiredConfigKey, or kDesiredConfigKey + ":" + a group with a plain name
// (letters, digits, '.', '_', '-'); the value is a JSON object whose
// "profile", "waf" and "php_version", where present, are texts. Anything
// else is an Invalid error.
Result<std::pair<std::string, std::string>> decodeConfigCmd(std::string_view data);

class Consensus {
 public:
  struct Options {
    Clock* clock = nullptr;  // the system clock when null
    // A uniformly random duration in [0, kElectionTimeoutSpread); a
    // pseudo-random source when empty.
    std::function<Duration()> jitter;
  };

  // Restores term, vote and applied index from the store (loadRaftState).
  // REQUIRES: `store` and `transport` outlive this object.
  Consensus(store::Store& store, Transport& transport, Logger log, Options options);
  Consensus(const Consensus&) = delete;
  Consensus& operator=(const Consensus&) = delete;
  // Joins every background task.
  ~Consensus();

  // The controller id and priority, cached here so that no consensus step
  // waits for the configuration lock. The daemon sets them at start and
  // after every configuration save. Takes only a private leaf lock.
  void setIdentity(std::string id, int64_t priority);
  std::string controllerID() const;
  int64_t controllerPriority() const;
  Identity identity() const;

  // The elector: with peers, 100 ms ticks (elections, heartbeats, the
  // quorum check) on the calling thread and the 2 s membership probe on a
  // thread of its own; without peers it sleeps until its election deadline
  // and, once it leads alone, until peersChanged. Runs until ctx ends; then
  // waits for every task it started.
  void runElector(const Context& ctx);
  // Wakes the elector and the probe: a peer was added, changed or removed,
  // or the identity changed. Takes only a private leaf lock.
  void peersChanged();
  // Pings one peer (2 s) and records whether it reports this controller's
  // own id, so that the leader status can say so at once.
  void checkPeer(const store::Node& peer);
  // What the elector does first: role follower, a fresh election deadline.
  void startFollowing();
  // One fast step: start an election when the deadline passed, a heartbeat
  // pass when one is due, and step down when the quorum was lost.
  void tick();
  // One membership probe: pings every peer at once, records the members,
  // and on a follower copies the leader's node list.
  void slowTick();
  // One election; returns when it is decided (or every vote has answered).
  void runElection();

  // Receivers of the vote and append messages.
  VoteReply handleVote(const VoteRequest& req);
  AppendResult handleAppendEntries(const AppendRequest& req);

  // Leader only: appends the command and waits up to kProposalWait for its
  // commit, then applies what is committed here, so that this controller's
  // own store holds the entry's effect when the call returns. Errors:
  // kNotLeader, kLeadershipLost, kQuorumTimeout, or the store's. A
  // timed-out entry stays in the log and may commit later.
  Status proposeCommand(std::string_view kind, std::string_view data);
  Status waitCommit(int64_t index, Duration limit);
  // One replication pass to every peer, then the commit count and applying.
  void replicateAll();
  void applyCommitted();

  bool isLeader() const;
  // True while this controller leads and has heard from a majority of its
  // members within the window after which it would step down (or took
  // office within it): the leader that may act for the fleet.
  bool holdsQuorum() const;
  LeaderStatus leaderStatus() const;
  // The peer row of the known leader, for forwarding to it: the peer that
  // last reported the leader's id is pinged first, then the others at once,
  // so that a peer that does not answer never holds up the leader's reply;
  // nullopt when no leader other than this one is known and reachable.
  std::optional<store::Node> leaderConn();

  // Waits for every background task (heartbeat passes, vote calls).
  void waitTasks();
  // The clock every wait of this controller's consensus runs on.
  Clock& clock() const { return clock_; }

  // Test access to the in-memory state.
  struct Snapshot {
    std::string role;
    int64_t term = 0;
    std::string votedFor;
    std::string leaderId;
    int64_t commitIndex = 0;
    int64_t lastApplied = 0;
    std::map<std::string, int64_t> nextIndex;
    std::map<std::string, int64_t> matchIndex;
    std::string fleet;
  };
  Snapshot snapshot() const;
  Duration electionTimeout() const;
  TimePoint electionDeadline() const;

 private:
  void loadRaftState();
  // REQUIRES: leaderMu held.
  Status persistTermVoteLocked();
  void resetDeadlineLocked();
  void becomeLeaderLocked(const std::string& ownId, int64_t term);
  void advanceCommitLocked();
  void becomeFollowerLocked(int64_t term);
  // Stores the fleet identity that a committed entry of this term settled.
  void settleFleetLocked();
  // The fleet identity that messages carry: the settled one, else the one
  // this term's leader proposed.
  std::string fleetLocked() const;
  void stepDown(int64_t term);
  void replicateTo(const store::Node& peer, const std::string& ownId, int64_t term);
  // Takes a peer's answer to an append of `term`; true when the commit
  // index moved (the caller then tells every follower at once).
  bool recordAppendReply(const store::Node& peer, int64_t term, const AppendResult& reply);
  void applyEntry(const store::RaftEntry& entry);
  // REQUIRES: applyMu and leaderMu held. Forgets what the log's entries
  // were applied to (the desired configurations) and the applied index, so
  // that the entries which replace them are applied from the first on.
  Status forgetAppliedLocked();
  // REQUIRES: leaderMu held. Why this controller refuses to run elections
  // with its peers ("" when it does not): an empty id, or a peer that
  // reported this controller's own id.
  std::string electionBlockerLocked(const std::string& ownId) const;
  // REQUIRES: leaderMu held. Records what a peer reported as its id (for
  // finding the leader, and for refusing elections when it is ours: a
  // controller that leads or campaigns then becomes a follower).
  void notePeerIDLocked(const store::Node& peer, const std::string& reported, const std::string& ownId);
  // How long the elector may sleep before its next tick (nullopt: until
  // woken).
  std::optional<Duration> tickWait();
  uint64_t wakeSeq() const;
  // Sleeps up to `limit` (nullopt: no limit) or until woken after `seq` or
  // ctx ends; true when ctx ended.
  bool sleepUntilWoken(const Context& ctx, std::optional<Duration> limit, uint64_t seq);
  // The longest a leader may go without hearing from a majority.
  Duration quorumWindow() const;
  // REQUIRES: leaderMu held. A majority answered within the window.
  bool quorumHeldLocked(TimePoint now, const std::vector<store::Node>& peers) const;
  void pullNodes(const store::Node& leader);

  store::Store& store_;
  Transport& transport_;
  Logger log_;
  Clock& clock_;
  std::function<Duration()> jitter_;

  mutable std::mutex idMu_;
  std::string id_;
  int64_t priority_ = 0;

  mutable std::mutex applyMu_;
  mutable std::mutex leaderMu_;
  std::string role_;
  int64_t currentTerm_ = 0;
  std::string votedFor_;
  std::string leaderID_;
  TimePoint electionDeadline_{};
  // When the last tick ran: a much longer gap means this process was not
  // running (suspended, stopped), which says nothing about the leader.
  TimePoint lastTick_{};
  TimePoint lastHB_{};
  bool electing_ = false;
  // None until the first probe.
  wire::List<MemberInfo> leaderMembers_;
  int64_t commitIndex_ = 0;
  int64_t lastApplied_ = 0;
  std::map<std::string, int64_t> nextIndex_;
  std::map<std::string, int64_t> matchIndex_;
  // Leader: when it took office and when each peer last answered an append
  // in its term (the quorum check).
  TimePoint leaderSince_{};
  std::map<std::string, TimePoint> lastContact_;
  // Fleet identity: the settled one (stored), and the one proposed by the
  // leader of `pendingTerm_` until an entry of that term commits.
  std::string fleetID_;
  std::string pendingFleet_;
  int64_t pendingTerm_ = 0;
  // The proposal settles only once the entry it came with (or a later one)
  // commits: what a leader committed before, alone, says nothing of the
  // fleet's agreement. A follower learns the index from the leader's
  // appends (0 from a leader that does not say).
  int64_t pendingIndex_ = 0;
  // The last reason logged for not running elections (logged once).
  std::string blockerLogged_;
  // Peers that reported this controller's id (name: url and the id they
  // reported), from pings and vote replies.
  struct SameID {
    std::string url;
    std::string id;
  };
  std::map<std::string, SameID> sameID_;
  // The id each peer (by URL) last reported, from pings and vote replies:
  // forwarding tries the peer that carries the known leader's id first.
  std::map<std::string, std::string> peerIDs_;
  // The last probe reached a peer that belongs to a fleet: while this
  // controller belongs to none it waits for that fleet's leader to take it
  // in rather than run elections that the fleet would refuse.
  bool fleetSeen_ = false;

  // Wakes a sleeping elector (leaf lock).
  mutable std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  uint64_t wakeSeq_ = 0;

  Tasks tasks_;
};

}  // namespace qova::fleet
