// The backup commands against a stand-in daemon: the request each sends and
// its exact output.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Runs with the command's local zone set to `tz`, then puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied before `setenv`, which may invalidate the pointer `getenv` returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // `tzset` must follow the change here too, or the C library could go on using the test's zone.
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. The destructor then removes the variable, since an empty TZ
  // is not the same as none.
  std::optional<std::string> old_;
};

TEST_F(ClientCommand, BackupNowPrintsItsLineFirstAndThePath) {
  daemon_.on("POST", "/api/backups", {200, R"({"path":"/d/backups/qova-20260101-000000.tar.gz"})"});
  auto r = run({"backup", "now"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Creating backup (config + site docroots + database dumps)\u2026\n"
            "Backup written to /d/backups/qova-20260101-000000.tar.gz\n");
  // Answering the same route again replaces the reply, so the second run sees the daemon fail.
  daemon_.on("POST", "/api/backups", {500, R"({"error":"dump postgres database shop: refused"})"});
  r = run({"backup", "now"});
  EXPECT_EQ(r.code, 1);
  // The progress line is there even though the request failed, so it cannot depend on the daemon's
  // answer.
  EXPECT_EQ(r.out, "Creating backup (config + site docroots + database dumps)\u2026\n");
  EXPECT_EQ(r.err, "error: dump postgres database shop: refused\n");
}

TEST_F(ClientCommand, BackupListShowsSizeInMiBAndTheLocalMinute) {
  // Fixes the local zone until the test ends, so the expected times don't depend on the machine.
  LocalZone zone("UTC0");
  // The daemon may send null in place of an empty array, and the command must treat it as no
  // backups.
  daemon_.on("GET", "/api/backups", {200, R"({"backups":null})"});
  EXPECT_EQ(run({"backup", "list"}).out, "(no backups)\n");
  // 1572864 / 1048576 is 1.50 and 123456789 / 1048576 rounds to 117.74. 08:09 at +01:00 is 07:09
  // in UTC, and 23:59:59 shows as 23:59 because seconds are cut, not rounded up.
  daemon_.on(
      "GET", "/api/backups",
      {200,
       R"({"backups":[{"name":"qova-20240305-070911.tar.gz","size":1572864,"modified":"2024-03-05T08:09:11.25+01:00"},)"
       R"({"name":"old.tar.gz","size":123456789,"modified":"2024-03-04T23:59:59Z"}]})"});
  auto r = run({"backup", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "qova-20240305-070911.tar.gz                  1.50 MB  2024-03-05 07:09\n"
            "old.tar.gz                                 117.74 MB  2024-03-04 23:59\n");
}

TEST_F(ClientCommand, BackupScheduleSendsTheArgumentAndKeep) {
  daemon_.on("POST", "/api/backups/schedule", {200, "{\n  \"status\": \"ok\"\n}\n"});
  struct Case {
    std::vector<std::string> args;
    std::string body, out;
  };
  // Without `--keep` the command sends 7. An explicit 0 must reach the daemon as 0 and not fall
  // back to that default.
  const Case cases[] = {
      {{"daily"}, R"({"schedule":"daily","retention":7})", "Backup schedule set to \"daily\" (keep 7).\n"},
      {{"hourly", "--keep", "0"},
       R"({"schedule":"hourly","retention":0})",
       "Backup schedule set to \"hourly\" (keep 0).\n"},
      {{"off", "--keep", "30"}, R"({"schedule":"off","retention":30})", "Backup schedule set to \"off\" (keep 30).\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"backup", "schedule"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The body is compared as text, so the order of its keys matters as well.
    EXPECT_EQ(daemon_.requests().back().body, c.body);
  }
  // The raw string needs its own delimiter because the message contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  daemon_.on("POST", "/api/backups/schedule",
             {400, R"x({"error":"backup.schedule: invalid value \"weekly\" (want off|hourly|daily)"})x"});
  auto weekly = run({"backup", "schedule", "weekly"});
  EXPECT_EQ(weekly.code, 1);
  EXPECT_EQ(weekly.err, "error: backup.schedule: invalid value \"weekly\" (want off|hourly|daily)\n");
  EXPECT_EQ(run({"backup", "schedule"}).err, "error: accepts 1 arg(s), received 0\n");
}

TEST_F(ClientCommand, BackupRestoreNeedsForceAndPrintsTheReport) {
  auto r = run({"backup", "restore", "qova-a.tar.gz"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: restore is destructive; re-run with --force (a safety backup is taken first)\n");
  // The refusal happens in the command itself: without `--force` nothing is sent to the daemon.
  EXPECT_TRUE(daemon_.requests().empty());

  daemon_.on(
      "POST", "/api/restore",
      {200,
       R"({"pre_backup":"qova-20260101-000001.tar.gz","config":true,"sites":["blog","shop"],"databases":["shop"]})"});
  r = run({"backup", "restore", "qova-a.tar.gz", "--force"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Restoring (a pre-restore safety backup is taken first)\u2026\n"
            "Safety backup: qova-20260101-000001.tar.gz\n"
            "Restored: config=true sites=[blog shop] databases=[shop]\n");
  // With no `--no-...` option all three parts are requested.
  EXPECT_EQ(daemon_.requests().back().body,
            R"({"archive":"qova-a.tar.gz","config":true,"sites":true,"db":true,"force":true})");

  // An empty `pre_backup` leaves out the "Safety backup" line, and null lists print as empty
  // brackets.
  daemon_.on("POST", "/api/restore", {200, R"({"pre_backup":"","config":false,"sites":null,"databases":null})"});
  r = run({"backup", "restore", "/srv/a.tar.gz", "--force", "--no-db", "--no-config"});
  EXPECT_EQ(r.out,
            "Restoring (a pre-restore safety backup is taken first)\u2026\n"
            "Restored: config=false sites=[] databases=[]\n");
  // Each option switches off only its own part, so `sites` stays true. The archive's path is
  // passed on exactly as typed.
  EXPECT_EQ(daemon_.requests().back().body,
            R"({"archive":"/srv/a.tar.gz","config":false,"sites":true,"db":false,"force":true})");

  daemon_.on("POST", "/api/restore", {500, R"({"error":"backup not found: /d/backups/nope.tar.gz"})"});
  r = run({"backup", "restore", "nope.tar.gz", "--force"});
  EXPECT_EQ(r.code, 1);
  // The failure arrives after the progress line, and no report follows it.
  EXPECT_EQ(r.out, "Restoring (a pre-restore safety backup is taken first)\u2026\n");
  EXPECT_EQ(r.err, "error: backup not found: /d/backups/nope.tar.gz\n");
}

}  // namespace
}  // namespace qova::cli::testing
