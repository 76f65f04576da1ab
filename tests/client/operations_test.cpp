// Each operation's request (method, path, body) and the reading of its
// reply, against a stand-in daemon.
#include <functional>

#include <gtest/gtest.h>

#include "client/client.h"
#include "fake_daemon.h"

namespace qova::client {
namespace {

using qova::testing::FakeDaemon;

// One row of the route table: the request an operation must produce, the canned answer it gets and
// the call that triggers it. SendsItsRequest runs the same steps on each row, so covering a new
// operation takes a new row and no new test body.
struct OpCase {
  const char* name;
  // Both are matched as sent, escapes included, so a row spells out the encoding. LogSearchAll
  // passes "a b&c=/" and expects q=a+b%26c%3D%2F: a space becomes "+" in a query. LogTimeline
  // passes "a/b?c" and expects a%2Fb%3Fc, because that value is a path segment.
  std::string method, target;
  // Must be the code the operation takes for success, since another 2xx counts as a failure. That
  // is why RemoveSite's row has 204 and AddSite's 201.
  int status;
  // Kept to the least the operation can decode. "{}" leaves the record at its defaults, and null
  // stands for a list that was never set.
  std::string reply;
  std::function<qova::Status(const Client&)> run;
  // Compared as a string, so key order and the choice between "", null and a missing key are all
  // part of the expectation.
  std::string wantBody;  // exact compact JSON sent; empty for none
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
  // failing row would be shown as raw bytes instead of its name.
  friend void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }
};

// Drops the value of a Result and keeps only success or the error, so that operations with
// different result types fit the one function type in OpCase::run. Operations that already return
// a Status are called without it.
template <class T>
qova::Status ok(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The instantiation below registers its tests under "Routes/Operations", so they form a separate
// suite from the plain TEST(Operations, ...) cases further down.
class Operations : public ::testing::TestWithParam<OpCase> {};

// The fake knows only the row's own method and target. A wrong request is therefore answered with
// 404 and already fails at the status check, with the error text shown; the comparisons after it
// cover the exact request and its body.
TEST_P(Operations, SendsItsRequest) {
  const auto& tc = GetParam();
  FakeDaemon d;
  d.on(tc.method, tc.target, {tc.status, tc.reply});
  // The temporary Client lives until the end of this statement, which is long enough because run
  // returns its status by value.
  auto st = tc.run(Client(d.base(), "tok"));
  ASSERT_TRUE(st) << st.error().message();
  // Fails unless exactly one request arrived, so an operation that retries or makes an extra call
  // is caught here too.
  auto r = d.only();
  EXPECT_EQ(r.method, tc.method);
  EXPECT_EQ(r.target, tc.target);
  EXPECT_EQ(r.body, tc.wantBody);
}

// The query rows also pin how unset filters are treated. LogSearch with no filters still sends the
// bare "?", and a limit of 0 or -4 is left out, while AuditLog(0) drops the "?" along with the
// limit. In LogSearchAll the keys come out in alphabetical order (component, level, limit, q,
// request_id), not in argument order.
const OpCase kOps[] = {
    OpCase{"Status", "GET", "/api/status", 200, "{}", [](const Client& c) { return ok(c.Status()); }, ""},
    OpCase{"AuthStatus", "GET", "/api/auth/status", 200, "{}", [](const Client& c) { return ok(c.AuthStatus()); }, ""},
    OpCase{"AuthSetup", "POST", "/api/auth/setup", 201, R"({"status":"ok"})",
           [](const Client& c) { return c.AuthSetup("admin", "pw"); }, R"({"username":"admin","password":"pw"})"},
    OpCase{"AuthReset", "POST", "/api/auth/reset", 200, R"({"status":"ok"})",
           [](const Client& c) { return c.AuthReset("admin", "pw"); }, R"({"username":"admin","password":"pw"})"},
    OpCase{"Up", "POST", "/api/dezuv/up", 200, R"({"status":"ok"})", [](const Client& c) { return c.Up(); }, ""},
    OpCase{"Down", "POST", "/api/dezuv/down", 200, "{}", [](const Client& c) { return c.Down(); }, ""},
    OpCase{"Reload", "POST", "/api/dezuv/reload", 200, "{}", [](const Client& c) { return c.Reload(); }, ""},
    OpCase{"InstallComponents", "POST", "/api/components/install", 200, R"({"status":"ok"})",
           [](const Client& c) { return ok(c.InstallComponents()); }, ""},
    OpCase{"Catalog", "GET", "/api/components", 200, R"({"components":null})",
           [](const Client& c) { return ok(c.Catalog()); }, ""},
    OpCase{"UseVersion", "POST", "/api/components/use", 200, "{}",
           [](const Client& c) { return c.UseVersion("php", "lts"); }, R"({"component":"php","version":"lts"})"},
    OpCase{"CheckUpdates", "GET", "/api/components/updates", 200, R"({"updates":[]})",
           [](const Client& c) { return ok(c.CheckUpdates()); }, ""},
    OpCase{"UpdateComponent", "POST", "/api/components/update", 200, R"({"message":"m"})",
           [](const Client& c) { return ok(c.UpdateComponent("nginx", "latest")); },
           R"({"component":"nginx","channel":"latest"})"},
    OpCase{"RollbackComponent", "POST", "/api/components/rollback", 200, R"({"message":"m"})",
           [](const Client& c) { return ok(c.RollbackComponent("nginx")); }, R"({"component":"nginx"})"},
    OpCase{"ListJobs", "GET", "/api/workers", 200, R"({"cron":null,"workers":null})",
           [](const Client& c) { return ok(c.ListJobs()); }, ""},
    OpCase{"AddWorkerNoEnv", "POST", "/api/workers", 200, R"({"ok":true})",
           [](const Client& c) {
             // The empty environment is sent as null and the empty directory as "", with both keys
             // present. AddCron below passes {"A=1"} and gets a list. Worker and cron requests
             // keep their empty keys, unlike the request that adds a site.
             return c.AddWorker("q", {"php", "artisan"}, "", {}, "php", "blog");
           },
           R"({"name":"q","command":["php","artisan"],"dir":"","env":null,"runtime":"php","site":"blog"})"},
    OpCase{"RemoveWorker", "DELETE", "/api/workers/q", 200, R"({"ok":true})",
           [](const Client& c) { return c.RemoveWorker("q"); }, ""},
    OpCase{"AddCron", "POST", "/api/cron", 200, R"({"ok":true})",
           [](const Client& c) { return c.AddCron("n", {"true"}, "@every 1m", "/d", {"A=1"}, "", ""); },
           R"({"name":"n","command":["true"],"schedule":"@every 1m","dir":"/d","env":["A=1"],"runtime":"","site":""})"},
    OpCase{"RemoveCron", "DELETE", "/api/cron/n", 200, R"({"ok":true})",
           [](const Client& c) { return c.RemoveCron("n"); }, ""},
    OpCase{"SetProfile", "POST", "/api/profile", 200, "{}", [](const Client& c) { return c.SetProfile("dev"); },
           R"({"profile":"dev"})"},
    OpCase{"EnableTool", "POST", "/api/tools/adminer/enable", 200, "{}",
           [](const Client& c) { return c.EnableTool("adminer"); }, ""},
    OpCase{"DisableTool", "POST", "/api/tools/adminer/disable", 200, "{}",
           [](const Client& c) { return c.DisableTool("adminer"); }, ""},
    OpCase{"ListSites", "GET", "/api/sites", 200, R"({"sites":[]})", [](const Client& c) { return ok(c.ListSites()); },
           ""},
    OpCase{"AddSiteMinimal", "POST", "/api/sites", 201, R"({"name":"blog"})",
           [](const Client& c) {
             // Only the name is set. The other options stay empty and must not appear in the body,
             // which leaves {"name":"blog"}.
             AddOptions req;
             req.Name = "blog";
             return ok(c.AddSite(req));
           },
           R"({"name":"blog"})"},
    OpCase{"ProvisionApp", "POST", "/api/apps/provision", 201, R"({"name":"wp"})",
           [](const Client& c) {
             ProvisionRequest req;
             req.name = "wp";
             // The member is called templateName, but its key on the wire is "template". The
             // fields not set here are left out of the body.
             req.templateName = "wordpress";
             return ok(c.ProvisionApp(req));
           },
           R"({"name":"wp","template":"wordpress"})"},
    OpCase{"RemoveSite", "DELETE", "/api/sites/blog", 204, "", [](const Client& c) { return c.RemoveSite("blog"); },
           ""},
    OpCase{"SecurityAudit", "GET", "/api/security/audit", 200, R"({"findings":[]})",
           [](const Client& c) { return ok(c.SecurityAudit()); }, ""},
    OpCase{"SecurityHarden", "POST", "/api/security/harden", 200, R"({"dry_run":true,"applied":null})",
           [](const Client& c) { return ok(c.SecurityHarden(true)); }, R"({"dry_run":true})"},
    OpCase{"Telemetry", "GET", "/api/telemetry", 200, R"({"enabled":false,"report":{"a":1}})",
           [](const Client& c) { return ok(c.Telemetry()); }, ""},
    OpCase{"SetTelemetry", "POST", "/api/telemetry", 200, R"({"enabled":true})",
           [](const Client& c) { return c.SetTelemetry(true); }, R"({"enabled":true})"},
    OpCase{"ResetTelemetryID", "POST", "/api/telemetry/reset-id", 200, R"({"instance_id":"x"})",
           [](const Client& c) { return ok(c.ResetTelemetryID()); }, ""},
    OpCase{"SetWAF", "POST", "/api/security/waf", 200, "{}", [](const Client& c) { return c.SetWAF("block"); },
           R"({"waf":"block"})"},
    OpCase{"Tune", "GET", "/api/tune", 200, "{}", [](const Client& c) { return ok(c.Tune()); }, ""},
    OpCase{"RenewTLS", "POST", "/api/tls/renew", 200, R"({"issued":2})",
           [](const Client& c) { return ok(c.RenewTLS()); }, ""},
    OpCase{"BackupList", "GET", "/api/backups", 200, R"({"backups":null})",
           [](const Client& c) { return ok(c.BackupList()); }, ""},
    OpCase{"BackupNow", "POST", "/api/backups", 200, R"({"path":"/b/qova-x.tar.gz"})",
           [](const Client& c) { return ok(c.BackupNow()); }, ""},
    OpCase{"Restore", "POST", "/api/restore", 200, R"({"pre_backup":"","config":true,"sites":null,"databases":null})",
           [](const Client& c) { return ok(c.Restore("qova-x.tar.gz", true, true, false, true)); },
           R"({"archive":"qova-x.tar.gz","config":true,"sites":true,"db":false,"force":true})"},
    OpCase{"BackupSchedule", "POST", "/api/backups/schedule", 200, "{\n  \"status\": \"ok\"\n}\n",
           [](const Client& c) { return c.BackupSchedule("daily", 7); }, R"({"schedule":"daily","retention":7})"},
    OpCase{"LogSearchAll", "GET",
           "/api/logs/search?component=nginx&level=error&limit=50&q=a+b%26c%3D%2F&request_id=r%231", 200,
           R"({"entries":null})",
           [](const Client& c) { return ok(c.LogSearch("a b&c=/", "nginx", "error", "r#1", 50)); }, ""},
    OpCase{"LogSearchNothing", "GET", "/api/logs/search?", 200, R"({"entries":[]})",
           [](const Client& c) { return ok(c.LogSearch("", "", "", "", 0)); }, ""},
    OpCase{"LogSearchNegativeLimit", "GET", "/api/logs/search?q=x", 200, R"({"entries":null})",
           [](const Client& c) { return ok(c.LogSearch("x", "", "", "", -4)); }, ""},
    OpCase{"LogTimeline", "GET", "/api/logs/request/a%2Fb%3Fc", 200, R"({"entries":null})",
           [](const Client& c) { return ok(c.LogTimeline("a/b?c")); }, ""},
    OpCase{"AuditLog", "GET", "/api/audit?limit=5", 200, R"({"entries":null})",
           [](const Client& c) { return ok(c.AuditLog(5)); }, ""},
    OpCase{"AuditLogDefault", "GET", "/api/audit", 200, R"({"entries":null})",
           [](const Client& c) { return ok(c.AuditLog(0)); }, ""},
};

// The generator names each test after its row instead of its index. Row names must therefore be
// unique and made of letters and digits, or GoogleTest refuses them.
INSTANTIATE_TEST_SUITE_P(Routes, Operations, ::testing::ValuesIn(kOps),
                         [](const auto& info) { return std::string(info.param.name); });

// Complements the AddSiteMinimal row: here lists, a text and a number are set, and each must
// appear under its own key, while the untouched options stay out.
TEST(Operations, AddSiteSendsOnlyNonEmptyKeys) {
  FakeDaemon d;
  // The reply carries "tls" and "enabled", which the request does not send, so a record filled
  // from the request instead of the reply would show.
  d.on("POST", "/api/sites",
       {201, R"({"name":"blog","domains":["a.test","b.test"],"engine":"proxy","tls":"off","enabled":true})"});
  AddOptions req;
  req.Name = "blog";
  req.Domains = {"a.test", "b.test"};
  req.Engine = "proxy";
  req.AppCommand = {"uvicorn", "app:app"};
  req.AppPort = 9001;
  auto site = Client(d.base(), "t").AddSite(req);
  ASSERT_TRUE(site) << site.error().message();
  // The text fixes the key order as well: name, domains, engine, app_command, app_port.
  EXPECT_EQ(
      d.only().body,
      R"({"name":"blog","domains":["a.test","b.test"],"engine":"proxy","app_command":["uvicorn","app:app"],"app_port":9001})");
  EXPECT_EQ(site->name, "blog");
  EXPECT_EQ(site->domains, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(site->engine, "proxy");
  // This value can only have come from the reply, since the request set no such option.
  EXPECT_TRUE(site->enabled);
}

// Uses one client for several operations and checks the decoded values, which the route table
// ignores.
TEST(Operations, RepliesAreRead) {
  FakeDaemon d;
  d.on(
      "GET", "/api/components",
      {200,
       R"({"components":[{"component":"php","versions":[{"version":"8.2","channels":["latest"],"installed":true}]},{"component":"x","versions":null}]})"});
  d.on("POST", "/api/tls/renew", {200, R"({"issued":3})"});
  d.on("POST", "/api/telemetry/reset-id", {200, R"({"instance_id":"abc"})"});
  // The upper-case key must still fill the field, and the key the record does not know must be
  // ignored, not refused.
  d.on("GET", "/api/auth/status", {200, R"({"AUTHENTICATED":true,"user":"local","extra":1})"});
  Client c(d.base(), "t");
  auto cat = c.Catalog();
  // Two separate questions: whether the call succeeded, and whether the reply held a list at all.
  // Both must hold before the double dereference below, where the first star opens the result and
  // the second the optional list.
  ASSERT_TRUE(cat && cat->has_value());
  ASSERT_EQ((*cat)->size(), 2u);
  EXPECT_EQ((**cat)[0].versions.at(0).channels, std::vector<std::string>{"latest"});
  // Inside a component, a null version list reads as a plain empty one. The outer list differs: it
  // keeps null apart from empty.
  EXPECT_TRUE((**cat)[1].versions.empty());
  // value() throws when the call failed, so an error here ends the test instead of comparing a
  // default.
  EXPECT_EQ(c.RenewTLS().value(), 3);
  EXPECT_EQ(c.ResetTelemetryID().value(), "abc");
  auto auth = c.AuthStatus();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->authenticated);  // keys match without regard to case
  EXPECT_EQ(auth->user, "local");

  // Routes can be added after earlier requests were served, and the same client gets the new
  // replies.
  d.on(
      "GET", "/api/backups",
      {200,
       R"({"backups":[{"name":"qova-20260101-000000.tar.gz","size":1572864,"modified":"2026-01-01T01:00:00.5+01:00"}]})"});
  auto rows = c.BackupList();
  ASSERT_TRUE(rows && rows->has_value());
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_EQ((**rows)[0].name, "qova-20260101-000000.tar.gz");
  EXPECT_EQ((**rows)[0].size, 1572864);
  // The time is kept as the text that was sent, with its fraction and its +01:00 offset, and is
  // not converted to UTC.
  EXPECT_EQ((**rows)[0].modified, "2026-01-01T01:00:00.5+01:00");
  d.on("POST", "/api/restore",
       {200, R"({"pre_backup":"qova-b.tar.gz","config":true,"sites":["blog"],"databases":null})"});
  auto report = c.Restore("a", true, true, true, true);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->preBackup, "qova-b.tar.gz");
  // The reply gives a list for sites and null for databases, so the two checks show that a null
  // list stays unset and does not turn into an empty one.
  EXPECT_EQ(report->sites, (List<std::string>{{"blog"}}));
  EXPECT_FALSE(report->databases.has_value());
}

// Covers the log and audit readers, including a null list and a failure, with most keys of each
// entry missing from the replies.
TEST(Operations, LogRepliesAreRead) {
  FakeDaemon d;
  d.on("GET", "/api/logs/request/r1",
       {200, R"({"entries":[{"id":3,"ts":"t","component":"nginx","stream":"access","status":200,"uri":"/x"}]})"});
  // The "?" belongs to the key: a search without filters still sends it, and a route registered
  // without it would not match.
  d.on("GET", "/api/logs/search?", {200, R"({"entries":null})"});
  d.on("GET", "/api/audit", {200, R"({"entries":[{"id":1,"ts":"t","actor":"api","action":"site.add"}]})"});
  // The query is part of a route's key, so AuditLog(0) and AuditLog(1) reach different replies and
  // one client can see both a success and a failure.
  d.on("GET", "/api/audit?limit=1", {500, R"({"error":"database is locked"})"});
  Client c(d.base(), "t");
  auto trace = c.LogTimeline("r1");
  ASSERT_TRUE(trace && trace->has_value());
  EXPECT_EQ((**trace)[0].ID, 3);
  EXPECT_EQ((**trace)[0].Status, 200);
  EXPECT_EQ((**trace)[0].URI, "/x");
  auto none = c.LogSearch("", "", "", "", 0);
  ASSERT_TRUE(none);
  // A null list is a successful call without a value, not an error.
  EXPECT_FALSE(none->has_value());
  auto audit = c.AuditLog(0);
  ASSERT_TRUE(audit && audit->has_value());
  EXPECT_EQ((**audit)[0].Action, "site.add");
  auto failed = c.AuditLog(1);
  ASSERT_FALSE(failed);
  // The daemon's own error text is used alone, with no status code in front.
  EXPECT_EQ(failed.error().message(), "database is locked");
}

}  // namespace
}  // namespace qova::client
