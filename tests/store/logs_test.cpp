// The log index: batch inserts, search, request timeline and pruning.
#include "fixture.h"
#include "rawdb.h"

namespace qova::store {
namespace {

using testing::rawExec;
using testing::rawQuery;
using Fixture = testing::StoreTest;

// Exercises inserts, filters, the request timeline and pruning, with a raw second connection that
// counts rows and plants triggers. line() fills an entry with fixed defaults, so a case spells out
// only the fields it is about, and ids() reduces a result to its ids. Every test starts with an
// empty table, so ids run from 1 and the expected values can name them outright. The refuse
// triggers reject a line whose message is 'boom', which lets a test fail a batch at a position of
// its choice.
LogEntry line(std::string component, std::string uri, std::string message, std::string requestId = "",
              std::string level = "") {
  LogEntry e;
  e.TS = "2026-12-14T18:36:12+01:00";
  e.Component = std::move(component);
  e.Stream = "access";
  e.Level = std::move(level);
  e.RequestID = std::move(requestId);
  e.Status = 200;
  e.Method = "GET";
  e.Host = "example.test";
  e.URI = std::move(uri);
  e.Message = std::move(message);
  return e;
}

std::vector<int64_t> ids(const std::vector<LogEntry>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

TEST_F(Fixture, InsertKeepsEveryFieldAndAssignsIds) {
  LogEntry e = line("nginx", "/a?x=1", "upstream_status=200", "r1", "waf");
  e.ID = 999;  // ignored
  ASSERT_TRUE(store->InsertLogs({e, line("apache", "/b", "")}));
  // An empty batch succeeds and adds nothing, so the size check below still sees two rows.
  ASSERT_TRUE(store->InsertLogs({}));
  auto rows = store->SearchLogs({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Results come newest first, so the entry inserted first is at index 1.
  const LogEntry& got = (*rows)[1];
  EXPECT_EQ(got.ID, 1);
  // The timestamp comes back as it was given, with its +01:00 offset, and is not rewritten to UTC.
  EXPECT_EQ(got.TS, e.TS);
  EXPECT_EQ(got.Component, "nginx");
  EXPECT_EQ(got.Stream, "access");
  EXPECT_EQ(got.Level, "waf");
  EXPECT_EQ(got.RequestID, "r1");
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Method, "GET");
  EXPECT_EQ(got.Host, "example.test");
  EXPECT_EQ(got.URI, "/a?x=1");
  EXPECT_EQ(got.Message, "upstream_status=200");
  EXPECT_EQ((*rows)[0].ID, 2);
}

TEST_F(Fixture, FailedBatchLeavesTheTableAsItWas) {
  ASSERT_TRUE(store->InsertLogs({line("nginx", "/kept", "")}));
  rawExec(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.message = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused line'); END;");
  // The refused line stands between two good ones; neither the one before it nor the one after may
  // remain.
  auto st = store->InsertLogs({line("nginx", "/1", ""), line("nginx", "/2", "boom"), line("nginx", "/3", "")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused line");
  EXPECT_EQ(rawQuery(path, "SELECT uri FROM logs"), "/kept");
  // The reused statement is clean for the next batch.
  ASSERT_TRUE(store->InsertLogs({line("nginx", "/next", "")}));
  EXPECT_EQ(rawQuery(path, "SELECT uri FROM logs ORDER BY id"), "/kept\n/next");
}

// Batches larger than one multi-row statement, with a tail of single rows:
// ids still follow the list, and a failure anywhere undoes all of it.
TEST_F(Fixture, LargeBatchesKeepListOrderAndFailWhole) {
  rawExec(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.message = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused line'); END;");
  // boomAt is the index of the line to be refused; -1 matches no index and gives a batch that is
  // good throughout.
  auto batch = [](int n, int boomAt) {
    std::vector<LogEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(line("nginx", "/" + std::to_string(i), i == boomAt ? "boom" : ""));
    return out;
  };
  auto uris = [this] {
    // The inner query sorts by id before group_concat joins the URIs, so the text shows the order
    // in which ids were given out.
    return rawQuery(path, "SELECT group_concat(uri, ',') FROM (SELECT uri FROM logs ORDER BY id)");
  };
  std::string want;
  // Builds "/0,/1," and so on up to "/256", the text that uris() returns when ids follow the list.
  for (int i = 0; i < 257; ++i) want += (i ? ",/" : "/") + std::to_string(i);
  // The refused line is the first, one in the middle and the last of 257, so a failure after many
  // good rows is covered as well.
  for (int boomAt : {0, 150, 256}) {
    auto st = store->InsertLogs(batch(257, boomAt));
    ASSERT_FALSE(st) << boomAt;
    EXPECT_EQ(st.error().message(), "refused line");
    EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "0") << boomAt;
  }
  ASSERT_TRUE(store->InsertLogs(batch(257, -1)));
  EXPECT_EQ(uris(), want);
  // Ids start at 1 even after three failed batches, so the undone inserts used up none.
  EXPECT_EQ(rawQuery(path, "SELECT min(id), max(id) FROM logs"), "1|257");
  auto got = store->SearchLogs({.Limit = 1});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front().URI, "/256");
}

TEST_F(Fixture, InsertAndPruneInOneCall) {
  ASSERT_TRUE(store->InsertLogs(std::vector<LogEntry>(8, line("nginx", "/old", ""))));
  // An empty batch prunes nothing either, as a tick without lines writes
  // nothing.
  ASSERT_TRUE(store->insertLogsAndPrune({}, 1));
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "8");
  // Eight old lines and two new ones make ids 1 to 10. Keeping three removes ids up to 10 - 3 = 7,
  // so one old line, id 8, survives.
  ASSERT_TRUE(store->insertLogsAndPrune({line("nginx", "/a", ""), line("nginx", "/b", "")}, 3));
  EXPECT_EQ(rawQuery(path, "SELECT id, uri FROM logs ORDER BY id"), "8|/old\n9|/a\n10|/b");
  // A bound of 0 turns pruning off: the new line joins the three that were left, which makes 4.
  ASSERT_TRUE(store->insertLogsAndPrune({line("nginx", "/c", "")}, 0));
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "4");
}

TEST_F(Fixture, InsertAndPruneFailures) {
  ASSERT_TRUE(store->InsertLogs(std::vector<LogEntry>(5, line("nginx", "/old", ""))));
  rawExec(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.message = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused line'); END;");
  // A failed insert prunes nothing.
  auto st = store->insertLogsAndPrune({line("nginx", "/x", ""), line("nginx", "/y", "boom")}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused line");
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "5");
  // A failed prune is undone alone; the batch stays.
  rawExec(path, "CREATE TRIGGER keep BEFORE DELETE ON logs BEGIN SELECT RAISE(ABORT, 'no delete'); END;");
  // The call reports success although its prune was refused. With a bound of 1 the five old lines
  // would have gone; they stay beside /z, which makes 6.
  ASSERT_TRUE(store->insertLogsAndPrune({line("nginx", "/z", "")}, 1));
  EXPECT_EQ(rawQuery(path, "SELECT count(*), max(uri) FROM logs"), "6|/z");
  rawExec(path, "DROP TRIGGER keep");
  // With the trigger gone, the next call makes up for the missed prune: of seven lines only the
  // newest two remain.
  ASSERT_TRUE(store->insertLogsAndPrune({line("nginx", "/last", "")}, 2));
  EXPECT_EQ(rawQuery(path, "SELECT uri FROM logs ORDER BY id"), "/z\n/last");
}

// A reader's saved positions move with its lines: both commit or neither.
TEST_F(Fixture, LogBatchCommitsSettingsWithTheLines) {
  ASSERT_TRUE(store->InsertLogs(std::vector<LogEntry>(3, line("nginx", "/old", ""))));
  // Three old lines and a new one make four, so a bound of 2 leaves the last old line and /a.
  ASSERT_TRUE(store->commitLogBatch({line("nginx", "/a", "")}, {{"pos:a", "1"}, {"pos:b", "2"}}, 2));
  EXPECT_EQ(rawQuery(path, "SELECT uri FROM logs ORDER BY id"), "/old\n/a");
  EXPECT_EQ(rawQuery(path, "SELECT key, value FROM settings WHERE key LIKE 'pos:%' ORDER BY key"), "pos:a|1\npos:b|2");
  // Settings alone: written, nothing pruned.
  ASSERT_TRUE(store->commitLogBatch({}, {{"pos:a", "5"}}, 1));
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "2");
  EXPECT_EQ(rawQuery(path, "SELECT value FROM settings WHERE key = 'pos:a'"), "5");
  // A refused line keeps both the table and the positions as they were.
  rawExec(path,
          "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.message = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused line'); END;");
  auto st = store->commitLogBatch({line("nginx", "/x", ""), line("nginx", "/y", "boom")}, {{"pos:a", "9"}}, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused line");
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "2");
  EXPECT_EQ(rawQuery(path, "SELECT value FROM settings WHERE key = 'pos:a'"), "5");
  // With neither lines nor settings there is nothing to commit, and the call still succeeds.
  ASSERT_TRUE(store->commitLogBatch({}, {}, 1));
}

TEST_F(Fixture, SearchFiltersAndTextPatterns) {
  ASSERT_TRUE(store->InsertLogs({
      line("nginx", "/shop/50", "", "r1"),                 // 1
      line("php", "/x", "ERROR: disk full", "", "error"),  // 2
      line("nginx", "/abc", "", "r2"),                     // 3
      line("apache", "/a-c", "saw 50% load", "r2"),        // 4
      line("nginx", "/AXC", "", "", "waf"),                // 5
  }));
  // The ids in want are in result order, newest first; the numbers beside the lines above are the
  // ids those lines get.
  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<int64_t> want;
  };
  // "50%" also finds /shop/50, where the '%' stands for no characters at all, and "a_c" finds
  // /abc, /a-c and, ignoring case, /AXC. Combined filters must all hold: "c" with r2 fits ids 3
  // and 4, but only 3 is from nginx.
  const Case cases[] = {
      {"everything, newest first", {}, {5, 4, 3, 2, 1}},
      {"component", {.Component = "nginx"}, {5, 3, 1}},
      {"level", {.Level = "error"}, {2}},
      {"request id", {.RequestID = "r2"}, {4, 3}},
      // The text is a substring of the URI or the message; its own '%' and
      // '_' act as wildcards and ASCII letters match in any case.
      {"percent", {.Q = "50%"}, {4, 1}},
      {"underscore", {.Q = "a_c"}, {5, 4, 3}},
      {"case", {.Q = "error"}, {2}},
      {"quote is just text", {.Q = "'; DROP TABLE logs; --"}, {}},
      {"combined", {.Q = "c", .Component = "nginx", .RequestID = "r2"}, {3}},
      {"limit", {.Limit = 2}, {5, 4}},
  };
  for (const Case& c : cases) {
    auto got = store->SearchLogs(c.filter);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(ids(*got), c.want) << c.name;
  }
  // The SQL in the search text was taken as text, so all five rows are still there.
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "5");
}

TEST_F(Fixture, SearchLimitFallsBackOutsideItsRange) {
  // 1205 rows are more than the largest limit that is honoured, so the result sizes below are set
  // by the limit and not by the table.
  std::vector<LogEntry> batch(1205, line("nginx", "/", ""));
  ASSERT_TRUE(store->InsertLogs(batch));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Values outside 1 to 1000 fall back to 200 and are not clamped to the nearest bound: 1001 gives
  // 200 rows, not 1000.
  for (Case c : {Case{0, 200}, Case{-1, 200}, Case{5000, 200}, Case{1001, 200}, Case{1000, 1000}, Case{1, 1}}) {
    EXPECT_EQ(store->SearchLogs({.Limit = c.limit}).value().size(), c.want) << c.limit;
  }
  EXPECT_EQ(store->SearchLogs({}).value().front().ID, 1205);
}

TEST_F(Fixture, TimelineIsOldestFirstWithoutLimit) {
  std::vector<LogEntry> batch;
  // Index i gets id i + 1. Every third index carries "req", so 0, 3 and so on up to 1497 give 500
  // lines with ids from 1 to 1498, spread over both components.
  for (int i = 0; i < 1500; ++i) batch.push_back(line(i % 2 ? "nginx" : "apache", "/", "", i % 3 ? "other" : "req"));
  ASSERT_TRUE(store->InsertLogs(batch));
  auto got = store->RequestTimeline("req");
  ASSERT_TRUE(got);
  // 500 is well above the 200 rows that a search falls back to, so a default limit applied here
  // would show.
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ(got->front().ID, 1);
  EXPECT_EQ(got->back().ID, 1498);
  for (size_t i = 1; i < got->size(); ++i) ASSERT_LT((*got)[i - 1].ID, (*got)[i].ID);
  EXPECT_TRUE(store->RequestTimeline("none").value().empty());
}

TEST_F(Fixture, PruneKeepsTheNewestIds) {
  const int64_t keep = 10;
  ASSERT_TRUE(store->InsertLogs(std::vector<LogEntry>(keep + 3, line("nginx", "/", ""))));
  // Zero and negative bounds leave the table alone and do not empty it.
  ASSERT_TRUE(store->PruneLogs(0));
  ASSERT_TRUE(store->PruneLogs(-5));
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "13");
  ASSERT_TRUE(store->PruneLogs(keep));
  // The newest id is 13, so ids up to 13 - 10 = 3 go and 4 to 13 stay.
  EXPECT_EQ(rawQuery(path, "SELECT min(id), max(id), count(*) FROM logs"), "4|13|10");
  // Ids keep growing after a prune, so the bound keeps holding.
  ASSERT_TRUE(store->InsertLogs({line("nginx", "/", "")}));
  ASSERT_TRUE(store->PruneLogs(keep));
  EXPECT_EQ(rawQuery(path, "SELECT min(id), max(id), count(*) FROM logs"), "5|14|10");
}

TEST_F(Fixture, PruneOnEmptyTableIsHarmless) {
  // There is no newest id to count back from here, and the call must still succeed.
  ASSERT_TRUE(store->PruneLogs(50000));
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "0");
}

}  // namespace
}  // namespace qova::store
