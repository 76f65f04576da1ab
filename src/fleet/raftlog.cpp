// The replicated log: taking office, proposing, replication, the commit
// rule, the follower's side, and applying committed entries.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "config/names.h"
#include "fleet/consensus.h"
#include "fleet/desired.h"

namespace qova::fleet {

namespace {

using json = nlohmann::json;

bool sameEntry(const store::RaftEntry& a, const store::RaftEntry& b) {
  return a.Term == b.Term && a.Kind == b.Kind && a.Data == b.Data;
}

}  // namespace

std::string configCmd(std::string_view key, std::string_view value) {
  return json{{"key", key}, {"value", value}}.dump();
}

// A "config.set" command may only write a desired configuration: the base
// key or the key of a group with a plain name, holding a JSON object whose
// known fields are texts. Anything else in a log entry is refused, so a
// replicated entry can never overwrite another setting.
Result<std::pair<std::string, std::string>> decodeConfigCmd(std::string_view data) {
  json cmd = json::parse(data, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object() || !cmd.contains("key") || !cmd["key"].is_string() ||
      !cmd.contains("value") || !cmd["value"].is_string()) {
    return fail(ErrorKind::Invalid, "config.set data is not {{\"key\": text, \"value\": text}}");
  }
  std::string key = cmd["key"];
  std::string value = cmd["value"];
  if (key != kDesiredConfigKey) {
    const std::string prefix = std::string(kDesiredConfigKey) + ":";
    if (!key.starts_with(prefix)) return fail(ErrorKind::Invalid, "config.set may not write the setting {}", key);
    if (auto st = config::checkName(std::string_view(key).substr(prefix.size())); !st) {
      return std::unexpected(Error::wrap("config.set group", st.error()));
    }
  }
  json desired = json::parse(value, nullptr, false);
  if (desired.is_discarded() || !desired.is_object()) {
    return fail(ErrorKind::Invalid, "config.set value is not a desired configuration");
  }
  for (const char* field : {"profile", "waf", "php_version"}) {
    if (desired.contains(field) && !desired[field].is_string()) {
      return fail(ErrorKind::Invalid, "config.set value: {} is not a text", field);
    }
  }
  return std::pair{std::move(key), std::move(value)};
}

void Consensus::becomeLeaderLocked(const std::string& ownId, int64_t term) {
  role_ = kRoleLeader;
  leaderID_ = ownId;
  auto last = store_.RaftLast();
  const int64_t l = last ? last->Index : 0;
  auto peers = store_.ListPeers();
  nextIndex_.clear();
  matchIndex_.clear();
  lastContact_.clear();
  if (peers) {
    for (const auto& p : *peers) {
      nextIndex_[p.URL] = l + 1;
      matchIndex_[p.URL] = 0;
    }
  }
  leaderSince_ = clock_.now();
  // Leading alone makes this log its own: a controller that later joins a
  // fleet again takes that fleet's log instead of forcing its own on it.
  if (peers && peers->empty() && !(fleetID_.empty() && pendingFleet_.empty())) {
    if (auto st = store_.SetSetting(kFleetIDKey, ""); !st) {
      log_.warn("store fleet identity", {{"err", st.error().message()}});
    } else {
      fleetID_.clear();
      pendingFleet_.clear();
      log_.info("leading without peers; no longer part of a fleet");
    }
  }
  // A leader with peers and no identity proposes one for the new fleet.
  if (fleetID_.empty() && pendingFleet_.empty() && peers && !peers->empty()) {
    if (auto id = randomHexChars(32)) pendingFleet_ = *id;
  }
  // An identity not settled yet (that proposal, or one taken over from an
  // earlier leader) settles once this term's no-op commits.
  if (fleetID_.empty() && !pendingFleet_.empty()) {
    pendingTerm_ = term;
    pendingIndex_ = l + 1;
  }
  if (last) {
    auto st = store_.RaftAppend({store::RaftEntry{l + 1, term, std::string(kKindNoop), ""}});
    if (!st) log_.warn("append leader no-op", {{"err", st.error().message()}});
  }
  lastHB_ = TimePoint{};
  log_.info("became leader", {{"term", term}, {"log_index", l + 1}});
  advanceCommitLocked();
}

// A leader that gains its first peers while in office proposes an identity
// for the new fleet, with an entry of its term so that the identity settles
// once that entry commits: what it committed alone before says nothing of
// the fleet's agreement.
static void ensureFleet(store::Store& store, const Logger& log, std::string& pending, int64_t& pendingTerm,
                        int64_t& pendingIndex, int64_t term) {
  auto id = randomHexChars(32);
  auto last = store.RaftLast();
  if (!id || !last) return;
  if (auto st = store.RaftAppend({store::RaftEntry{last->Index + 1, term, std::string(kKindNoop), ""}}); !st) {
    log.warn("append leader no-op", {{"err", st.error().message()}});
    return;
  }
  pending = *id;
  pendingTerm = term;
  pendingIndex = last->Index + 1;
}

void Consensus::settleFleetLocked() {
  if (!fleetID_.empty() || pendingFleet_.empty() || commitIndex_ == 0 || commitIndex_ < pendingIndex_) return;
  auto e = store_.RaftEntryAt(commitIndex_);
  if (!e || !*e || (*e)->Term != pendingTerm_) return;
  if (auto st = store_.SetSetting(kFleetIDKey, pendingFleet_); !st) {
    log_.warn("store fleet identity", {{"err", st.error().message()}});
    return;
  }
  fleetID_ = pendingFleet_;
  pendingFleet_.clear();
  log_.info("fleet identity settled", {{"term", pendingTerm_}});
}

void Consensus::advanceCommitLocked() {
  auto peers = store_.ListPeers();
  auto last = store_.RaftLast();
  // Without the member list a majority cannot be counted; commit nothing.
  if (!peers || !last) return;
  const int64_t need = majority(static_cast<int64_t>(peers->size()) + 1);
  for (int64_t i = last->Index; i > commitIndex_; --i) {
    auto e = store_.RaftEntryAt(i);
    if (!e) return;
    if (!*e) continue;
    // Only an entry of this term commits by counting; earlier ones ride on it.
    if ((*e)->Term != currentTerm_) break;
    int64_t have = 1;
    for (const auto& p : *peers) {
      auto it = matchIndex_.find(p.URL);
      if (it != matchIndex_.end() && it->second >= i) ++have;
    }
    if (have >= need) {
      commitIndex_ = i;
      break;
    }
  }
  settleFleetLocked();
}

Status Consensus::proposeCommand(std::string_view kind, std::string_view data) {
  if (kind == kKindConfigSet) {
    if (auto cmd = decodeConfigCmd(data); !cmd) return std::unexpected(cmd.error());
  }
  int64_t index = 0;
  {
    std::lock_guard lock(leaderMu_);
    if (role_ != kRoleLeader) return fail(Error(std::string(kNotLeader)));
    auto last = store_.RaftLast();
    if (!last) return std::unexpected(last.error());
    index = last->Index + 1;
    if (auto st = store_.RaftAppend({store::RaftEntry{index, currentTerm_, std::string(kind), std::string(data)}});
        !st) {
      return st;
    }
    advanceCommitLocked();
  }
  applyCommitted();
  tasks_.start([this] { replicateAll(); });
  if (auto st = waitCommit(index, kProposalWait); !st) return st;
  // The proposer's caller may read this store next: apply here before
  // answering rather than leave it to the pass that saw the commit.
  applyCommitted();
  return {};
}

Status Consensus::waitCommit(int64_t index, Duration limit) {
  const TimePoint deadline = clock_.now() + limit;
  for (;;) {
    {
      std::lock_guard lock(leaderMu_);
      if (commitIndex_ >= index) return {};
      if (role_ != kRoleLeader) return fail(fmt::runtime(kLeadershipLost), index);
    }
    if (clock_.now() > deadline) return fail(ErrorKind::Timeout, fmt::runtime(kQuorumTimeout), index);
    clock_.sleep(kCommitPoll);
  }
}

void Consensus::replicateAll() {
  int64_t term = 0;
  {
    std::lock_guard lock(leaderMu_);
    if (role_ != kRoleLeader) return;
    term = currentTerm_;
  }
  const std::string own = controllerID();
  std::vector<store::Node> peers = store_.ListPeers().value_or(std::vector<store::Node>{});
  if (!peers.empty()) {
    std::lock_guard lock(leaderMu_);
    if (role_ == kRoleLeader && currentTerm_ == term && fleetID_.empty() && pendingFleet_.empty()) {
      ensureFleet(store_, log_, pendingFleet_, pendingTerm_, pendingIndex_, term);
    }
  }
  fanOut(peers.size(), [&](size_t i) { replicateTo(peers[i], own, term); });
  {
    std::lock_guard lock(leaderMu_);
    if (role_ == kRoleLeader && currentTerm_ == term) advanceCommitLocked();
  }
  applyCommitted();
}

void Consensus::replicateTo(const store::Node& peer, const std::string& ownId, int64_t term) {
  AppendRequest req;
  {
    std::lock_guard lock(leaderMu_);
    if (role_ != kRoleLeader || currentTerm_ != term) return;
    auto it = nextIndex_.find(peer.URL);
    const int64_t next = it == nextIndex_.end() ? 0 : it->second;
    req.prevLogIndex = std::max<int64_t>(next, 1) - 1;
    req.leaderCommit = commitIndex_;
    req.fleet = fleetLocked();
    if (fleetID_.empty()) req.fleetSince = pendingIndex_;
  }
  req.term = term;
  req.leader = ownId;
  if (req.prevLogIndex > 0) {
    auto prev = store_.RaftEntryAt(req.prevLogIndex);
    if (prev && *prev) req.prevLogTerm = (*prev)->Term;
  }
  auto entries = store_.RaftFrom(req.prevLogIndex + 1, kMaxEntriesPerAppend);
  if (!entries) return;
  req.entries = std::move(*entries);

  auto reply = transport_.AppendEntries(peer, req);
  if (!reply) return;
  if (!recordAppendReply(peer, term, *reply)) return;
  applyCommitted();
  // Followers learn the new commit index now, not at the next heartbeat: a
  // controller that forwarded a change answers once its own store holds it,
  // and the next command through it reads that store.
  tasks_.start([this] { replicateAll(); });
}

bool Consensus::recordAppendReply(const store::Node& peer, int64_t term, const AppendResult& reply) {
  std::lock_guard lock(leaderMu_);
  if (reply.term > currentTerm_) {
    becomeFollowerLocked(reply.term);
    return false;
  }
  if (role_ != kRoleLeader || currentTerm_ != term || reply.term != term) return false;
  lastContact_[peer.URL] = clock_.now();
  int64_t& match = matchIndex_[peer.URL];
  int64_t& next = nextIndex_[peer.URL];
  if (!reply.success) {
    // Step back at least one entry, straight to the follower's end when
    // its log is shorter, and never below what it is known to hold.
    int64_t lower = std::max<int64_t>(next, 1) - 1;
    lower = std::min(lower, reply.lastLogIndex + 1);
    next = std::max({lower, match + 1, int64_t{1}});
    return false;
  }
  // Replies of overlapping passes may arrive out of order: what a peer is
  // known to hold only grows.
  match = std::max(match, reply.matchIndex);
  next = match + 1;
  // Commit as soon as a majority holds the entry: a peer that does not
  // answer must not hold up the others' commit until its call times out.
  const int64_t before = commitIndex_;
  advanceCommitLocked();
  return commitIndex_ > before;
}

AppendResult Consensus::handleAppendEntries(const AppendRequest& req) {
  const std::string own = controllerID();
  AppendResult result;
  {
    // applyMu first: adopting a fleet identity rewinds the applied index,
    // which must not race with an apply under way.
    std::lock_guard applyLock(applyMu_);
    std::lock_guard lock(leaderMu_);
    auto lastIndex = [&] {
      auto last = store_.RaftLast();
      return last ? last->Index : 0;
    };
    auto refuse = [&] { return AppendResult{currentTerm_, false, 0, lastIndex()}; };
    // Neither a controller with our own id nor one of another fleet may
    // touch this log or its terms; the reply carries no term of ours.
    if (req.leader == own || req.fleet.empty() || (!fleetID_.empty() && req.fleet != fleetID_)) {
      return AppendResult{0, false, 0, 0};
    }
    if (req.term < currentTerm_) return AppendResult{currentTerm_, false, 0, 0};
    if (req.term > currentTerm_) {
      currentTerm_ = req.term;
      votedFor_.clear();
      if (!persistTermVoteLocked()) return refuse();
    }
    role_ = kRoleFollower;
    leaderID_ = req.leader;
    resetDeadlineLocked();

    if (fleetID_.empty()) {
      if (pendingFleet_ != req.fleet) {
        // This log was written outside the fleet now addressing us (alone,
        // or under an identity that never settled): its entries may share
        // index and term with the leader's and still differ, so it starts
        // over from the leader's log.
        // What was applied from it goes too: the leader's entries are
        // applied afresh, so every controller ends with the same settings.
        auto stats = store_.RaftLogStats();
        if (!stats || !forgetAppliedLocked()) return refuse();
        if (stats->count > 0) {
          if (!store_.RaftTruncateFrom(1)) return refuse();
          log_.info("joining fleet; local log replaced by the leader's", {{"dropped", stats->count}});
        }
        commitIndex_ = 0;
        pendingFleet_ = req.fleet;
      }
      pendingTerm_ = req.term;
      pendingIndex_ = req.fleetSince;
    }

    if (req.prevLogIndex > 0) {
      auto prev = store_.RaftEntryAt(req.prevLogIndex);
      if (!prev || !*prev || (*prev)->Term != req.prevLogTerm) return refuse();
    }
    // Keep entries that are already stored exactly; from the first one that
    // differs in term, kind or data, drop the rest of the log and store the
    // leader's. A heartbeat deletes nothing.
    size_t firstNew = req.entries.size();
    for (size_t i = 0; i < req.entries.size(); ++i) {
      auto have = store_.RaftEntryAt(req.entries[i].Index);
      if (!have) return refuse();
      if (*have && sameEntry(**have, req.entries[i])) continue;
      if (*have) {
        // Entries already applied are being replaced: rebuild what they
        // were applied to from the log as it will be.
        const int64_t from = req.entries[i].Index;
        if (from <= lastApplied_ && !forgetAppliedLocked()) return refuse();
        if (!store_.RaftTruncateFrom(from)) return refuse();
        commitIndex_ = std::min(commitIndex_, from - 1);
      }
      firstNew = i;
      break;
    }
    if (firstNew < req.entries.size()) {
      std::vector<store::RaftEntry> fresh(req.entries.begin() + static_cast<std::ptrdiff_t>(firstNew),
                                          req.entries.end());
      if (!store_.RaftAppend(fresh)) return refuse();
    }
    const int64_t lastNew = req.prevLogIndex + static_cast<int64_t>(req.entries.size());
    if (req.leaderCommit > commitIndex_) commitIndex_ = std::min(req.leaderCommit, lastNew);
    settleFleetLocked();
    result = AppendResult{currentTerm_, true, lastNew, lastIndex()};
  }
  applyCommitted();
  return result;
}

Status Consensus::forgetAppliedLocked() {
  if (auto st = store_.deleteSettingsByPrefix(kDesiredConfigKey); !st) {
    log_.warn("clear applied desired configurations", {{"err", st.error().message()}});
    return st;
  }
  if (auto st = store_.RaftSetLastApplied(0); !st) return st;
  lastApplied_ = 0;
  return {};
}

void Consensus::applyCommitted() {
  std::lock_guard applyLock(applyMu_);
  for (;;) {
    int64_t next = 0;
    {
      std::lock_guard lock(leaderMu_);
      if (lastApplied_ >= commitIndex_) return;
      next = lastApplied_ + 1;
    }
    auto entry = store_.RaftEntryAt(next);
    if (!entry || !*entry) return;
    applyEntry(**entry);
    (void)store_.RaftSetLastApplied(next);
    std::lock_guard lock(leaderMu_);
    lastApplied_ = std::max(lastApplied_, next);
  }
}

void Consensus::applyEntry(const store::RaftEntry& entry) {
  if (entry.Kind != kKindConfigSet) return;
  auto cmd = decodeConfigCmd(entry.Data);
  if (!cmd) {
    log_.warn("decode config.set entry", {{"index", entry.Index}, {"err", cmd.error().message()}});
    return;
  }
  // A patch entry changes only its own keys of what is stored by now, so
  // edits of different keys made one after the other all survive.
  auto stored = store_.GetSetting(cmd->first);
  if (!stored) {
    log_.warn("apply config.set", {{"key", cmd->first}, {"err", stored.error().message()}});
    return;
  }
  const std::string value = appliedValue(entry.Data, cmd->second, *stored);
  if (auto st = store_.SetSetting(cmd->first, value); !st) {
    log_.warn("apply config.set", {{"key", cmd->first}, {"err", st.error().message()}});
    return;
  }
  log_.info("raft applied", {{"index", entry.Index}, {"kind", entry.Kind}, {"key", cmd->first}});
}

}  // namespace qova::fleet
