// The follower's side of replication, one request at a time: previous-entry
// check, conflicts in term, kind or data, the commit rule, terms, and the
// fleet identity.
#include "memnet.h"

namespace qova::fleet::testing {
namespace {

using Entries = std::vector<store::RaftEntry>;

// The defaults give the plainest entry, so a row spells out kind and data just where they matter
// to the case.
store::RaftEntry e(int64_t index, int64_t term, std::string kind = "noop", std::string data = "") {
  return store::RaftEntry{index, term, std::move(kind), std::move(data)};
}

// One row of the table: the follower's state before, one request, and the reply and state expected
// after it. A refusal expects match 0, whatever the log holds.
struct AppendCase {
  const char* name;
  int64_t term;  // follower's term before
  Entries log;   // follower's log before
  AppendRequest req;
  bool success;
  int64_t match;
  int64_t last;  // the follower's last index in the reply
  // One text per entry, as term:kind:data. The index is not part of it; the position in the list
  // stands for it.
  std::vector<std::string> logAfter;
  int64_t commitAfter;
};

// Requests built here come from "lead" in fleet "F", the identity that the table's follower has
// stored, so no row is refused as coming from a stranger.
AppendRequest request(int64_t term, int64_t prev, int64_t prevTerm, Entries entries, int64_t commit) {
  return AppendRequest{term, "lead", prev, prevTerm, std::move(entries), commit, "F"};
}

// On success the match is the previous index plus the number of entries sent: previous 1 with two
// entries gives 3. It can be lower than the follower's last index, since entries beyond the
// request are kept when nothing conflicts. The commit index is the smaller of the leader's commit
// and that match: after index 7 with leader commit 10 it becomes 7, not 8, because the request
// says nothing about entry 8. The row with the older term expects last index 0 although the log
// holds one entry.
const std::vector<AppendCase> kAppendCases = {
    {"heartbeat with a matching previous entry",
     3,
     {e(1, 1), e(2, 3)},
     request(3, 2, 3, {}, 0),
     true,
     2,
     2,
     {"1:noop:", "3:noop:"},
     0},
    {"heartbeat after index 7 with leader commit 10 commits 7",
     3,
     {e(1, 1), e(2, 1), e(3, 1), e(4, 1), e(5, 1), e(6, 1), e(7, 3), e(8, 2)},
     request(3, 7, 3, {}, 10),
     true,
     7,
     8,
     {"1:noop:", "1:noop:", "1:noop:", "1:noop:", "1:noop:", "1:noop:", "3:noop:", "2:noop:"},
     7},
    {"missing previous entry refused with the follower's last index",
     3,
     {e(1, 1)},
     request(3, 5, 3, {e(6, 3)}, 0),
     false,
     0,
     1,
     {"1:noop:"},
     0},
    {"previous entry of another term refused",
     3,
     {e(1, 1), e(2, 2)},
     request(3, 2, 3, {e(3, 3)}, 0),
     false,
     0,
     2,
     {"1:noop:", "2:noop:"},
     0},
    {"entries appended after the previous one",
     3,
     {e(1, 1)},
     request(3, 1, 1, {e(2, 3), e(3, 3, "config.set", "x")}, 2),
     true,
     3,
     3,
     {"1:noop:", "3:noop:", "3:config.set:x"},
     2},
    {"a conflicting term drops that entry and every later one",
     3,
     {e(1, 1), e(2, 2), e(3, 2), e(4, 2)},
     request(3, 1, 1, {e(2, 3)}, 0),
     true,
     2,
     2,
     {"1:noop:", "3:noop:"},
     0},
    {"same index and term but other data is replaced",
     3,
     {e(1, 1), e(2, 1, "config.set", "mine"), e(3, 1)},
     request(3, 1, 1, {e(2, 1, "config.set", "theirs")}, 0),
     true,
     2,
     2,
     {"1:noop:", "1:config.set:theirs"},
     0},
    {"same index and term but another kind is replaced",
     3,
     {e(1, 1), e(2, 1, "other", "")},
     request(3, 1, 1, {e(2, 1)}, 0),
     true,
     2,
     2,
     {"1:noop:", "1:noop:"},
     0},
    {"identical entries are kept and later ones stay",
     3,
     {e(1, 1), e(2, 2), e(3, 2)},
     request(3, 1, 1, {e(2, 2)}, 0),
     true,
     2,
     3,
     {"1:noop:", "2:noop:", "2:noop:"},
     0},
    {"a request of an older term is refused",
     5,
     {e(1, 1)},
     request(4, 1, 1, {e(2, 4)}, 1),
     false,
     0,
     0,
     {"1:noop:"},
     0},
};

class AppendTable : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendTable, StoresWhatItAcknowledges) {
  const AppendCase& tc = GetParam();
  MemNet net;
  FakeClock clock;
  Member f(net, clock, "me");
  ASSERT_TRUE(f.store().RaftSetTermVote(tc.term, ""));
  // The follower already belongs to the requests' fleet, so its log counts as that fleet's.
  // Without a stored identity it could be dropped as a standalone log, as in
  // JoiningAFleetReplacesAStandaloneLog, and the conflict rows would test nothing.
  ASSERT_TRUE(f.store().SetSetting(kFleetIDKey, "F"));
  f.setLog(tc.log);
  // Term, identity and log were written to the store directly; the restart makes the member start
  // from them.
  f.restart();

  AppendResult r = f.c().handleAppendEntries(tc.req);
  EXPECT_EQ(r.success, tc.success);
  EXPECT_EQ(r.matchIndex, tc.match);
  EXPECT_EQ(r.lastLogIndex, tc.last);
  // The reply carries the newer of the two terms: a request of term 4 to a follower in term 5 gets
  // 5 back, which tells the sender that its term is over.
  EXPECT_EQ(r.term, std::max(tc.term, tc.req.term));
  EXPECT_EQ(f.log(), tc.logAfter);
  auto s = f.c().snapshot();
  EXPECT_EQ(s.commitIndex, tc.commitAfter);
  // A request of an older term must not make its sender the leader, so these two checks are left
  // out for that row.
  if (tc.req.term >= tc.term) {
    EXPECT_EQ(s.role, kRoleFollower);
    EXPECT_EQ(s.leaderId, "lead");
  }
}

INSTANTIATE_TEST_SUITE_P(Appends, AppendTable, ::testing::ValuesIn(kAppendCases), CaseName());

TEST(Append, RefusesOurOwnIDAndOtherFleetsWithoutTouchingTheTerm) {
  MemNet net;
  FakeClock clock;
  Member f(net, clock, "me");
  ASSERT_TRUE(f.store().SetSetting(kFleetIDKey, "F"));
  f.setLog({e(1, 1)});
  f.restart();
  // Apart from the sender or the fleet, these requests would be accepted: term 7 is newer and
  // previous index 0 needs no matching entry. Each would then replace the entry of term 1. An
  // empty fleet identity is refused like a wrong one.
  for (AppendRequest req :
       {AppendRequest{7, "me", 0, 0, {e(1, 7)}, 1, "F"}, AppendRequest{7, "lead", 0, 0, {e(1, 7)}, 1, "G"},
        AppendRequest{7, "lead", 0, 0, {e(1, 7)}, 1, ""}}) {
    AppendResult r = f.c().handleAppendEntries(req);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.term, 0) << "a refusal of a stranger carries no term";
  }
  // Had one of the requests been taken up before its refusal, the term would now be 7.
  EXPECT_EQ(f.c().snapshot().term, 0);
  EXPECT_EQ(f.log(), std::vector<std::string>{"1:noop:"});
}

TEST(Append, JoiningAFleetReplacesAStandaloneLog) {
  MemNet net;
  FakeClock clock;
  Member f(net, clock, "me");
  // Alone, it led term 1 and wrote its own desired configuration.
  f.c().runElection();
  ASSERT_TRUE(f.c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, R"({"profile":"dev"})")));
  // One entry comes from winning the election, the other from the proposal.
  ASSERT_EQ(f.log().size(), 2u);

  // A fleet's leader of term 2 with its own entries at the same indexes.
  AppendResult r = f.c().handleAppendEntries(request(2, 0, 0, {}, 0));
  EXPECT_TRUE(r.success);
  // Previous index 0 matches any log, so even this empty request succeeds, but it confirms no
  // entry.
  EXPECT_EQ(r.matchIndex, 0);
  EXPECT_EQ(r.lastLogIndex, 0) << "the old log is gone, so the leader starts from index 1";
  EXPECT_TRUE(f.log().empty());

  // The first two entries have the same indexes and term 1 as those the member wrote alone, so
  // index and term cannot tell the two logs apart. The third is of term 2, the leader's current
  // term, which the identity needs before it is stored.
  Entries theirs = {e(1, 1), e(2, 1, "config.set", configCmd(kDesiredConfigKey, R"({"profile":"prod"})")), e(3, 2)};
  r = f.c().handleAppendEntries(request(2, 0, 0, theirs, 3));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.matchIndex, 3);
  EXPECT_EQ(f.log().size(), 3u);
  // The leader's entries are applied again from the start, and the identity
  // settles once an entry of the leader's term is committed.
  EXPECT_EQ(f.store().GetSetting(kDesiredConfigKey).value().value_or(""), R"({"profile":"prod"})");
  // The member had already applied entries when it was alone. If that count had survived the
  // change of log, the fleet's entries at those indexes would be skipped and the profile would
  // still be "dev".
  EXPECT_EQ(f.c().snapshot().lastApplied, 3);
  EXPECT_EQ(f.store().GetSetting(kFleetIDKey).value().value_or(""), "F");
}

TEST(Append, AHeartbeatFromTheSameLeaderKeepsTheLog) {
  MemNet net;
  FakeClock clock;
  Member f(net, clock, "me");
  ASSERT_TRUE(f.c().handleAppendEntries(request(2, 0, 0, {e(1, 2), e(2, 2)}, 0)).success);
  // No identity is stored yet, just as in a standalone member, but this log came from the same
  // leader. Dropping it again at each heartbeat would keep the follower from ever catching up.
  ASSERT_TRUE(f.c().handleAppendEntries(request(2, 2, 2, {}, 0)).success);
  EXPECT_EQ(f.log().size(), 2u);
  EXPECT_EQ(f.store().GetSetting(kFleetIDKey).value(), std::nullopt) << "nothing of term 2 committed yet";
  // The same heartbeat with commit 2 now commits entry 2, which is of the leader's term 2, and
  // that stores the identity.
  ASSERT_TRUE(f.c().handleAppendEntries(request(2, 2, 2, {}, 2)).success);
  EXPECT_EQ(f.store().GetSetting(kFleetIDKey).value().value_or(""), "F");
}

}  // namespace
}  // namespace qova::fleet::testing
