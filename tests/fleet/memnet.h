// An in-memory fleet: controllers with their own state databases, joined by
// a network that calls the receivers directly and that a test can cut, and
// one clock that the test moves by hand.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet/consensus.h"
#include "fleet/registry.h"
#include "store/store.h"
#include "testsupport.h"

namespace qova::fleet::testing {

class FakeClock final : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Waiting moves time on at once, and gives other threads a real moment
  // (a poll of 20 ms takes 10 ms), so work that the waiter waits for can
  // happen meanwhile: a five-second wait leaves them 2.5 real seconds, enough
  // on a busy machine.
  void sleep(Duration d) override {
    advance(d);
    std::this_thread::sleep_for(d / 2);
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

class Member;

class MemNet {
 public:
  void attach(const std::string& url, Member* m) {
    std::lock_guard lock(mu_);
    members_[url] = m;
  }
  // A member that is down answers nothing; a cut link fails both ways.
  void down(const std::string& url, bool isDown = true) {
    std::lock_guard lock(mu_);
    if (isDown) {
      down_.insert(url);
    } else {
      down_.erase(url);
    }
  }
  void cut(const std::string& a, const std::string& b, bool isCut = true) {
    std::lock_guard lock(mu_);
    auto key = a < b ? std::pair{a, b} : std::pair{b, a};
    if (isCut) {
      cuts_.insert(key);
    } else {
      cuts_.erase(key);
    }
  }
  // A held member is one whose packets vanish: every call to it waits
  // until the test lets it go (or, so that a test never hangs, 20 s
  // pass) and then fails as a call that timed out.
  void hold(const std::string& url) {
    std::lock_guard lock(mu_);
    held_.try_emplace(url);
  }
  void letGo(const std::string& url) {
    std::lock_guard lock(mu_);
    held_.erase(url);
    heldCv_.notify_all();
  }
  void letGoAll() {
    std::lock_guard lock(mu_);
    held_.clear();
    heldCv_.notify_all();
  }
  // Calls made to a held member so far, and those still waiting.
  int heldCalls(const std::string& url) {
    std::lock_guard lock(mu_);
    auto it = held_.find(url);
    return it == held_.end() ? 0 : it->second.calls;
  }
  int heldWaiting(const std::string& url) {
    std::lock_guard lock(mu_);
    auto it = held_.find(url);
    return it == held_.end() ? 0 : it->second.waiting;
  }
  // The receiver, or an error like the client's for an unreachable daemon.
  Result<Member*> reach(const std::string& from, const std::string& to) {
    std::unique_lock lock(mu_);
    if (auto it = held_.find(to); it != held_.end()) {
      ++it->second.calls;
      ++it->second.waiting;
      heldCv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_.count(to); });
      if (auto still = held_.find(to); still != held_.end()) --still->second.waiting;
      return fail(ErrorKind::Timeout, "{} did not answer", to);
    }
    auto key = from < to ? std::pair{from, to} : std::pair{to, from};
    auto it = members_.find(to);
    if (it == members_.end() || down_.count(to) || down_.count(from) || cuts_.count(key)) {
      return fail(ErrorKind::Unavailable, "cannot reach {}", to);
    }
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Member*> members_;
  std::set<std::string> down_;
  std::set<std::pair<std::string, std::string>> cuts_;
  struct Held {
    int calls = 0;
    int waiting = 0;
  };
  std::map<std::string, Held> held_;
  std::condition_variable heldCv_;
};

class MemTransport final : public Transport {
 public:
  MemTransport(MemNet& net, std::string self) : net_(net), self_(std::move(self)) {}
  Result<VoteReply> RequestVote(const store::Node& peer, const VoteRequest& req) override;
  Result<AppendResult> AppendEntries(const store::Node& peer, const AppendRequest& req) override;
  Result<Identity> Ping(const store::Node& peer) override;
  Result<std::vector<NodeRef>> ExportNodes(const store::Node& peer) override;
  Status ImportNodes(const store::Node& peer, const std::vector<NodeRef>& nodes) override;

 private:
  MemNet& net_;
  std::string self_;
};

// One controller: its folder, state database, consensus and registries.
// restart() closes everything and opens it again from the same folder.
class Member {
 public:
  // `spread` is this member's fixed share of the random part of its
  // election timeout, so that members of a test time out one after another.
  Member(MemNet& net, FakeClock& clock, std::string id, Duration spread = Duration{}, int64_t priority = 0)
      : net_(net), clock_(clock), id_(std::move(id)), url_("mem://" + id_), spread_(spread), priority_(priority) {
    open();
  }
  ~Member() { close(); }

  void open() {
    auto s = store::Store::Open((dir_ / "qova.db").string());
    EXPECT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    transport_ = std::make_unique<MemTransport>(net_, url_);
    consensus_ =
        std::make_unique<Consensus>(*store_, *transport_, Logger::discard(),
                                    Consensus::Options{.clock = &clock_, .jitter = [this] { return spread_; }});
    consensus_->setIdentity(id_, priority_);
    registry_ = std::make_unique<Registry>(*store_, *transport_);
    net_.attach(url_, this);
  }
  void close() {
    if (!consensus_) return;
    net_.attach(url_, nullptr);
    consensus_->waitTasks();
    registry_->waitTasks();
    registry_.reset();
    consensus_.reset();
    store_.reset();
  }
  void restart() {
    close();
    open();
  }

  void peer(const Member& other) { ASSERT_TRUE(store_->AddPeer(other.id_, other.url_, "")); }

  bool alive() const { return consensus_ != nullptr; }
  Consensus& c() { return *consensus_; }
  Registry& reg() { return *registry_; }
  store::Store& store() { return *store_; }
  const std::string& id() const { return id_; }
  const std::string& url() const { return url_; }
  std::string dbPath() const { return (dir_ / "qova.db").string(); }

  // The log as "term:kind:data" texts, in index order.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    auto entries = store_->RaftFrom(1, 1000);
    EXPECT_TRUE(entries);
    for (const auto& e : *entries) out.push_back(fmt::format("{}:{}:{}", e.Term, e.Kind, e.Data));
    return out;
  }
  void setLog(const std::vector<store::RaftEntry>& entries) {
    ASSERT_TRUE(store_->RaftTruncateFrom(1));
    if (!entries.empty()) {
      ASSERT_TRUE(store_->RaftAppend(entries));
    }
  }

 private:
  MemNet& net_;
  FakeClock& clock_;
  std::string id_;
  std::string url_;
  Duration spread_;
  int64_t priority_;
  qova::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<MemTransport> transport_;
  std::unique_ptr<Consensus> consensus_;
  std::unique_ptr<Registry> registry_;
};

inline Result<VoteReply> MemTransport::RequestVote(const store::Node& peer, const VoteRequest& req) {
  auto m = net_.reach(self_, peer.URL);
  if (!m || !*m) return fail(ErrorKind::Unavailable, "cannot reach {}", peer.URL);
  return (*m)->c().handleVote(req);
}
inline Result<AppendResult> MemTransport::AppendEntries(const store::Node& peer, const AppendRequest& req) {
  auto m = net_.reach(self_, peer.URL);
  if (!m || !*m) return fail(ErrorKind::Unavailable, "cannot reach {}", peer.URL);
  return (*m)->c().handleAppendEntries(req);
}
inline Result<Identity> MemTransport::Ping(const store::Node& peer) {
  auto m = net_.reach(self_, peer.URL);
  if (!m || !*m) return fail(ErrorKind::Unavailable, "cannot reach {}", peer.URL);
  return (*m)->c().identity();
}
inline Result<std::vector<NodeRef>> MemTransport::ExportNodes(const store::Node& peer) {
  auto m = net_.reach(self_, peer.URL);
  if (!m || !*m) return fail(ErrorKind::Unavailable, "cannot reach {}", peer.URL);
  return (*m)->reg().exportNodes();
}
inline Status MemTransport::ImportNodes(const store::Node& peer, const std::vector<NodeRef>& nodes) {
  auto m = net_.reach(self_, peer.URL);
  if (!m || !*m) return fail(ErrorKind::Unavailable, "cannot reach {}", peer.URL);
  return (*m)->reg().importNodes(nodes);
}

// A fleet of members that all know each other as peers.
class FleetTest : public ::testing::Test {
 protected:
  // Held calls end before the members wait for their tasks.
  void TearDown() override { net_.letGoAll(); }
  void make(int n) {
    for (int i = 1; i <= n; ++i) {
      members.push_back(
          std::make_unique<Member>(net_, clock_, fmt::format("c{}", i), std::chrono::milliseconds(400 * (i - 1))));
    }
    for (auto& a : members) {
      for (auto& b : members) {
        if (a != b) a->peer(*b);
      }
    }
    startAll();
  }
  Member& m(int i) { return *members[static_cast<size_t>(i - 1)]; }
  // Members start as the elector loop starts them: followers with a fresh
  // deadline.
  void startAll() {
    for (auto& x : members) x->c().startFollowing();
  }
  // Runs one election on member i and waits for its vote calls.
  void elect(int i) {
    m(i).c().runElection();
    m(i).c().waitTasks();
  }
  // Three members, member 1 leading and heard by the others; member 3
  // knows its peers under names of its own (as an operator may register
  // them) that put member 2 first, and member 2's packets vanish. Returns
  // member 2's URL.
  std::string leaderBehindASilentPeer() {
    make(3);
    elect(1);
    beat(1);
    for (const auto& [j, name] : {std::pair{2, "a-silent"}, std::pair{1, "b-leader"}}) {
      EXPECT_TRUE(m(3).store().RemovePeer(m(j).id()));
      EXPECT_TRUE(m(3).store().AddPeer(name, m(j).url(), ""));
    }
    net_.hold(m(2).url());
    return m(2).url();
  }
  // One heartbeat pass of member i.
  void beat(int i) {
    m(i).c().replicateAll();
    m(i).c().waitTasks();
  }
  // Moves time in 100 ms steps, ticking every live member, until some member
  // leads (or the limit passes); returns its number, 0 for none.
  int tickUntilLeader(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto t = std::chrono::milliseconds(0); t < limit; t += std::chrono::milliseconds(100)) {
      clock_.advance(std::chrono::milliseconds(100));
      for (auto& x : members) {
        if (x->alive()) x->c().tick();
      }
      for (auto& x : members) {
        if (x->alive()) x->c().waitTasks();
      }
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i]->alive() && members[i]->c().isLeader()) return static_cast<int>(i) + 1;
      }
    }
    return 0;
  }

  MemNet net_;
  FakeClock clock_;
  std::vector<std::unique_ptr<Member>> members;
};

// Names the instances of a table of cases by each case's `name`, with
// every character GoogleTest does not take in a test name made '_'.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string n = info.param.name;
    for (char& ch : n) {
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
  }
};

}  // namespace qova::fleet::testing
