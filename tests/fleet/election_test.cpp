// Elections among members on the in-memory network, driven by ticks of the
// test's clock.
#include <algorithm>

#include "../store/rawdb.h"
#include "memnet.h"

namespace qova::fleet::testing {
namespace {

TEST_F(FleetTest, ALoneControllerLeadsTermOneWithANoop) {
  make(1);
  EXPECT_EQ(tickUntilLeader(std::chrono::milliseconds(1400)), 0) << "not before its first deadline";
  EXPECT_EQ(tickUntilLeader(), 1);
  auto s = m(1).c().snapshot();
  EXPECT_EQ(s.term, 1);
  EXPECT_EQ(s.commitIndex, 1);
  EXPECT_EQ(m(1).log(), std::vector<std::string>{"1:noop:"});
  LeaderStatus ls = m(1).c().leaderStatus();
  EXPECT_EQ(ls.role, "leader");
  EXPECT_EQ(ls.leaderId, "c1");
  EXPECT_EQ(ls.logEntries, 1);
  EXPECT_EQ(ls.logFirstIndex, 1);
  EXPECT_FALSE(ls.members.has_value()) << "no probe yet";
  EXPECT_TRUE(ls.warning.empty());
}

TEST_F(FleetTest, ThreeElectOneLeaderAndTheOthersFollowIt) {
  make(3);
  int leader = tickUntilLeader();
  ASSERT_NE(leader, 0);
  beat(leader);
  const int64_t term = m(leader).c().snapshot().term;
  for (int i = 1; i <= 3; ++i) {
    auto s = m(i).c().snapshot();
    EXPECT_EQ(s.term, term) << i;
    EXPECT_EQ(s.leaderId, m(leader).id()) << i;
    EXPECT_EQ(s.role, i == leader ? kRoleLeader : kRoleFollower) << i;
  }
  beat(leader);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(m(i).log(), m(leader).log()) << i;
    EXPECT_EQ(m(i).c().snapshot().fleet, m(leader).c().snapshot().fleet) << i;
  }
  EXPECT_FALSE(m(leader).c().snapshot().fleet.empty()) << "the fleet settled on an identity";
}

TEST_F(FleetTest, ANewLeaderFollowsTheLossOfTheOld) {
  make(3);
  int first = tickUntilLeader();
  ASSERT_NE(first, 0);
  beat(first);
  beat(first);
  const int64_t term = m(first).c().snapshot().term;
  const auto log = m(first).log();
  m(first).close();
  int second = tickUntilLeader();
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_GT(m(second).c().snapshot().term, term);
  beat(second);

  // The old leader comes back as a follower with the same log.
  m(first).open();
  m(first).c().startFollowing();
  beat(second);
  beat(second);
  auto s = m(first).c().snapshot();
  EXPECT_EQ(s.role, kRoleFollower);
  EXPECT_EQ(s.leaderId, m(second).id());
  EXPECT_EQ(m(first).log(), m(second).log());
  auto now = m(first).log();
  ASSERT_GE(now.size(), log.size());
  now.resize(log.size());
  EXPECT_EQ(now, log) << "nothing committed was lost";
}

TEST_F(FleetTest, TwoControllersNeedBoth) {
  make(2);
  m(2).close();
  EXPECT_EQ(tickUntilLeader(std::chrono::seconds(10)), 0);
  auto s = m(1).c().snapshot();
  EXPECT_EQ(s.role, kRoleCandidate);
  EXPECT_GE(s.term, 2) << "a new election at each deadline";
}

TEST_F(FleetTest, ACandidateStepsDownOnAHigherTerm) {
  make(3);
  ASSERT_TRUE(m(3).store().RaftSetTermVote(9, ""));
  m(3).restart();
  // Only the member with the newer term answers: with both answering, a
  // grant that comes first would already make a leader (which then learns
  // of the newer term at its first heartbeat).
  net_.down(m(2).url());
  elect(1);
  auto s = m(1).c().snapshot();
  EXPECT_EQ(s.role, kRoleFollower);
  EXPECT_EQ(s.term, 9);
  EXPECT_EQ(s.votedFor, "");
  EXPECT_EQ(m(1).store().RaftMeta()->currentTerm, 9);
}

TEST_F(FleetTest, AFrozenFollowerRaisesNoTermWhileTheOthersHoldALeader) {
  make(3);
  int leader = tickUntilLeader();
  ASSERT_NE(leader, 0);
  int frozen = leader == 3 ? 2 : 3;
  const int64_t term = m(leader).c().snapshot().term;
  net_.down(m(frozen).url());
  // Sixty seconds of ticks for the live two only.
  for (int t = 0; t < 600; ++t) {
    clock_.advance(std::chrono::milliseconds(100));
    for (int i = 1; i <= 3; ++i) {
      if (i != frozen) m(i).c().tick();
    }
    for (int i = 1; i <= 3; ++i) m(i).c().waitTasks();
  }
  EXPECT_TRUE(m(leader).c().isLeader());
  EXPECT_EQ(m(leader).c().snapshot().term, term);
  net_.down(m(frozen).url(), false);
  beat(leader);
  EXPECT_EQ(m(frozen).c().snapshot().leaderId, m(leader).id());
  EXPECT_LE(m(leader).c().snapshot().term, term + 1);
}

TEST_F(FleetTest, ALeaderCutOffFromTheMajorityStepsDown) {
  make(3);
  int leader = tickUntilLeader();
  ASSERT_NE(leader, 0);
  beat(leader);
  for (int i = 1; i <= 3; ++i) {
    if (i != leader) net_.cut(m(leader).url(), m(i).url());
  }
  bool stepped = false;
  for (int t = 0; t < 40 && !stepped; ++t) {
    clock_.advance(std::chrono::milliseconds(100));
    m(leader).c().tick();
    m(leader).c().waitTasks();
    stepped = !m(leader).c().isLeader();
  }
  EXPECT_TRUE(stepped) << "within one election timeout and a tick";
  EXPECT_EQ(m(leader).c().snapshot().role, kRoleFollower);
}

TEST_F(FleetTest, LoopbackIDsThatDifferElect) {
  make(2);
  m(1).c().setIdentity("127.0.0.1:19521", 0);
  m(2).c().setIdentity("127.0.0.1:19522", 0);
  EXPECT_NE(tickUntilLeader(), 0) << "distinct ids tell the controllers apart, loopback or not";
  for (int i : {1, 2}) EXPECT_EQ(m(i).c().leaderStatus().warning, "") << "member " << i;
}

TEST_F(FleetTest, APeerReportingOurIDStopsElectionsAndIsNamed) {
  make(2);
  for (int i : {1, 2}) m(i).c().setIdentity("0.0.0.0:9444", 0);
  const std::string named =
      "this controller and peer \"{}\" ({}) both have the controller id \"0.0.0.0:9444\"; set controller.id on "
      "one of them to a name unique in the fleet";

  // Learned from the ping of the probe.
  m(1).c().slowTick();
  elect(1);
  EXPECT_EQ(m(1).c().snapshot().term, 0) << "no election was started";
  EXPECT_EQ(m(1).c().leaderStatus().warning, fmt::format(fmt::runtime(named), "c2", m(2).url()));

  // Learned from a vote reply: the first election fails, none follows.
  elect(2);
  EXPECT_FALSE(m(2).c().isLeader());
  const int64_t term = m(2).c().snapshot().term;
  EXPECT_EQ(m(2).c().leaderStatus().warning, fmt::format(fmt::runtime(named), "c1", m(1).url()));
  elect(2);
  EXPECT_EQ(m(2).c().snapshot().term, term);

  // Told apart again, the next probe lifts the stop.
  m(2).c().setIdentity("c2", 0);
  m(1).c().slowTick();
  EXPECT_EQ(m(1).c().leaderStatus().warning, "");
  EXPECT_NE(tickUntilLeader(), 0);
}

// A controller that already leads alone when it learns that a peer has its
// id stops leading, whatever it learns it from, and campaigns no more.
TEST_F(FleetTest, ALeaderThatLearnsAPeerHasItsIDStepsDown) {
  make(2);
  for (int i : {1, 2}) m(i).c().setIdentity("0.0.0.0:9444", 0);
  ASSERT_TRUE(m(1).store().RemovePeer(m(2).id()));
  ASSERT_TRUE(m(2).store().RemovePeer(m(1).id()));
  elect(1);
  ASSERT_TRUE(m(1).c().isLeader()) << "alone, member 1 leads";
  const int64_t term = m(1).c().snapshot().term;

  m(1).peer(m(2));
  m(1).c().slowTick();
  auto s = m(1).c().snapshot();
  EXPECT_EQ(s.role, kRoleFollower);
  EXPECT_EQ(s.term, term) << "stepping down starts no term";
  EXPECT_NE(m(1).c().leaderStatus().warning, "");
  elect(1);
  EXPECT_FALSE(m(1).c().isLeader());
  EXPECT_EQ(m(1).c().snapshot().term, term) << "no election follows";
}

TEST_F(FleetTest, TheProbeListsMembersAndCopiesTheLeadersNodes) {
  make(3);
  int leader = tickUntilLeader();
  ASSERT_NE(leader, 0);
  beat(leader);
  ASSERT_TRUE(m(leader).store().AddNode("web1", "http://10.0.0.9:9444", "tok", "eu"));
  int follower = leader == 1 ? 2 : 1;
  net_.down(m(6 - leader - follower).url());
  m(follower).c().slowTick();
  auto nodes = m(follower).store().ListNodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Token, "tok");
  // The same list again is not written again (a write would renew added_at).
  store::testing::rawExec(m(follower).dbPath(), "UPDATE nodes SET added_at = 'unchanged'");
  m(follower).c().slowTick();
  EXPECT_EQ(store::testing::rawQuery(m(follower).dbPath(), "SELECT name, added_at FROM nodes"), "web1|unchanged");
  ASSERT_TRUE(m(leader).store().AddNode("web2", "http://10.0.0.10:9444", "tok", ""));
  m(follower).c().slowTick();
  EXPECT_EQ(m(follower).store().ListNodes().value_or(std::vector<store::Node>{}).size(), 2u);
  auto listed = m(follower).c().leaderStatus().members;
  ASSERT_TRUE(listed);
  auto& members = *listed;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_TRUE(members[0].self);
  EXPECT_EQ(members[0].url, "(self)");
  int alive = 0;
  for (const auto& mi : members) alive += mi.alive;
  EXPECT_EQ(alive, 2);
}

// A follower looking for the leader to forward a write to: a peer whose
// packets vanish must not hold up the leader's answer, whatever order the
// peers' names put them in.
TEST_F(FleetTest, FindingTheLeaderNeverWaitsForAPeerThatDoesNotAnswer) {
  const std::string silent = leaderBehindASilentPeer();

  // Nothing is known yet of which peer carries which id: all are asked.
  auto found = m(3).c().leaderConn();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->URL, m(1).url());
  EXPECT_EQ(net_.heldWaiting(silent), net_.heldCalls(silent)) << "a call to the silent peer was waited for";
  net_.letGo(silent);
  m(3).c().waitTasks();

  // Once known, the leader's peer is asked first, even after a probe that
  // missed it once.
  net_.cut(m(3).url(), m(1).url());
  m(3).c().slowTick();
  net_.cut(m(3).url(), m(1).url(), false);
  net_.hold(silent);
  found = m(3).c().leaderConn();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->URL, m(1).url());
  EXPECT_EQ(net_.heldCalls(silent), 0) << "the silent peer was asked before the leader";
}

}  // namespace
}  // namespace qova::fleet::testing

namespace qova::fleet::testing {
namespace {

TEST_F(FleetTest, LeadingAloneLeavesTheFleet) {
  make(1);
  ASSERT_TRUE(m(1).store().SetSetting(kFleetIDKey, "F"));
  m(1).restart();
  EXPECT_EQ(m(1).c().identity().fleet, "F");
  elect(1);
  ASSERT_TRUE(m(1).c().isLeader());
  EXPECT_EQ(m(1).c().identity().fleet, "");
  EXPECT_EQ(m(1).store().GetSetting(kFleetIDKey).value().value_or("?"), "");
}

TEST_F(FleetTest, AStrangerWaitsToBeTakenInRatherThanRunElections) {
  make(2);
  ASSERT_TRUE(m(1).store().SetSetting(kFleetIDKey, "F"));
  m(1).restart();
  m(2).c().slowTick();
  elect(2);
  EXPECT_EQ(m(2).c().snapshot().term, 0) << "no election while a peer's fleet can take it in";
  EXPECT_EQ(m(1).c().snapshot().term, 0);
}

// Member 3, cut off from members 1 and 2, leads alone (its no-op commits
// alone) while they form a fleet; returns that fleet's identity.
class JoinTest : public FleetTest {
 protected:
  std::string fleetBesideALoneLeader() {
    elect(3);
    EXPECT_TRUE(m(3).c().isLeader());
    EXPECT_EQ(m(3).c().snapshot().commitIndex, 1);
    elect(1);
    beat(1);
    beat(1);
    const std::string fleet = m(1).c().snapshot().fleet;
    EXPECT_FALSE(fleet.empty());
    EXPECT_EQ(m(2).c().snapshot().fleet, fleet);
    return fleet;
  }
};

// Then member 3 is peered with them. Its own proposal of an identity must
// wait for a majority, which the fleet refuses, so the fleet's leader takes
// it in.
TEST_F(JoinTest, AControllerThatLedAloneIsTakenIntoTheFleetItIsPeeredWith) {
  make(3);
  for (int j : {1, 2}) {
    ASSERT_TRUE(m(3).store().RemovePeer(m(j).id()));
    net_.cut(m(3).url(), m(j).url());
  }
  const std::string fleet = fleetBesideALoneLeader();

  for (int j : {1, 2}) {
    m(3).peer(m(j));
    net_.cut(m(3).url(), m(j).url(), false);
  }
  beat(3);
  EXPECT_EQ(m(3).c().snapshot().fleet, "") << "an identity settled that no peer holds";
  beat(1);
  beat(1);
  auto s = m(3).c().snapshot();
  EXPECT_EQ(s.role, kRoleFollower);
  EXPECT_EQ(s.leaderId, m(1).id());
  EXPECT_EQ(s.fleet, fleet);
  EXPECT_EQ(m(3).log(), m(1).log());
}

// Then member 3 proposes an identity to its new peers; member 4, fresh,
// takes the proposal, but members 1 and 2 refuse it and later take member 3
// in. Member 4 must still be free to follow them: a proposal settles on a
// follower only once the entry it came with commits, never on an earlier
// commit of its leader's.
TEST_F(JoinTest, AFollowerSettlesAProposedIdentityOnlyOnceItsLeaderHas) {
  make(4);
  auto alone = [&](int i, std::vector<int> keep) {
    for (int j = 1; j <= 4; ++j) {
      if (j != i && std::find(keep.begin(), keep.end(), j) == keep.end()) {
        ASSERT_TRUE(m(i).store().RemovePeer(m(j).id()));
      }
    }
  };
  alone(1, {2});
  alone(2, {1});
  alone(3, {});
  alone(4, {});
  const std::string fleet = fleetBesideALoneLeader();

  for (int j : {1, 2, 4}) m(3).peer(m(j));
  beat(3);
  EXPECT_EQ(m(4).c().snapshot().leaderId, m(3).id());
  EXPECT_EQ(m(4).c().snapshot().fleet, "") << "settled before its leader had";
  EXPECT_EQ(m(3).c().snapshot().fleet, "");

  m(1).peer(m(3));
  m(1).peer(m(4));
  beat(1);
  beat(1);
  for (int i : {3, 4}) {
    auto s = m(i).c().snapshot();
    EXPECT_EQ(s.leaderId, m(1).id()) << i;
    EXPECT_EQ(s.fleet, fleet) << i;
    EXPECT_EQ(m(i).log(), m(1).log()) << i;
  }
}

}  // namespace
}  // namespace qova::fleet::testing

namespace qova::fleet::testing {
namespace {

TEST_F(FleetTest, AFollowerBackFromAPauseWaitsForTheLeaderFirst) {
  make(3);
  int leader = tickUntilLeader();
  ASSERT_NE(leader, 0);
  beat(leader);
  int paused = leader == 1 ? 2 : 1;
  clock_.advance(std::chrono::seconds(60));
  m(paused).c().tick();
  m(paused).c().waitTasks();
  EXPECT_EQ(m(paused).c().snapshot().role, kRoleFollower) << "no election on the first tick after the pause";
  beat(leader);
  EXPECT_EQ(m(paused).c().snapshot().leaderId, m(leader).id());
}

}  // namespace
}  // namespace qova::fleet::testing
