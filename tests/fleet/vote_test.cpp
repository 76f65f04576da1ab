// The vote rules, one voter at a time: terms, one vote per term, log
// freshness, our own id and foreign fleets.
#include "memnet.h"

namespace qova::fleet::testing {
namespace {

// One voter's state, the request it gets and the answer it must give. The request's fields are the
// candidate's term and id, the index and term of its last log entry, and its fleet.
struct VoteCase {
  const char* name;
  int64_t term;       // voter's term before
  const char* voted;  // voter's vote before
  int64_t logTerm;    // voter's last entry term (0: empty log)
  int64_t logIndex;   // voter's last entry index
  const char* fleet;  // voter's settled fleet identity
  VoteRequest req;
  bool granted;
  // Expected in the reply, and also as the term in the store after a restart.
  int64_t replyTerm;
  const char* votedAfter;
};

// The rows also fix the order of the checks. Our own id and a foreign fleet are refused before the
// term is looked at, so a request with term 9 leaves the voter at 1. The log is compared after the
// term is adopted, so a stale candidate with term 5 is refused but still moves the voter from 2 to
// 5. A higher term also clears the old vote: b in term 2 does not prevent a vote for a in term 3.
const VoteCase kVoteCases[] = {
    {"lower term refused, nothing changes", 5, "", 0, 0, "", {4, "a", 0, 0, ""}, false, 5, ""},
    {"higher term adopted and granted", 2, "b", 1, 1, "", {3, "a", 1, 1, ""}, true, 3, "a"},
    {"higher term adopted even when the log is stale", 2, "", 3, 4, "", {5, "a", 9, 2, ""}, false, 5, ""},
    {"older last term refused whatever the index", 3, "", 3, 2, "", {4, "a", 50, 2, ""}, false, 4, ""},
    {"equal last term, shorter log refused", 3, "", 3, 5, "", {4, "a", 4, 3, ""}, false, 4, ""},
    {"equal last term, equal index granted", 3, "", 3, 5, "", {4, "a", 5, 3, ""}, true, 4, "a"},
    {"newer last term granted with a shorter log", 3, "", 2, 9, "", {4, "a", 1, 3, ""}, true, 4, "a"},
    {"same term, voted for the same candidate: granted again", 4, "a", 0, 0, "", {4, "a", 0, 0, ""}, true, 4, "a"},
    {"same term, voted for another: refused", 4, "b", 0, 0, "", {4, "a", 0, 0, ""}, false, 4, "b"},
    {"our own id refused", 1, "", 0, 0, "", {2, "me", 0, 0, ""}, false, 1, ""},
    {"another fleet refused, its term not adopted", 1, "", 0, 0, "F1", {9, "a", 0, 0, "F2"}, false, 1, ""},
    {"no fleet refused by a settled member", 1, "", 0, 0, "F1", {9, "a", 0, 0, ""}, false, 1, ""},
    {"the same fleet granted", 1, "", 0, 0, "F1", {2, "a", 0, 0, "F1"}, true, 2, "a"},
    {"a member of no fleet votes for any", 1, "", 0, 0, "", {2, "a", 0, 0, "F9"}, true, 2, "a"},
};

class VoteTable : public ::testing::TestWithParam<VoteCase> {};

TEST_P(VoteTable, AnswersAndStoresTheVote) {
  const VoteCase& tc = GetParam();
  MemNet net;
  FakeClock clock;
  auto voter = std::make_unique<Member>(net, clock, "me");
  ASSERT_TRUE(voter->store().RaftSetTermVote(tc.term, tc.voted));
  if (tc.logIndex > 0) {
    std::vector<store::RaftEntry> log;
    // Only the last entry gets the case's term; those before it get 1. Index 5 with term 3 gives
    // the terms 1, 1, 1, 1, 3.
    for (int64_t i = 1; i <= tc.logIndex; ++i) log.push_back({i, i == tc.logIndex ? tc.logTerm : 1, "noop", ""});
    voter->setLog(log);
  }
  // An empty identity is left unset, because a member of no fleet has no such setting.
  if (*tc.fleet) {
    ASSERT_TRUE(voter->store().SetSetting(kFleetIDKey, tc.fleet));
  }
  // The state was seeded through the store, so the voter has to load it before it answers.
  voter->restart();

  VoteReply r = voter->c().handleVote(tc.req);
  EXPECT_EQ(r.granted, tc.granted);
  EXPECT_EQ(r.term, tc.replyTerm);
  // What the reply promises is on disk, so it survives a restart.
  voter->restart();
  auto meta = voter->store().RaftMeta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->currentTerm, tc.replyTerm);
  EXPECT_EQ(meta->votedFor, tc.votedAfter);
  // The consensus object has loaded the same term that the store holds.
  EXPECT_EQ(voter->c().snapshot().term, tc.replyTerm);
}

INSTANTIATE_TEST_SUITE_P(Votes, VoteTable, ::testing::ValuesIn(kVoteCases), CaseName());

TEST(Vote, GrantResetsTheDeadlineAndHigherTermMakesALeaderFollow) {
  MemNet net;
  FakeClock clock;
  Member solo(net, clock, "me");
  solo.c().runElection();  // no peers: leader of term 1
  ASSERT_TRUE(solo.c().isLeader());
  // Ten seconds is longer than the election timeouts checked below, so a deadline in the future
  // can only come from the granted vote.
  clock.advance(std::chrono::seconds(10));
  // Term 2 is above the leader's 1, and index 1 in term 1 equals its own no-op, so the candidate's
  // log is fresh enough.
  VoteReply r = solo.c().handleVote({2, "other", 1, 1, ""});
  EXPECT_TRUE(r.granted);
  auto s = solo.c().snapshot();
  EXPECT_EQ(s.role, kRoleFollower);
  // A granted vote names a candidate, not a leader, so the leader stays unknown.
  EXPECT_EQ(s.leaderId, "");
  EXPECT_GT(solo.c().electionDeadline(), clock.now());
}

TEST(Vote, ElectionTimeoutGrowsWithPriority) {
  MemNet net;
  FakeClock clock;
  struct Row {
    int64_t priority;
    Duration spread;
    Duration want;
  };
  // The base is 1500 ms, priority 4 adds 1000 ms and the spread comes on top: 1500 + 1000 + 1499 =
  // 3999. A higher number therefore waits longer before it stands for election.
  for (Row row : {Row{0, Duration{}, std::chrono::milliseconds(1500)},
                  Row{0, std::chrono::milliseconds(1499), std::chrono::milliseconds(2999)},
                  Row{4, Duration{}, std::chrono::milliseconds(2500)},
                  Row{4, std::chrono::milliseconds(1499), std::chrono::milliseconds(3999)}}) {
    Member m(net, clock, "p", row.spread, row.priority);
    EXPECT_EQ(m.c().electionTimeout(), row.want) << "priority " << row.priority;
  }
}

TEST(Vote, TheDefaultJitterStaysWithinItsSpread) {
  MemNet net;
  FakeClock clock;
  Member m(net, clock, "p");
  qova::testing::TempDir dir;
  auto s = store::Store::Open((dir / "q.db").string());
  ASSERT_TRUE(s);
  MemTransport t(net, "mem://x");
  // Built by hand with an empty jitter, which selects the default one; Member is given a fixed
  // spread in the test above. It works on the store, transport and clock declared before it, and
  // these must outlive it.
  Consensus c(**s, t, Logger::discard(), Consensus::Options{.clock = &clock, .jitter = {}});
  c.setIdentity("x", 4);
  // The draws are random, so 200 of them are checked against the bounds for priority 4: from 2500
  // ms up to, but not including, 4000 ms.
  for (int i = 0; i < 200; ++i) {
    Duration d = c.electionTimeout();
    EXPECT_GE(d, std::chrono::milliseconds(2500));
    EXPECT_LT(d, std::chrono::milliseconds(4000));
  }
}

}  // namespace
}  // namespace qova::fleet::testing
