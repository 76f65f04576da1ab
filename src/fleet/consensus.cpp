// Election, vote handling, the membership probe and the leader status.
#include "fleet/consensus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "fleet/registry.h"

namespace qova::fleet {

int64_t majority(int64_t n) { return n / 2 + 1; }

namespace {

// The same rows, whatever their order (the table lists them by name).
bool sameNodes(std::vector<store::Node> a, std::vector<store::Node> b) {
  auto fields = [](const store::Node& n) { return std::tie(n.Name, n.URL, n.Token, n.Group); };
  auto byFields = [&](const store::Node& x, const store::Node& y) { return fields(x) < fields(y); };
  std::sort(a.begin(), a.end(), byFields);
  std::sort(b.begin(), b.end(), byFields);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const store::Node& x, const store::Node& y) { return fields(x) == fields(y); });
}

}  // namespace

Consensus::Consensus(store::Store& store, Transport& transport, Logger log, Options options)
    : store_(store),
      transport_(transport),
      log_(std::move(log)),
      clock_(options.clock ? *options.clock : systemClock()),
      jitter_(std::move(options.jitter)) {
  if (!jitter_) {
    jitter_ = [] {
      auto spread = std::chrono::duration_cast<std::chrono::microseconds>(kElectionTimeoutSpread).count();
      return Duration(std::chrono::microseconds(jitter(0, spread - 1)));
    };
  }
  loadRaftState();
}

Consensus::~Consensus() { tasks_.wait(); }

void Consensus::waitTasks() { tasks_.wait(); }

void Consensus::setIdentity(std::string id, int64_t priority) {
  {
    std::lock_guard lock(idMu_);
    id_ = std::move(id);
    priority_ = priority;
  }
  peersChanged();
}

void Consensus::peersChanged() {
  std::lock_guard lock(wakeMu_);
  ++wakeSeq_;
  wakeCv_.notify_all();
}

uint64_t Consensus::wakeSeq() const {
  std::lock_guard lock(wakeMu_);
  return wakeSeq_;
}

bool Consensus::sleepUntilWoken(const Context& ctx, std::optional<Duration> limit, uint64_t seq) {
  std::optional<std::chrono::steady_clock::time_point> until;
  if (limit) until = std::chrono::steady_clock::now() + *limit;
  if (auto d = ctx.deadline(); d && (!until || *d < *until)) until = *d;
  // The cancel callback runs under the context's lock: it only raises a
  // flag and wakes, and the wait never asks the context while holding
  // wakeMu_.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    auto watch = ctx.onCancel([this, cancelled] {
      cancelled->store(true);
      std::lock_guard lock(wakeMu_);
      wakeCv_.notify_all();
    });
    std::unique_lock lock(wakeMu_);
    auto woken = [&] { return wakeSeq_ != seq || cancelled->load(); };
    if (until) {
      wakeCv_.wait_until(lock, *until, woken);
    } else {
      wakeCv_.wait(lock, woken);
    }
  }
  return ctx.done();
}

std::string Consensus::controllerID() const {
  std::lock_guard lock(idMu_);
  return id_;
}

int64_t Consensus::controllerPriority() const {
  std::lock_guard lock(idMu_);
  return priority_;
}

Identity Consensus::identity() const {
  Identity me;
  {
    std::lock_guard lock(idMu_);
    me.id = id_;
    me.priority = priority_;
  }
  std::lock_guard lock(leaderMu_);
  me.fleet = fleetID_;
  return me;
}

void Consensus::loadRaftState() {
  auto meta = store_.RaftMeta();
  auto fleet = store_.GetSetting(kFleetIDKey);
  std::lock_guard lock(leaderMu_);
  if (!meta) {
    log_.warn("load raft meta", {{"err", meta.error().message()}});
  } else {
    currentTerm_ = meta->currentTerm;
    votedFor_ = meta->votedFor;
    lastApplied_ = meta->lastApplied;
  }
  if (!fleet) {
    log_.warn("load fleet identity", {{"err", fleet.error().message()}});
  } else if (*fleet) {
    fleetID_ = **fleet;
  }
}

Status Consensus::persistTermVoteLocked() {
  auto st = store_.RaftSetTermVote(currentTerm_, votedFor_);
  if (!st) log_.warn("persist raft term/vote", {{"err", st.error().message()}});
  return st;
}

Duration Consensus::electionTimeout() const {
  return kElectionTimeoutBase + controllerPriority() * kPriorityStep + jitter_();
}

Duration Consensus::quorumWindow() const {
  return kElectionTimeoutBase + kElectionTimeoutSpread + controllerPriority() * kPriorityStep;
}

void Consensus::resetDeadlineLocked() { electionDeadline_ = clock_.now() + electionTimeout(); }

TimePoint Consensus::electionDeadline() const {
  std::lock_guard lock(leaderMu_);
  return electionDeadline_;
}

std::string Consensus::fleetLocked() const { return fleetID_.empty() ? pendingFleet_ : fleetID_; }

std::string Consensus::electionBlockerLocked(const std::string& ownId) const {
  if (ownId.empty()) return "controller id is empty; set controller.id to a name unique in the fleet";
  for (const auto& [name, seen] : sameID_) {
    if (seen.id != ownId) continue;
    return fmt::format(
        "this controller and peer {} ({}) both have the controller id {}; set controller.id on one of them to a "
        "name unique in the fleet",
        quote(name), seen.url, quote(ownId));
  }
  return "";
}

void Consensus::notePeerIDLocked(const store::Node& peer, const std::string& reported, const std::string& ownId) {
  if (!reported.empty()) peerIDs_[peer.URL] = reported;
  if (!reported.empty() && reported == ownId) {
    sameID_[peer.Name] = SameID{peer.URL, reported};
    // Two controllers that cannot be told apart must not lead: one that
    // already leads (alone, before it had peers) or campaigns stops now,
    // and the blocker keeps it from campaigning again.
    if (role_ != kRoleFollower) becomeFollowerLocked(currentTerm_);
  } else {
    sameID_.erase(peer.Name);
  }
}

void Consensus::checkPeer(const store::Node& peer) {
  const std::string own = controllerID();
  auto id = transport_.Ping(peer);
  if (!id) return;
  std::lock_guard lock(leaderMu_);
  notePeerIDLocked(peer, id->id, own);
}

void Consensus::becomeFollowerLocked(int64_t term) {
  if (term > currentTerm_) {
    currentTerm_ = term;
    votedFor_.clear();
    (void)persistTermVoteLocked();
  }
  role_ = kRoleFollower;
  leaderID_.clear();
  resetDeadlineLocked();
}

void Consensus::stepDown(int64_t term) {
  std::lock_guard lock(leaderMu_);
  becomeFollowerLocked(term);
}

bool Consensus::isLeader() const {
  std::lock_guard lock(leaderMu_);
  return role_ == kRoleLeader;
}

void Consensus::startFollowing() {
  std::lock_guard lock(leaderMu_);
  role_ = kRoleFollower;
  lastTick_ = clock_.now();
  resetDeadlineLocked();
}

void Consensus::runElector(const Context& ctx) {
  startFollowing();
  // The probe pings and pulls on its own thread, so a slow peer never holds
  // up heartbeats or elections. Without peers there is nothing to ask.
  std::thread probe([this, &ctx] {
    for (;;) {
      const uint64_t seq = wakeSeq();
      slowTick();
      const bool peers = store_.ListPeers().value_or(std::vector<store::Node>{}).size() > 0;
      if (sleepUntilWoken(ctx, peers ? std::optional<Duration>(kProbeEvery) : std::nullopt, seq)) break;
    }
  });
  for (;;) {
    const uint64_t seq = wakeSeq();
    if (sleepUntilWoken(ctx, tickWait(), seq)) break;
    tick();
  }
  probe.join();
  tasks_.wait();
}

std::optional<Duration> Consensus::tickWait() {
  auto peers = store_.ListPeers();
  if (!peers || !peers->empty()) return Duration(kTickEvery);
  std::lock_guard lock(leaderMu_);
  // A deliberate sleep is no pause of the process: the next tick must not
  // take the gap for one.
  lastTick_ = TimePoint{};
  if (role_ == kRoleLeader) return std::nullopt;
  const TimePoint now = clock_.now();
  if (electing_ || electionDeadline_ < now) return Duration(kTickEvery);
  return electionDeadline_ - now + std::chrono::milliseconds(1);
}

void Consensus::tick() {
  const TimePoint now = clock_.now();
  bool elect = false;
  bool beat = false;
  {
    std::lock_guard lock(leaderMu_);
    const bool resumed = lastTick_ != TimePoint{} && now - lastTick_ > kElectionTimeoutBase;
    lastTick_ = now;
    if (resumed && role_ != kRoleLeader) {
      // Back from a pause of this process: the leader's heartbeats may be
      // waiting to be read, so give them a full timeout before campaigning.
      resetDeadlineLocked();
      return;
    }
    if (role_ == kRoleLeader) {
      // A leader that has not heard from a majority for as long as any
      // member waits before an election is probably cut off: it steps down
      // rather than keep acting for a fleet that may have moved on.
      if (auto peers = store_.ListPeers(); peers && !quorumHeldLocked(now, *peers)) {
        log_.warn("leader lost its quorum; stepping down", {{"term", currentTerm_}});
        becomeFollowerLocked(currentTerm_);
        return;
      }
      if (now - lastHB_ >= kHeartbeatEvery) {
        lastHB_ = now;
        beat = true;
      }
    } else if (now > electionDeadline_ && !electing_) {
      electing_ = true;
      elect = true;
    }
  }
  if (elect) {
    tasks_.start([this] {
      runElection();
      {
        std::lock_guard lock(leaderMu_);
        electing_ = false;
      }
      // The outcome may let an elector without peers sleep for good.
      peersChanged();
    });
  }
  if (beat) tasks_.start([this] { replicateAll(); });
}

bool Consensus::quorumHeldLocked(TimePoint now, const std::vector<store::Node>& peers) const {
  if (peers.empty()) return true;
  const TimePoint since = now - quorumWindow();
  if (leaderSince_ >= since) return true;
  int64_t heard = 1;
  for (const auto& p : peers) {
    auto it = lastContact_.find(p.URL);
    if (it != lastContact_.end() && it->second >= since) ++heard;
  }
  return heard >= majority(static_cast<int64_t>(peers.size()) + 1);
}

bool Consensus::holdsQuorum() const {
  auto peers = store_.ListPeers();
  if (!peers) return false;
  const TimePoint now = clock_.now();
  std::lock_guard lock(leaderMu_);
  return role_ == kRoleLeader && quorumHeldLocked(now, *peers);
}

void Consensus::runElection() {
  const std::string own = controllerID();
  auto peers = store_.ListPeers();
  if (!peers) return;
  const int64_t n = static_cast<int64_t>(peers->size()) + 1;

  if (!peers->empty()) {
    std::lock_guard lock(leaderMu_);
    std::string blocker = electionBlockerLocked(own);
    if (!blocker.empty()) {
      if (blocker != blockerLogged_) log_.warn("not running elections", {{"reason", blocker}});
      blockerLogged_ = blocker;
      resetDeadlineLocked();
      return;
    }
    blockerLogged_.clear();
    if (fleetID_.empty() && fleetSeen_) {
      resetDeadlineLocked();
      return;
    }
  }

  int64_t term = 0;
  VoteRequest req;
  {
    std::lock_guard lock(leaderMu_);
    term = currentTerm_ + 1;
    currentTerm_ = term;
    role_ = kRoleCandidate;
    votedFor_ = own;
    leaderID_.clear();
    // Asking for votes promises that this controller voted for itself; a
    // vote it could not store must not be counted, so the election ends.
    if (!persistTermVoteLocked()) {
      role_ = kRoleFollower;
      resetDeadlineLocked();
      return;
    }
    resetDeadlineLocked();
    req.fleet = fleetLocked();
  }
  auto last = store_.RaftLast();
  req.term = term;
  req.candidate = own;
  req.lastLogIndex = last ? last->Index : 0;
  req.lastLogTerm = last ? last->Term : 0;

  // Replies arrive in any order; the election is decided as soon as a
  // majority granted or one reply shows a newer term. Calls still running
  // then finish on their own.
  struct Ballot {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<VoteReply, store::Node>> replies;
  };
  auto ballot = std::make_shared<Ballot>();
  for (const store::Node& peer : *peers) {
    tasks_.start([this, peer, req, ballot] {
      auto r = transport_.RequestVote(peer, req);
      std::lock_guard lock(ballot->mu);
      ballot->replies.emplace_back(r ? *r : VoteReply{}, peer);
      ballot->cv.notify_one();
    });
  }
  int64_t granted = 1;
  for (size_t got = 0; got < peers->size() && granted < majority(n); ++got) {
    VoteReply r;
    store::Node from;
    {
      std::unique_lock lock(ballot->mu);
      ballot->cv.wait(lock, [&] { return !ballot->replies.empty(); });
      std::tie(r, from) = ballot->replies.front();
      ballot->replies.pop_front();
    }
    if (!r.id.empty()) {
      std::lock_guard lock(leaderMu_);
      notePeerIDLocked(from, r.id, own);
    }
    if (r.term > term) {
      stepDown(r.term);
      return;
    }
    if (r.granted) ++granted;
  }
  std::lock_guard lock(leaderMu_);
  if (role_ == kRoleCandidate && currentTerm_ == term && granted >= majority(n)) becomeLeaderLocked(own, term);
}

VoteReply Consensus::handleVote(const VoteRequest& req) {
  const std::string own = controllerID();
  std::lock_guard lock(leaderMu_);
  // A request carrying our own id comes from a controller that cannot be
  // told apart from us; granting it could give one term two leaders.
  if (req.candidate == own) return VoteReply{currentTerm_, false, own};
  // A member of another fleet must not disturb this one's terms.
  if (!fleetID_.empty() && req.fleet != fleetID_) return VoteReply{currentTerm_, false, own};
  if (req.term < currentTerm_) return VoteReply{currentTerm_, false, own};
  if (req.term > currentTerm_) {
    currentTerm_ = req.term;
    votedFor_.clear();
    role_ = kRoleFollower;
    leaderID_.clear();
    (void)persistTermVoteLocked();
  }
  auto last = store_.RaftLast();
  if (!last) return VoteReply{currentTerm_, false, own};
  const bool fresh = req.lastLogTerm > last->Term || (req.lastLogTerm == last->Term && req.lastLogIndex >= last->Index);
  if (!fresh || !(votedFor_.empty() || votedFor_ == req.candidate)) return VoteReply{currentTerm_, false, own};
  votedFor_ = req.candidate;
  if (!persistTermVoteLocked()) return VoteReply{currentTerm_, false, own};
  resetDeadlineLocked();
  return VoteReply{currentTerm_, true, own};
}

void Consensus::slowTick() {
  const std::string own = controllerID();
  const int64_t priority = controllerPriority();
  std::string role;
  std::string leader;
  std::map<std::string, int64_t> match;
  {
    std::lock_guard lock(leaderMu_);
    role = role_.empty() ? std::string(kRoleFollower) : role_;
    leader = leaderID_;
    match = matchIndex_;
  }
  std::vector<store::Node> peers = store_.ListPeers().value_or(std::vector<store::Node>{});
  std::vector<MemberInfo> rows(peers.size());
  std::vector<char> seen(peers.size(), 0);
  std::vector<std::string> reported(peers.size());
  fanOut(peers.size(), [&](size_t i) {
    const store::Node& p = peers[i];
    MemberInfo m{p.Name, p.URL, 0, false, false, 0};
    if (auto it = match.find(p.URL); it != match.end()) m.matchIndex = it->second;
    if (auto id = transport_.Ping(p)) {
      if (!id->id.empty()) m.id = id->id;
      reported[i] = id->id;
      m.priority = id->priority;
      m.alive = true;
      if (!id->fleet.empty()) seen[i] = 1;
    }
    rows[i] = std::move(m);
  });
  std::optional<size_t> leaderRow;
  std::vector<MemberInfo> members{MemberInfo{own, "(self)", priority, true, true, 0}};
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!leader.empty() && rows[i].id == leader) leaderRow = i;
    members.push_back(rows[i]);
  }
  {
    std::lock_guard lock(leaderMu_);
    // Peers that answered say their id now; unanswered ones keep what they
    // said last (one missed ping must not hide where the leader is); removed
    // ones drop out.
    for (size_t i = 0; i < peers.size(); ++i) {
      if (rows[i].alive) notePeerIDLocked(peers[i], reported[i], own);
    }
    std::erase_if(sameID_, [&](const auto& entry) {
      return std::none_of(peers.begin(), peers.end(), [&](const store::Node& p) { return p.Name == entry.first; });
    });
    std::erase_if(peerIDs_, [&](const auto& entry) {
      return std::none_of(peers.begin(), peers.end(), [&](const store::Node& p) { return p.URL == entry.first; });
    });
    leaderMembers_ = std::move(members);
    fleetSeen_ = std::find(seen.begin(), seen.end(), 1) != seen.end();
  }
  if (role == kRoleFollower && !leader.empty() && leader != own && leaderRow) pullNodes(peers[*leaderRow]);
}

void Consensus::pullNodes(const store::Node& leader) {
  auto nodes = transport_.ExportNodes(leader);
  if (!nodes) return;
  std::vector<store::Node> pulled = toStoreNodes(*nodes);
  // An idle fleet pulls the same list every probe: rewriting it each time
  // would only grow the database's write-ahead file.
  if (auto have = store_.ListNodes(); have && sameNodes(*have, pulled)) return;
  (void)store_.ReplaceNodes(pulled);
}

std::optional<store::Node> Consensus::leaderConn() {
  const std::string own = controllerID();
  std::string leader;
  std::map<std::string, std::string> known;
  {
    std::lock_guard lock(leaderMu_);
    leader = leaderID_;
    known = peerIDs_;
  }
  if (leader.empty() || leader == own) return std::nullopt;
  auto peers = store_.ListPeers();
  if (!peers) return std::nullopt;
  // The peer that last reported the leader's id first: one call in the
  // usual case.
  auto carries = [&](const store::Node& p) {
    auto it = known.find(p.URL);
    return it != known.end() && it->second == leader;
  };
  if (auto first = std::find_if(peers->begin(), peers->end(), carries); first != peers->end()) {
    auto id = transport_.Ping(*first);
    if (id) {
      std::lock_guard lock(leaderMu_);
      notePeerIDLocked(*first, id->id, own);
    }
    if (id && id->id == leader) return *first;
    peers->erase(first);
  }
  // Then the others all at once, taking the first that reports the leader's
  // id: an unreachable peer costs a whole ping limit, which must not hold up
  // the leader's answer. Pings still running then finish on their own.
  struct Search {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    std::optional<store::Node> found;
  };
  auto search = std::make_shared<Search>();
  search->pending = peers->size();
  for (const store::Node& peer : *peers) {
    tasks_.start([this, peer, leader, own, search] {
      auto id = transport_.Ping(peer);
      if (id) {
        std::lock_guard lock(leaderMu_);
        notePeerIDLocked(peer, id->id, own);
      }
      std::lock_guard lock(search->mu);
      if (id && id->id == leader && !search->found) search->found = peer;
      --search->pending;
      search->cv.notify_all();
    });
  }
  std::unique_lock lock(search->mu);
  search->cv.wait(lock, [&] { return search->found || search->pending == 0; });
  return search->found;
}

LeaderStatus Consensus::leaderStatus() const {
  Identity me = identity();
  auto peers = store_.ListPeers();
  LeaderStatus s;
  s.id = me.id;
  s.priority = me.priority;
  std::lock_guard lock(leaderMu_);
  if (peers && !peers->empty()) s.warning = electionBlockerLocked(me.id);
  s.role = role_.empty() ? std::string(kRoleFollower) : role_;
  s.term = currentTerm_;
  s.leaderId = leaderID_;
  if (auto last = store_.RaftLast()) s.lastLogIndex = last->Index;
  s.commitIndex = commitIndex_;
  if (auto stats = store_.RaftLogStats()) {
    s.logEntries = stats->count;
    s.logFirstIndex = stats->first;
  }
  s.members = leaderMembers_;
  return s;
}

Consensus::Snapshot Consensus::snapshot() const {
  std::lock_guard lock(leaderMu_);
  return Snapshot{role_,        currentTerm_, votedFor_,   leaderID_, commitIndex_,
                  lastApplied_, nextIndex_,   matchIndex_, fleetID_};
}

}  // namespace qova::fleet
