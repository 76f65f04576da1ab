// Proposing, replicating, committing and applying across members, and what
// survives a restart.
#include "memnet.h"

namespace qova::fleet::testing {
namespace {

// The doubled braces are fmt's escape for literal ones: desired("prod") gives {"profile":"prod"}.
// The name goes in without JSON escaping, so pass plain words only.
std::string desired(std::string_view profile) { return fmt::format(R"({{"profile":"{}"}})", profile); }

TEST_F(FleetTest, ALoneLeaderCommitsAndAppliesBeforeTheProposalReturns) {
  make(1);
  // Winning the election appends a no-op at index 1, so the command below lands at index 2. Both
  // applied indexes are checked against that number.
  elect(1);
  ASSERT_TRUE(m(1).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("prod"))));
  EXPECT_EQ(m(1).store().GetSetting(kDesiredConfigKey).value().value_or(""), desired("prod"));
  EXPECT_EQ(m(1).c().snapshot().lastApplied, 2);
  EXPECT_EQ(m(1).store().RaftMeta()->lastApplied, 2);
}

TEST_F(FleetTest, AProposalOnAFollowerFails) {
  make(3);
  elect(1);
  // The heartbeat gives c2 the leader's no-op. The one entry in its log at the end is that no-op,
  // not the refused proposal.
  beat(1);
  auto st = m(2).c().proposeCommand(kKindNoop, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not the leader");
  EXPECT_EQ(m(2).log().size(), 1u);
}

TEST_F(FleetTest, OnePeerDownStillCommitsBothDownTimesOutAndCommitsLater) {
  make(3);
  elect(1);
  beat(1);
  net_.down(m(3).url());
  // c1 and c2 are two of three members, which is a majority without c3.
  ASSERT_TRUE(m(1).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("prod"))));
  m(1).c().waitTasks();
  EXPECT_EQ(m(2).store().GetSetting(kDesiredConfigKey).value().value_or(""), desired("prod"))
      << "the leader sends the new commit index at once, without waiting for a heartbeat";

  // Now the leader is alone, one of three, and cannot commit.
  net_.down(m(2).url());
  auto st = m(1).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("dev")));
  ASSERT_FALSE(st);
  // The timed-out entry stays in the leader's log, so its index can be read there: the no-op is 1,
  // prod is 2 and dev is 3.
  const int64_t index = m(1).store().RaftLast()->Index;
  EXPECT_EQ(st.error().message(), fmt::format("timed out waiting for a quorum to commit index {}", index));
  EXPECT_EQ(m(1).store().GetSetting(kDesiredConfigKey).value().value_or(""), desired("prod"));

  net_.down(m(2).url(), false);
  // One heartbeat delivers the waiting entry to c2 and commits it. A timeout therefore does not
  // mean that the proposal was dropped; it may still take effect later.
  beat(1);
  EXPECT_EQ(m(1).c().snapshot().commitIndex, index);
  EXPECT_EQ(m(1).store().GetSetting(kDesiredConfigKey).value().value_or(""), desired("dev"));
}

TEST_F(FleetTest, AProposalCommitsWithTheMajorityWhileAPeerDoesNotAnswer) {
  make(3);
  elect(1);
  beat(1);
  const std::string silent = m(2).url();
  // A held peer takes the call and does not answer, unlike a downed one, whose calls fail. This
  // catches a leader that waits for each peer in turn.
  net_.hold(silent);
  ASSERT_TRUE(m(1).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("prod"))));
  EXPECT_EQ(m(1).c().snapshot().commitIndex, m(1).store().RaftLast()->Index);
  // Every held call is still waiting, so none was answered before the proposal returned.
  EXPECT_EQ(net_.heldWaiting(silent), net_.heldCalls(silent)) << "an append to the silent peer was waited for";
  // Released before waitTasks, so that the outstanding append can end.
  net_.letGo(silent);
  m(1).c().waitTasks();
}

TEST_F(FleetTest, WaitingEndsWhenLeadershipIsLost) {
  make(3);
  elect(1);
  beat(1);
  net_.down(m(2).url());
  net_.down(m(3).url());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Term 50 is above the leader's term 1, which makes it step down. The request carries the
    // leader's own fleet identity, because a foreign one would be refused without its term being
    // adopted.
    m(1).c().handleVote({50, "c2", 99, 99, m(1).c().snapshot().fleet});
  });
  // The fake clock moves 20 ms per poll; the limit is far enough away that
  // only the lost leadership can end the wait.
  auto st = m(1).c().waitCommit(99, std::chrono::hours(100000));
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable ends the process.
  later.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "leadership lost before index 99 committed");
}

TEST_F(FleetTest, OnlyEntriesOfTheCurrentTermCommitByCounting) {
  make(3);
  // c1 holds 70 entries of term 1 that nobody else has.
  std::vector<store::RaftEntry> old;
  for (int64_t i = 1; i <= 70; ++i) old.push_back({i, 1, "noop", ""});
  m(1).setLog(old);
  // The stored term matches the old entries, so the next election opens term 2 and the entries
  // belong to an earlier term.
  ASSERT_TRUE(m(1).store().RaftSetTermVote(1, ""));
  // The log and the term were written to the store from outside; the restart makes the member load
  // them.
  m(1).restart();
  elect(1);  // term 2, no-op at 71
  // With c3 away, c2 alone decides whether an entry is on a majority.
  net_.down(m(3).url());
  beat(1);  // c2 refuses (no entry 70) and reports its empty log
  // The next index drops from the end of the log straight to 1, using the length c2 reported,
  // instead of going back one entry per heartbeat.
  EXPECT_EQ(m(1).c().snapshot().nextIndex.at(m(2).url()), 1);
  beat(1);  // entries 1..64, all of term 1: stored on a majority, not committed
  EXPECT_EQ(m(1).c().snapshot().matchIndex.at(m(2).url()), 64);
  // Entries 1 to 64 are on two of three members, yet they carry term 1 while the leader is in term
  // 2. Committing them by count could let a later leader overwrite a committed entry.
  EXPECT_EQ(m(1).c().snapshot().commitIndex, 0);
  beat(1);  // 65..71: the term-2 no-op commits, and everything before it
  EXPECT_EQ(m(1).c().snapshot().commitIndex, 71);
  EXPECT_EQ(m(2).log(), m(1).log());
}

TEST_F(FleetTest, ALaggingFollowerCatchesUpFromItsLastIndex) {
  make(3);
  elect(1);
  beat(1);
  net_.down(m(3).url());
  // Each no-op commits through c1 and c2. c3 keeps only index 1 and misses 2 to 151.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(m(1).c().proposeCommand(kKindNoop, ""));
  }
  net_.down(m(3).url(), false);
  int passes = 0;
  // The limit of 10 turns a follower that makes no progress into a failed test instead of an
  // endless loop.
  while (m(3).log() != m(1).log() && passes < 10) {
    beat(1);
    ++passes;
  }
  // The 150 missing entries go out as 64, 64 and 22. That is three passes, and the refusal that
  // reveals c3's last index is the fourth.
  EXPECT_LE(passes, 4) << "one refusal, then 64 entries per pass";
  auto s = m(1).c().snapshot();
  // The next entry to send must lie beyond the last one known to be stored on the peer.
  EXPECT_GT(s.nextIndex.at(m(3).url()), s.matchIndex.at(m(3).url()));
}

TEST_F(FleetTest, AStandaloneLogIsReplacedWhenItJoins) {
  make(3);
  // c3 ran alone first and set a desired configuration of its own.
  ASSERT_TRUE(m(3).store().RemovePeer("c1"));
  ASSERT_TRUE(m(3).store().RemovePeer("c2"));
  net_.down(m(3).url());
  elect(3);
  ASSERT_TRUE(m(3).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("dev"))));
  ASSERT_TRUE(m(3).c().proposeCommand(kKindNoop, ""));
  // Meanwhile c1 and c2 formed a fleet and committed theirs.
  elect(1);
  beat(1);
  // This log ends at index 2, one shorter than c3's, and both are in term 1. By log freshness
  // alone c3 would win the votes below; the fleet check is what refuses it.
  ASSERT_TRUE(m(1).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("prod"))));
  beat(1);

  // c3 is peered and comes up: its longer log loses, and it cannot win votes.
  ASSERT_TRUE(m(3).store().AddPeer("c1", m(1).url(), ""));
  ASSERT_TRUE(m(3).store().AddPeer("c2", m(2).url(), ""));
  net_.down(m(3).url(), false);
  // The restart makes c3 run with the peers just added.
  m(3).restart();
  elect(3);
  EXPECT_FALSE(m(3).c().isLeader());
  EXPECT_EQ(m(1).c().snapshot().term, 1) << "the fleet's terms are untouched by a stranger";
  // Its higher term makes the leader step down once; the fleet re-elects.
  int leader = 0;
  for (int round = 0; round < 5 && leader == 0; ++round) {
    // The leader's heartbeat meets c3's higher term. This is how the fleet learns of it, since the
    // refused vote request left its terms alone.
    beat(1);
    leader = tickUntilLeader();
    // Leaves the loop so that the assertion below reports the wrong leader.
    if (leader == 3) break;
  }
  ASSERT_NE(leader, 0);
  ASSERT_NE(leader, 3);
  beat(leader);
  beat(leader);
  // c3's entries are gone, although it had committed and applied them while alone.
  EXPECT_EQ(m(3).log(), m(leader).log());
  // The fleet's entries were applied over the replaced ones, so prod takes the place of c3's own
  // dev.
  EXPECT_EQ(m(3).store().GetSetting(kDesiredConfigKey).value().value_or(""), desired("prod"));
  EXPECT_EQ(m(3).c().snapshot().fleet, m(1).c().snapshot().fleet);
}

TEST_F(FleetTest, RestartRestoresTermVoteAndAppliedIndexAndAppliesNothingTwice) {
  make(1);
  elect(1);
  ASSERT_TRUE(m(1).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("prod"))));
  // Changed behind the log's back: a second apply would undo this.
  ASSERT_TRUE(m(1).store().SetSetting(kDesiredConfigKey, desired("changed")));
  m(1).restart();
  auto s = m(1).c().snapshot();
  EXPECT_EQ(s.term, 1);
  EXPECT_EQ(s.votedFor, "c1");
  EXPECT_EQ(s.lastApplied, 2);
  // The commit index is not kept on disk. It starts at 0 although two entries are already applied,
  // so code must not assume that it is at least lastApplied.
  EXPECT_EQ(s.commitIndex, 0);
  EXPECT_EQ(m(1).c().leaderStatus().commitIndex, 0);
  elect(1);
  EXPECT_EQ(m(1).c().snapshot().term, 2);
  // The election appends a no-op at index 3, and committing it commits 1 and 2 again.
  EXPECT_EQ(m(1).c().snapshot().commitIndex, 3);
  // Applying went on from index 3. Had it started from the commit index of 0, the entry at 2 would
  // have put prod back.
  EXPECT_EQ(m(1).store().GetSetting(kDesiredConfigKey).value().value_or(""), desired("changed"));
}

TEST(ConfigCmd, OnlyDesiredConfigurationsApply) {
  struct Row {
    std::string data;
    bool ok;
  };
  // The key is fleet_desired_config, alone or followed by a colon and a non-empty group name
  // without dots, slashes or spaces. The value must be a JSON object. An unknown field such as
  // later passes, so that newer members can add fields, but a known field of the wrong type, such
  // as a number for profile, is refused.
  const std::vector<Row> rows = {
      {configCmd("fleet_desired_config", R"({"profile":"prod","waf":"block"})"), true},
      {configCmd("fleet_desired_config:eu-west_1", R"({"php_version":"8.2"})"), true},
      {configCmd("fleet_desired_config", R"({})"), true},
      {configCmd("fleet_desired_config", R"({"profile":"prod","later":1})"), true},
      {configCmd("fleet_desired_config:", "{}"), false},
      {configCmd("fleet_desired_config:../x", "{}"), false},
      {configCmd("fleet_desired_config:a b", "{}"), false},
      {configCmd("telemetry_last_sent", "{}"), false},
      {configCmd("fleet_id", "{}"), false},
      {configCmd("fleet_desired_config", "prod"), false},
      {configCmd("fleet_desired_config", "[1]"), false},
      {configCmd("fleet_desired_config", R"({"profile":7})"), false},
      {"not json", false},
      {R"({"key":"fleet_desired_config"})", false},
  };
  for (const Row& row : rows) EXPECT_EQ(decodeConfigCmd(row.data).has_value(), row.ok) << row.data;
}

TEST_F(FleetTest, RefusedAndUnknownEntriesCountAsAppliedWithoutEffect) {
  make(1);
  elect(1);
  auto bad = m(1).c().proposeCommand(kKindConfigSet, configCmd("fleet_id", "{}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(m(1).log().size(), 1u) << "a refused command is not appended";
  // Entries that reach the log anyway (from an older leader) are skipped.
  ASSERT_TRUE(m(1).store().RaftAppend({{2, 1, "config.set", configCmd("fleet_id", "{}")},
                                       {3, 1, "config.set", "not json"},
                                       {4, 1, "something.else", "x"}}));
  ASSERT_TRUE(m(1).c().proposeCommand(kKindConfigSet, configCmd(kDesiredConfigKey, desired("prod"))));
  // Skipped entries still move the applied index. If one of them stopped it, no later entry would
  // ever be applied.
  EXPECT_EQ(m(1).c().snapshot().lastApplied, 5);
  // Entry 2 had no effect: a log entry cannot set the fleet identity.
  EXPECT_EQ(m(1).store().GetSetting(kFleetIDKey).value(), std::nullopt);
  EXPECT_EQ(m(1).store().GetSetting(kDesiredConfigKey).value().value_or(""), desired("prod"));
}

}  // namespace
}  // namespace qova::fleet::testing
