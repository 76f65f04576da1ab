// The log search, request timeline, audit and raw-log routes over a real
// server, the three database routes bound to a real store: statuses, exact
// bodies, query parameters and what the raw-log route refuses to read.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "fixture.h"

namespace qova::api::testing {
namespace {

using nlohmann::json;

// The tests talk to a running server over HTTP and compare status, headers and body with exact
// values. The fixture opens a store in a temporary directory, binds search, timeline and audit to
// it and points the raw-log route at a logs directory beside the database, so a test inserts rows
// or writes files and then sends requests. The search binding also records each filter, which
// separates how the query string was parsed from what the store made of it. The helper here wraps
// the store's rows in the list type the operations return and passes an error through unchanged.
template <class T>
Result<List<T>> listed(Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(rows.error());
  return List<T>(std::move(*rows));
}

// The number goes into both the time and the URI, so 2 gives 18:36:12 and /page/2, and a test can
// read the time order off the URIs. Adding 10 keeps the seconds at two digits; they stay valid for
// 0 to 49.
LogEntry line(int n, std::string component, std::string requestId, std::string level = "") {
  LogEntry e;
  e.TS = "2026-12-14T18:36:" + std::to_string(10 + n) + "+00:00";
  e.Component = std::move(component);
  e.Stream = "access";
  e.Level = std::move(level);
  e.RequestID = std::move(requestId);
  e.Status = 200;
  e.Method = "GET";
  e.Host = "example.test";
  e.URI = "/page/" + std::to_string(n);
  return e;
}

class ApiLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dbPath());
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    std::filesystem::create_directories(logsDir());
  }
  std::string dbPath() const { return (dir / "qova.db").string(); }
  std::string logsDir() const { return (dir / "logs").string(); }
  void writeLog(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next request. An existing file of that name is replaced.
    std::ofstream(std::filesystem::path(logsDir()) / name, std::ios::binary) << text;
  }
  // Breaks the store's tables under it, so every query fails.
  void breakStore() {
    // A second connection to the same database file drops the tables while the store keeps its own
    // handle open. A failed ASSERT here leaves only this helper, not the calling test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE logs; DROP TABLE audit_log;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  qova::testing::TempDir dir;
  std::unique_ptr<store::Store> store;
  std::vector<LogFilter> filters_;
  // Member order matters: the server is declared last, so the directory exists when its setup asks
  // for the log path, and it is destroyed before the store and the files its routes use. The store
  // is still null at this point and is opened in SetUp; the operations look it up when a request
  // calls them.
  TestServer srv_{[this](Deps& d) {
    d.SearchLogs = [this](LogFilter f) {
      // Recorded before the store sees it, so the limit is the one the route passed and not the
      // one the store applied.
      filters_.push_back(f);
      return listed(store->SearchLogs(f));
    };
    d.RequestTimeline = [this](std::string id) { return listed(store->RequestTimeline(id)); };
    d.AuditLog = [this](int64_t limit) { return listed(store->ListAudit(limit)); };
    d.LogDir = logsDir();
  }};
};

TEST_F(ApiLogs, EmptyListsAreNull) {
  for (const char* target : {"/api/logs/search", "/api/logs/request/nobody", "/api/audit"}) {
    auto r = srv_.callToken("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\n  \"entries\": null\n}\n") << target;
  }
  // A log directory that does not exist lists like an empty one and is not an error.
  std::filesystem::remove_all(logsDir());
  auto r = srv_.callToken("GET", "/api/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"logs\": null\n}\n");
}

TEST_F(ApiLogs, StoreFailuresAnswer500WithTheStoresText) {
  breakStore();
  // The expected texts come from the store itself, so the test does not depend on SQLite's
  // wording. The timeline case reuses the search error because both read the dropped logs table.
  auto search = store->SearchLogs({});
  auto audit = store->ListAudit(10);
  ASSERT_FALSE(search);
  ASSERT_FALSE(audit);
  struct Case {
    const char* target;
    std::string want;
  } cases[] = {{"/api/logs/search?q=x", search.error().message()},
               {"/api/logs/request/r1", search.error().message()},
               {"/api/audit", audit.error().message()}};
  for (const auto& c : cases) {
    auto r = srv_.callToken("GET", c.target);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.body, json({{"error", c.want}}).dump(2) + "\n") << c.target;
  }
}

TEST_F(ApiLogs, SearchPassesTheQueryAndAnswersNewestFirst) {
  ASSERT_TRUE(store->InsertLogs({line(1, "nginx", "r1"), line(2, "apache", "r1", "error"), line(3, "nginx", "r2")}));
  // The text and the request id alone would also match the first row; component and level narrow
  // the answer to row 2. The escaped slash must reach the filter decoded.
  auto r = srv_.callToken("GET", "/api/logs/search?q=%2Fpage&component=apache&level=error&request_id=r1&limit=7");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(filters_.size(), 1u);
  EXPECT_EQ(filters_[0].Q, "/page");
  EXPECT_EQ(filters_[0].Component, "apache");
  EXPECT_EQ(filters_[0].Level, "error");
  EXPECT_EQ(filters_[0].RequestID, "r1");
  EXPECT_EQ(filters_[0].Limit, 7);
  auto body = json::parse(r.body);
  ASSERT_EQ(body["entries"].size(), 1u);
  EXPECT_EQ(body["entries"][0]["uri"], "/page/2");

  // Without parameters all three rows come back. They were inserted in time order, so the newest
  // is also the last inserted.
  auto all = json::parse(srv_.callToken("GET", "/api/logs/search").body);
  ASSERT_EQ(all["entries"].size(), 3u);
  EXPECT_EQ(all["entries"][0]["uri"], "/page/3");
  EXPECT_EQ(all["entries"][2]["uri"], "/page/1");
}

// Malformed and absent numbers fall back to the defaults; this layer passes
// the rest unchecked (the store bounds them).
TEST_F(ApiLogs, LimitsFallBackToTheirDefaults) {
  // A number must fill the whole value, so 5x gives 200. An escaped plus arrives as +9 and reads
  // as 9, while a bare plus decodes to a space and makes the value malformed. Of two limits the
  // first wins.
  struct Case {
    const char* query;
    int64_t want;
  } cases[] = {{"", 200},          {"?limit=", 200},      {"?limit=abc", 200},
               {"?limit=5x", 200}, {"?limit=5000", 5000}, {"?limit=-3", -3},
               {"?limit=%2B9", 9}, {"?limit=+9", 200},    {"?limit=12&limit=13", 12}};
  for (const auto& c : cases) {
    // Cleared for each case, so a size of one shows that the request searched exactly once.
    filters_.clear();
    ASSERT_EQ(srv_.callToken("GET", std::string("/api/logs/search") + c.query).status, 200) << c.query;
    ASSERT_EQ(filters_.size(), 1u);
    EXPECT_EQ(filters_[0].Limit, c.want) << c.query;
  }
  // The store caps what the route passes: 5000 gives the default 200.
  std::vector<LogEntry> many;
  // More rows than the cap, or 200 results would prove nothing. The remainder keeps the seconds
  // between 10 and 49.
  for (int i = 0; i < 250; ++i) many.push_back(line(i % 40, "nginx", ""));
  ASSERT_TRUE(store->InsertLogs(many));
  EXPECT_EQ(json::parse(srv_.callToken("GET", "/api/logs/search?limit=5000").body)["entries"].size(), 200u);

  // 120 rows exceed the audit default of 100, and the details s0 to s119 show that the newest
  // comes first.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(store->AddAudit("api", "site.add", "s" + std::to_string(i)));
  auto audit = json::parse(srv_.callToken("GET", "/api/audit?limit=many").body);
  ASSERT_EQ(audit["entries"].size(), 100u);
  EXPECT_EQ(audit["entries"][0]["detail"], "s119");
  EXPECT_EQ(json::parse(srv_.callToken("GET", "/api/audit?limit=3").body)["entries"].size(), 3u);
}

TEST_F(ApiLogs, TimelineIsOneRequestOldestFirst) {
  // The timeline runs opposite to search: nginx at second 11 comes before apache at second 12, and
  // the row of the other request is left out.
  ASSERT_TRUE(store->InsertLogs({line(1, "nginx", "abc"), line(2, "apache", "abc"), line(3, "nginx", "other")}));
  auto r = srv_.callToken("GET", "/api/logs/request/abc");
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  ASSERT_EQ(body["entries"].size(), 2u);
  EXPECT_EQ(body["entries"][0]["component"], "nginx");
  EXPECT_EQ(body["entries"][1]["component"], "apache");
}

TEST_F(ApiLogs, ListNamesTheLogFilesSorted) {
  writeLog("php-error.log", "");
  writeLog("apache-access.log", "");
  writeLog("notes.txt", "");
  // A directory with a fitting name must not be listed, just as notes.txt is left out for its
  // ending.
  std::filesystem::create_directories(std::filesystem::path(logsDir()) / "old.log");
  auto r = srv_.callToken("GET", "/api/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"logs\": [\n    \"apache-access.log\",\n    \"php-error.log\"\n  ]\n}\n");
}

TEST_F(ApiLogs, RawLogServesTheLastLines) {
  // The carriage return of the first line is dropped in the reply. With three lines in the file,
  // zero, negative and malformed counts all return everything, so these cases do not show what the
  // default count is.
  writeLog("nginx-error.log", "one\r\ntwo\nthree\n");
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {{"", "one\ntwo\nthree\n"},
               {"?lines=0", "one\ntwo\nthree\n"},
               {"?lines=2", "two\nthree\n"},
               {"?lines=-1", "one\ntwo\nthree\n"},
               {"?lines=x", "one\ntwo\nthree\n"}};
  for (const auto& c : cases) {
    auto r = srv_.callToken("GET", std::string("/api/logs/nginx-error.log") + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.want) << c.query;
  }
  // Without a final line feed the last line still counts.
  writeLog("a.log", "x\ny");
  EXPECT_EQ(srv_.callToken("GET", "/api/logs/a.log").body, "x\ny\n");
  writeLog("empty.log", "");
  EXPECT_EQ(srv_.callToken("GET", "/api/logs/empty.log").body, "");
}

TEST_F(ApiLogs, RawLogReadsOnlyTheLast256KiB) {
  // The text is 11 + 307200 + 6 = 307217 bytes, so the last 262144 start at offset 45073, inside
  // the long line. The reply begins there, with the cut line kept.
  std::string text = "first line\n" + std::string(300 * 1024, 'a') + "\nlast\n";
  writeLog("big.log", text);
  auto r = srv_.callToken("GET", "/api/logs/big.log?lines=0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 256u * 1024);
  EXPECT_EQ(r.body, text.substr(text.size() - 256 * 1024));
}

TEST_F(ApiLogs, RawLogRefusesNamesLinksAndOtherFiles) {
  writeLog("real.log", "secret-free\n");
  // The name itself is valid, so the refusal has to come from the file being a link. The search
  // for "root:" below checks that nothing of the target leaks into the message.
  std::filesystem::create_symlink("/etc/passwd", std::filesystem::path(logsDir()) / "planted.log");
  std::filesystem::create_directories(std::filesystem::path(logsDir()) / "dir.log");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here; the route
  // has to answer anyway.
  ASSERT_EQ(::mkfifo((std::filesystem::path(logsDir()) / "pipe.log").c_str(), 0600), 0);

  for (const char* target : {"/api/logs/x%2F..log", "/api/logs/x%2Fa.log", "/api/logs/a..log", "/api/logs/a%5Cb.log",
                             "/api/logs/real.txt", "/api/logs/a%1B%5B2J.log", "/api/logs/a%0Ab.log"}) {
    auto r = srv_.callToken("GET", target);
    // Refusals keep status 200 and differ from log text only in the body.
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "invalid log name\n") << target;
  }
  for (const char* target :
       {"/api/logs/planted.log", "/api/logs/missing.log", "/api/logs/dir.log", "/api/logs/pipe.log"}) {
    auto r = srv_.callToken("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_TRUE(r.body.starts_with("log not available: ")) << target << ": " << r.body;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
  // "search" is its own route, never a file.
  EXPECT_EQ(srv_.callToken("GET", "/api/logs/search").header("content-type"), "application/json; charset=utf-8");
}

TEST_F(ApiLogs, RoutesNeedCredentials) {
  for (const char* target : {"/api/logs/search", "/api/logs/request/a", "/api/logs", "/api/audit", "/api/logs/x.log"}) {
    // Sent without the token that the other tests use.
    EXPECT_EQ(srv_.call("GET", target).status, 401) << target;
  }
}

TEST(ApiLogNames, SafeLogName) {
  struct Case {
    const char* name;
    // Single dots inside a name are fine, two in a row are not. The ending needs its dot, so "log"
    // fails while ".log" passes, and DEL is refused like the other control characters.
    bool want;
  } cases[] = {{"nginx-access.log", true}, {"cron-job.out.log", true}, {"", false},      {".log", true},
               {"a/b.log", false},         {"a\\b.log", false},        {"..log", false}, {"a.log.txt", false},
               {"a\tb.log", false},        {"a\x7f.log", false},       {"log", false}};
  for (const auto& c : cases) EXPECT_EQ(detail::safeLogName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace qova::api::testing
