// The replicated log and its metadata row.
#include "fixture.h"
#include "rawdb.h"

namespace qova::store {
namespace {

using testing::rawExec;
using testing::rawQuery;
using Fixture = testing::StoreTest;

// Checks the replicated log and its metadata row through the store, with a raw connection for row
// counts and for a trigger that refuses one kind of entry. Entries are written as index, term,
// kind and data, and the caller chooses the index, unlike the ids of log lines. That is why an
// append can replace an entry, and why a truncation can name the place to cut.
TEST_F(Fixture, EmptyLogAnswersZeros) {
  auto last = store->RaftLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Index, 0);
  EXPECT_EQ(last->Term, 0);
  auto stats = store->RaftLogStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->count, 0);
  EXPECT_EQ(stats->first, 0);
  // An index that is not there gives an empty optional, not an error.
  EXPECT_FALSE(store->RaftEntryAt(1).value().has_value());
  EXPECT_TRUE(store->RaftFrom(1, 64).value().empty());
  ASSERT_TRUE(store->RaftAppend({}));
}

TEST_F(Fixture, AppendReplacesReadsAndTruncates) {
  ASSERT_TRUE(store->RaftAppend({{1, 1, "noop", ""}, {2, 1, "config.set", "{\"a\":1}"}, {3, 2, "noop", ""}}));
  // Index 3 is written a second time, with term 3 and new data. The later append wins, and the log
  // grows by index 4 alone.
  ASSERT_TRUE(store->RaftAppend({{3, 3, "config.set", "x"}, {4, 3, "noop", ""}}));
  auto at3 = store->RaftEntryAt(3).value();
  ASSERT_TRUE(at3.has_value());
  EXPECT_EQ(at3->Term, 3);
  EXPECT_EQ(at3->Kind, "config.set");
  EXPECT_EQ(at3->Data, "x");
  auto last = store->RaftLast().value();
  EXPECT_EQ(last.Index, 4);
  EXPECT_EQ(last.Term, 3);

  // Starting at index 2 with room for two entries returns 2 and 3; index 4 is cut off by the
  // count.
  auto from = store->RaftFrom(2, 2).value();
  ASSERT_EQ(from.size(), 2u);
  EXPECT_EQ(from[0].Index, 2);
  EXPECT_EQ(from[0].Data, "{\"a\":1}");
  EXPECT_EQ(from[1].Index, 3);

  // The given index is removed too: 3 and 4 go, 1 and 2 stay.
  ASSERT_TRUE(store->RaftTruncateFrom(3));
  auto stats = store->RaftLogStats().value();
  EXPECT_EQ(stats.count, 2);
  EXPECT_EQ(stats.first, 1);
  EXPECT_EQ(store->RaftLast().value().Index, 2);
}

TEST_F(Fixture, FailedAppendRollsBack) {
  ASSERT_TRUE(store->RaftAppend({{1, 1, "noop", ""}}));
  rawExec(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON raft_log WHEN NEW.kind = 'bad' "
          "BEGIN SELECT RAISE(ABORT, 'refused entry'); END;");
  // Entry 2 is good by itself but must vanish along with the refused entry 3.
  auto st = store->RaftAppend({{2, 1, "noop", ""}, {3, 1, "bad", ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused entry");
  EXPECT_EQ(rawQuery(path, "SELECT group_concat(idx) FROM raft_log"), "1");
}

TEST_F(Fixture, MetaRowUpdates) {
  auto meta = store->RaftMeta().value();
  EXPECT_EQ(meta.currentTerm, 0);
  EXPECT_EQ(meta.votedFor, "");
  EXPECT_EQ(meta.lastApplied, 0);
  ASSERT_TRUE(store->RaftSetTermVote(5, "ctrl-b"));
  // The two setters write different fields of one row, so this call must leave term and vote as
  // they were set.
  ASSERT_TRUE(store->RaftSetLastApplied(42));
  meta = store->RaftMeta().value();
  EXPECT_EQ(meta.currentTerm, 5);
  EXPECT_EQ(meta.votedFor, "ctrl-b");
  EXPECT_EQ(meta.lastApplied, 42);
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM raft_meta"), "1");
}

}  // namespace
}  // namespace qova::store
