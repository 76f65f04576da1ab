// Log batches commit without waiting for the disk; every other write, and
// every write after a log batch however it ended, waits for it again.
#include <functional>

#include "fixture.h"
#include "rawdb.h"

namespace qova::store {
namespace {

using testing::rawExec;
using Fixture = testing::StoreTest;

constexpr int64_t kFull = 2;

LogEntry entry(std::string message) {
  LogEntry e;
  e.TS = "2026-12-14T18:36:12Z";
  e.Component = "php";
  e.Stream = "error";
  e.Message = std::move(message);
  return e;
}

TEST_F(Fixture, EveryLogBatchLeavesCommitsDurable) {
  EXPECT_EQ(store->syncLevel().value(), kFull);
  // The trigger makes a batch fail inside the database. In the second case "a" is accepted before
  // "boom" aborts, so the failure comes in the middle of a batch.
  rawExec(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.message = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused line'); END;");
  struct Case {
    const char* name;
    std::function<Status()> run;
    bool ok;
  };
  // The calls are wrapped in functions so that each runs inside the loop, with the sync level read
  // straight after it. Failed batches must restore the level just as successful ones do.
  const Case cases[] = {
      {"insert", [&] { return store->InsertLogs({entry("a")}); }, true},
      {"insert fails",
       [&] {
         return store->InsertLogs({entry("a"), entry("boom")});
       },
       false},
      {"insert and prune", [&] { return store->insertLogsAndPrune({entry("b")}, 1); }, true},
      {"insert and prune fails", [&] { return store->insertLogsAndPrune({entry("boom")}, 1); }, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(c.run()), c.ok) << c.name;
    EXPECT_EQ(store->syncLevel().value(), kFull) << c.name;
  }
}

TEST_F(Fixture, ClosedStoreRefusesLogBatches) {
  ASSERT_TRUE(store->Close());
  auto st = store->insertLogsAndPrune({entry("a")}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "database is closed");
  // Reading the level also fails on a closed store, rather than returning an old value.
  EXPECT_FALSE(store->syncLevel());
}

}  // namespace
}  // namespace qova::store
