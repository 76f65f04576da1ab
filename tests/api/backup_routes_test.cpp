// The backup routes over a real server with fake operations: what reaches
// the operations (the restore's part flags, the schedule's retention), the
// replies and the status of each failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace qova::api::testing {
namespace {

using nlohmann::json;

// Each fake notes its call before it looks at failure_, so a failed operation still counts as
// reached, and an empty calls_ proves that the route refused by itself. The fakes run on the
// server's side and share these members without a lock, so a test must wait for one reply before
// it changes them or sends the next request. srv_ is declared last and so destroyed first: the
// server stops before the members its fakes use are gone.
class ApiBackups : public ::testing::Test {
 protected:
  std::vector<std::string> calls_;
  std::string failure_;
  List<BackupInfo> rows_;
  qova::Status outcome() {
    if (failure_.empty()) return {};
    // The text goes in as an argument, so braces in it are not read as format fields.
    return fail("{}", failure_);
  }
  TestServer srv_{[this](Deps& d) {
    d.BackupList = [this]() -> Result<List<BackupInfo>> {
      calls_.push_back("BackupList");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return rows_;
    };
    d.BackupNow = [this]() -> Result<std::string> {
      calls_.push_back("BackupNow");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return std::string("/data/backups/qova-20260101-000000.tar.gz");
    };
    d.Restore = [this](std::string archive, bool config, bool sites, bool db) -> Result<RestoreReport> {
      calls_.push_back(fmt::format("Restore {} {} {} {}", archive, config, sites, db));
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      // config echoes the flag received, and the missing databases value must come out as null in
      // the reply.
      return RestoreReport{"qova-20260101-000001.tar.gz", config, List<std::string>{{"blog"}}, std::nullopt};
    };
    d.SetBackupSchedule = [this](std::string schedule, int64_t retention) {
      calls_.push_back(fmt::format("SetBackupSchedule {} {}", schedule, retention));
      return outcome();
    };
  }};
};

TEST_F(ApiBackups, ListAndCreate) {
  auto none = srv_.callToken("GET", "/api/backups");
  EXPECT_EQ(none.status, 200);
  // An empty list is sent as null, not as [].
  EXPECT_EQ(json::parse(none.body), json::parse(R"({"backups":null})"));
  // The time has a fraction and an offset of its own; both must reach the client unchanged, not
  // converted to UTC.
  rows_ = List<BackupInfo>{{{"qova-20260101-000000.tar.gz", 1572864, "2026-01-01T01:00:00.5+01:00"}}};
  auto some = srv_.callToken("GET", "/api/backups");
  EXPECT_EQ(
      json::parse(some.body),
      json::parse(
          R"({"backups":[{"name":"qova-20260101-000000.tar.gz","size":1572864,"modified":"2026-01-01T01:00:00.5+01:00"}]})"));
  auto made = srv_.callToken("POST", "/api/backups");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(json::parse(made.body), json::parse(R"({"path":"/data/backups/qova-20260101-000000.tar.gz"})"));

  failure_ = "dump postgres database shop: pg_dump: connection refused";
  // Listing and creating share one path, told apart by the method, and both pass on the
  // operation's error text as it is.
  for (const char* method : {"GET", "POST"}) {
    auto r = srv_.callToken(method, "/api/backups");
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(json::parse(r.body)["error"], failure_);
  }
}

TEST_F(ApiBackups, RestoreNeedsForceAndReadsAbsentPartsAsTrue) {
  // A part is left out only by an explicit false; absent or null means true. With config null,
  // sites false and no db, the flags arrive as true, false, true. force works the other way round:
  // absent, false or a string stops the request before anything is restored.
  struct Case {
    const char* body;
    int status;
    const char* call;  // "" when nothing may reach the operation
  };
  const Case cases[] = {
      {R"({"archive":"qova-a.tar.gz"})", 400, ""},
      {R"({"archive":"qova-a.tar.gz","force":false})", 400, ""},
      {R"({"archive":"qova-a.tar.gz","force":true})", 200, "Restore qova-a.tar.gz true true true"},
      {R"({"archive":"qova-a.tar.gz","force":true,"db":false})", 200, "Restore qova-a.tar.gz true true false"},
      {R"({"archive":"qova-a.tar.gz","force":true,"config":null,"sites":false})", 200,
       "Restore qova-a.tar.gz true false true"},
      {R"({"archive":"qova-a.tar.gz","force":"yes"})", 400, ""},
      {"{", 400, ""},
  };
  for (const auto& c : cases) {
    // Without this, the calls of earlier cases would spoil both the empty check and the exact
    // comparison.
    calls_.clear();
    auto r = srv_.callToken("POST", "/api/restore", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (std::string(c.call).empty()) {
      EXPECT_TRUE(calls_.empty()) << c.body;
    } else {
      EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    }
  }
  auto refused = srv_.callToken("POST", "/api/restore", R"({"archive":"qova-a.tar.gz"})");
  EXPECT_EQ(json::parse(refused.body)["error"], "restore is destructive; set force=true");
  auto done = srv_.callToken("POST", "/api/restore", R"({"archive":"qova-a.tar.gz","force":true})");
  EXPECT_EQ(
      json::parse(done.body),
      json::parse(R"({"pre_backup":"qova-20260101-000001.tar.gz","config":true,"sites":["blog"],"databases":null})"));

  failure_ = "backup not found: /data/backups/qova-a.tar.gz";
  auto r = srv_.callToken("POST", "/api/restore", R"({"archive":"qova-a.tar.gz","force":true})");
  // A failure inside the operation is 500, while a request without force is the caller's mistake
  // and gets 400.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"], failure_);
}

TEST_F(ApiBackups, ScheduleKeepsTheStoredRetentionForZero) {
  struct Case {
    const char* body;
    const char* call;
  };
  // An absent retention and a 0 both reach the operation as -1. Other numbers pass through
  // untouched, even -3: the route does no range check of its own.
  const Case cases[] = {
      {R"({"schedule":"daily"})", "SetBackupSchedule daily -1"},
      {R"({"schedule":"daily","retention":7})", "SetBackupSchedule daily 7"},
      {R"({"schedule":"hourly","retention":0})", "SetBackupSchedule hourly -1"},
      {R"({"schedule":"off","retention":-3})", "SetBackupSchedule off -3"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    auto r = srv_.callToken("POST", "/api/backups/schedule", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, "{\n  \"status\": \"ok\"\n}\n");
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
  }
  failure_ = "backup.schedule: invalid value \"weekly\" (want off|hourly|daily)";
  auto r = srv_.callToken("POST", "/api/backups/schedule", R"({"schedule":"weekly"})");
  // Here the operation's error becomes 400, unlike the 500 of the other backup routes, because it
  // is about a value the caller sent.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], failure_);
  calls_.clear();
  // A number in quotes is refused while the body is read, so the operation is not called.
  EXPECT_EQ(srv_.callToken("POST", "/api/backups/schedule", R"({"retention":"7"})").status, 400);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace qova::api::testing
