// The stack, site, component, job and settings routes over a real server
// with fake operations: each route's status, exact body and the arguments
// its operation received.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "fixture.h"
#include "platform/hostname.h"

namespace qova::api::testing {
namespace {

// Canned operations that record their calls and fail on request.
struct Fake {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string failure;                       // when set, every operation that can fail fails with it
  std::vector<std::string> installWarnings;  // what an install of components warns of

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  qova::Status outcome() {
    std::lock_guard lock(mu);
    if (failure.empty()) return {};
    return fail("{}", failure);
  }

  void install(Deps& d) {
    d.Status = [this] {
      record("Status");
      wire::Report r;
      r.Running = true;
      r.Profile = "dev";
      r.Components = {{"nginx", true, "1.22.1", "running", 42, "", ""}};
      return r;
    };
    d.Up = [this](Context ctx) {
      record(ctx.deadline() ? "Up(deadline)" : "Up");
      return outcome();
    };
    d.Down = [this] { return record("Down"), outcome(); };
    d.Reload = [this] { return record("Reload"), outcome(); };
    d.InstallComponents = [this](Context) -> Result<InstallReport> {
      record("InstallComponents");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return InstallReport{.warnings = installWarnings};
    };
    d.AddSite = [this](AddOptions o) -> Result<config::Site> {
      record(fmt::format("AddSite({} {} {} port={} scaffold={})", o.Name, listText(o.Domains), o.Engine, o.AppPort,
                         o.Scaffold));
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      auto site = makeSite(o.Name, o.Name + ".local");
      return site;
    };
    d.RemoveSite = [this](std::string n) { return record("RemoveSite(" + n + ")"), outcome(); };
    d.SetProfile = [this](std::string p) { return record("SetProfile(" + p + ")"), outcome(); };
    d.SetWAF = [this](std::string m) { return record("SetWAF(" + m + ")"), outcome(); };
    d.UseVersion = [this](std::string c, std::string v) {
      return record("UseVersion(" + c + "," + v + ")"), outcome();
    };
    d.CheckUpdates = [this] {
      record("CheckUpdates");
      return List<wire::ComponentUpdate>{};  // no list at all: written as null
    };
    d.UpdateComponent = [this](std::string c, std::string ch) -> Result<UpdateReport> {
      record("UpdateComponent(" + c + "," + ch + ")");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return UpdateReport{c, "", "8.2.7", false, "already up to date (8.2.7)", {}};
    };
    d.RollbackComponent = [this](std::string c) -> Result<UpdateReport> {
      record("RollbackComponent(" + c + ")");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return UpdateReport{c, "8.3", "8.2.7", false, "rolled back php to 8.2", {}};
    };
    d.ListJobs = [this] {
      record("ListJobs");
      Jobs j;
      j.workers = std::vector<WorkerInfo>{{"queue", {"php", "artisan"}, "", "php", "", true, "running", 7, "1m0s"}};
      j.cron = std::vector<CronInfo>{};
      return j;
    };
    d.AddWorker = [this](std::string n, std::vector<std::string> c, std::string dir, std::vector<std::string> env,
                         std::string rt, std::string site) {
      record(fmt::format("AddWorker({} {} {} {} {} {})", n, listText(c), dir, listText(env), rt, site));
      return outcome();
    };
    d.RemoveWorker = [this](std::string n) { return record("RemoveWorker(" + n + ")"), outcome(); };
    d.AddCron = [this](std::string n, std::vector<std::string> c, std::string s, std::string dir,
                       std::vector<std::string> env, std::string rt, std::string site) {
      record(fmt::format("AddCron({} {} {} {} {} {} {})", n, listText(c), s, dir, listText(env), rt, site));
      return outcome();
    };
    d.RemoveCron = [this](std::string n) { return record("RemoveCron(" + n + ")"), outcome(); };
    d.EnableTool = [this](std::string n) { return record("EnableTool(" + n + ")"), outcome(); };
    d.DisableTool = [this](std::string n) { return record("DisableTool(" + n + ")"), outcome(); };
    d.Catalog = [this] {
      record("Catalog");
      return List<ComponentCatalog>{{{"php", {{"8.2.7", {"latest"}, true}, {"8.1.2", {}, false}}}}};
    };
    d.RenewTLS = [this]() -> Result<int64_t> {
      record("RenewTLS");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return 2;
    };
    d.ProvisionApp = [this](ProvisionRequest p) -> Result<ProvisionResult> {
      record(fmt::format("ProvisionApp({} {} {} local={})", p.name, p.templateName, listText(p.domains), p.local));
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      ProvisionResult r;
      r.name = p.name;
      r.templateName = "wordpress";
      r.domains = {"wp.local"};
      r.root = "/srv/www/wp";
      r.url = "https://wp.local";
      r.adminUser = "admin";
      return r;
    };
    d.SecurityAudit = [this] {
      record("SecurityAudit");
      return List<SecurityFinding>{{{"high", "waf-off", "WAF is off", "requests are not filtered", ""}}};
    };
    d.SecurityHarden = [this](bool dry) -> Result<HardenResult> {
      record(fmt::format("SecurityHarden({})", dry));
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      HardenResult r;
      r.dryRun = dry;
      r.applied = std::vector<std::string>{"WAF \"off\" \u2192 block"};
      r.skipped = {"profile already prod"};
      return r;
    };
    d.TelemetryInfo = [this]() -> Result<Json> {
      record("TelemetryInfo");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      Json j = Json::object();
      j["report"] = Json::object({{"schema", "qova.telemetry.v1"}});
      j["enabled"] = false;
      j["interval"] = "24h";
      return j;
    };
    d.SetTelemetry = [this](bool on) { return record(fmt::format("SetTelemetry({})", on)), outcome(); };
    d.ResetTelemetryID = [this]() -> Result<std::string> {
      record("ResetTelemetryID");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return std::string("0123456789abcdef0123456789abcdef");
    };
    // The fleet's addresses, which sites may not take (not recorded).
    d.ExportNodes = []() -> Result<List<NodeRef>> {
      return List<NodeRef>(std::vector<NodeRef>{{"web1", "http://Node1.Example:9444", "t1", ""}});
    };
    d.ListPeers = [] { return List<PeerInfo>(std::vector<PeerInfo>{{"c2", "https://c2.example/"}}); };
    d.Tune = [this] {
      record("Tune");
      return std::pair<wire::Resources, wire::Recommendation>{{4, 8192},
                                                              {"dev", 4, 1024, 20, 4, 2, 6, 2048, 6144, 16, 100}};
    };
  }
};

constexpr const char* kStatusBody = R"({
  "running": true,
  "profile": "dev",
  "waf": "off",
  "components": [
    {
      "name": "nginx",
      "installed": true,
      "version": "1.22.1",
      "state": "running",
      "pid": 42
    }
  ],
  "php_versions": [],
  "tools": [],
  "sites": [],
  "panel": {
    "listen": "127.0.0.1:9444",
    "tls": false
  }
}
)";
constexpr const char* kOK = "{\n  \"ok\": true\n}\n";
constexpr const char* kDetached = R"({"status":"ok"})";

struct RouteCase {
  const char* method;
  const char* target;
  std::string body;
  int status;
  std::string reply;
  std::vector<std::string> calls;
};

class ApiStackRoutes : public ::testing::Test {
 protected:
  ApiStackRoutes() : srv_([this](Deps& d) { fake_.install(d); }) {}
  void run(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
      fake_.take();
      auto r = srv_.callToken(c.method, c.target, c.body);
      std::string what = std::string(c.method) + " " + c.target + " " + c.body;
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.body, c.reply) << what;
      EXPECT_EQ(fake_.take(), c.calls) << what;
      if (c.status == 204) {
        EXPECT_FALSE(r.has("content-type")) << what;
      } else if (c.reply != kDetached) {
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << what;
      }
    }
  }
  Fake fake_;
  TestServer srv_;
};

TEST_F(ApiStackRoutes, Success) {
  run({
      {"GET", "/api/status", "", 200, kStatusBody, {"Status"}},
      {"HEAD", "/api/status", "", 200, "", {"Status"}},
      {"POST", "/api/dezuv/up", "", 200, kDetached, {"Up(deadline)"}},
      {"POST", "/api/dezuv/down", "", 200, kStatusBody, {"Down", "Status"}},
      {"POST", "/api/dezuv/reload", "", 200, kStatusBody, {"Reload", "Status"}},
      {"POST", "/api/components/install", "", 200, kDetached, {"InstallComponents"}},
      {"GET",
       "/api/components",
       "",
       200,
       R"({
  "components": [
    {
      "component": "php",
      "versions": [
        {
          "version": "8.2.7",
          "channels": [
            "latest"
          ],
          "installed": true
        },
        {
          "version": "8.1.2",
          "installed": false
        }
      ]
    }
  ]
}
)",
       {"Catalog"}},
      {"POST",
       "/api/components/use",
       R"({"component":"php","version":"8.2"})",
       200,
       kStatusBody,
       {"UseVersion(php,8.2)", "Status"}},
      {"GET", "/api/components/updates", "", 200, "{\n  \"updates\": null\n}\n", {"CheckUpdates"}},
      {"POST",
       "/api/components/update",
       R"({"component":"php"})",
       200,
       "{\n  \"component\": \"php\",\n  \"active\": \"8.2.7\",\n  \"message\": \"already up to date (8.2.7)\"\n}\n",
       {"UpdateComponent(php,)"}},
      {"POST",
       "/api/components/rollback",
       R"({"component":"php"})",
       200,
       "{\n  \"component\": \"php\",\n  \"previous\": \"8.3\",\n  \"active\": \"8.2.7\",\n  \"message\": \"rolled back "
       "php to 8.2\"\n}\n",
       {"RollbackComponent(php)"}},
      {"GET",
       "/api/workers",
       "",
       200,
       R"({
  "cron": [],
  "workers": [
    {
      "name": "queue",
      "command": [
        "php",
        "artisan"
      ],
      "runtime": "php",
      "enabled": true,
      "state": "running",
      "pid": 7,
      "uptime": "1m0s"
    }
  ]
}
)",
       {"ListJobs"}},
      {"POST",
       "/api/workers",
       R"({"name":"queue","command":["php","artisan","queue:work"],"dir":"/srv","env":["A=1"],"runtime":"php","site":"blog"})",
       200,
       kOK,
       {"AddWorker(queue [php artisan queue:work] /srv [A=1] php blog)"}},
      {"DELETE", "/api/workers/queue%2Fx", "", 200, kOK, {"RemoveWorker(queue/x)"}},
      {"POST",
       "/api/cron",
       R"({"name":"nightly","command":["backup"],"schedule":"@daily"})",
       200,
       kOK,
       {"AddCron(nightly [backup] @daily  []  )"}},
      {"DELETE", "/api/cron/nightly", "", 200, kOK, {"RemoveCron(nightly)"}},
      {"POST", "/api/profile", R"({"PROFILE":"prod","extra":1})", 200, kStatusBody, {"SetProfile(prod)", "Status"}},
      {"POST", "/api/tools/adminer/enable", "", 200, kStatusBody, {"EnableTool(adminer)", "Status"}},
      {"POST", "/api/tools/adminer/disable", "", 200, kStatusBody, {"DisableTool(adminer)", "Status"}},
      {"GET", "/api/sites", "", 200, "{\n  \"sites\": []\n}\n", {}},
      {"POST",
       "/api/sites",
       R"({"name":"blog","app_port":8000})",
       201,
       R"({
  "name": "blog",
  "domains": [
    "blog.local"
  ],
  "engine": "hybrid",
  "tls": "off",
  "enabled": true
}
)",
       {"AddSite(blog []  port=8000 scaffold=false)"}},
      {"POST",
       "/api/apps/provision",
       R"({"name":"wp","template":" WordPress ","local":true})",
       201,
       R"({
  "name": "wp",
  "template": "wordpress",
  "domains": [
    "wp.local"
  ],
  "root": "/srv/www/wp",
  "url": "https://wp.local",
  "admin_user": "admin"
}
)",
       {"ProvisionApp(wp  WordPress  [] local=true)"}},
      {"DELETE", "/api/sites/blog", "", 204, "", {"RemoveSite(blog)"}},
      {"GET",
       "/api/security/audit",
       "",
       200,
       R"({
  "findings": [
    {
      "severity": "high",
      "id": "waf-off",
      "title": "WAF is off",
      "detail": "requests are not filtered"
    }
  ]
}
)",
       {"SecurityAudit"}},
      {"POST",
       "/api/security/harden",
       R"({"dry_run":true})",
       200,
       "{\n  \"dry_run\": true,\n  \"applied\": [\n    \"WAF \\\"off\\\" \u2192 block\"\n  ],\n  \"skipped\": [\n    "
       "\"profile already prod\"\n  ]\n}\n",
       {"SecurityHarden(true)"}},
      {"GET",
       "/api/telemetry",
       "",
       200,
       "{\n  \"enabled\": false,\n  \"interval\": \"24h\",\n  \"report\": {\n    \"schema\": \"qova.telemetry.v1\"\n  "
       "}\n}\n",
       {"TelemetryInfo"}},
      {"POST", "/api/telemetry", R"({"enabled":true})", 200, "{\n  \"enabled\": true\n}\n", {"SetTelemetry(true)"}},
      {"POST",
       "/api/telemetry/reset-id",
       "",
       200,
       "{\n  \"instance_id\": \"0123456789abcdef0123456789abcdef\"\n}\n",
       {"ResetTelemetryID"}},
      {"POST", "/api/security/waf", R"({"waf":"block"})", 200, kStatusBody, {"SetWAF(block)", "Status"}},
      {"GET",
       "/api/tune",
       "",
       200,
       R"({
  "recommendation": {
    "profile": "dev",
    "nginx_worker_processes": 4,
    "nginx_worker_connections": 1024,
    "php_pm_max_children": 20,
    "php_pm_start_servers": 4,
    "php_pm_min_spare_servers": 2,
    "php_pm_max_spare_servers": 6,
    "pg_shared_buffers_mb": 2048,
    "pg_effective_cache_size_mb": 6144,
    "pg_work_mem_mb": 16,
    "pg_max_connections": 100
  },
  "resources": {
    "cpus": 4,
    "total_ram_mb": 8192
  }
}
)",
       {"Tune"}},
      {"POST", "/api/tls/renew", "", 200, "{\n  \"issued\": 2\n}\n", {"RenewTLS"}},
  });
}

// With a stamp the reply is built once per stamp: the same stamp answers the
// same bytes without asking for the report again; a new stamp builds anew;
// an empty stamp builds every time.
TEST(ApiStatusReply, BuiltOncePerStamp) {
  Fake fake;
  std::mutex mu;
  std::string stamp = "a";
  TestServer srv([&](Deps& d) {
    fake.install(d);
    d.statusStamp = [&] {
      std::lock_guard lock(mu);
      return stamp;
    };
  });
  auto setStamp = [&](std::string s) {
    std::lock_guard lock(mu);
    stamp = std::move(s);
  };
  struct Step {
    std::string stamp;
    std::vector<std::string> calls;
  };
  const Step steps[] = {
      {"a", {"Status"}}, {"a", {}}, {"a", {}}, {"b", {"Status"}}, {"b", {}}, {"", {"Status"}}, {"", {"Status"}},
  };
  for (const Step& step : steps) {
    setStamp(step.stamp);
    fake.take();
    auto r = srv.callToken("GET", "/api/status");
    EXPECT_EQ(r.status, 200) << step.stamp;
    EXPECT_EQ(r.body, kStatusBody) << step.stamp;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << step.stamp;
    EXPECT_EQ(fake.take(), step.calls) << step.stamp;
  }
}

// An install that took an archive without a digest to check says so in its
// reply, beside the status a plain install answers with.
TEST_F(ApiStackRoutes, AnInstallPassesOnItsWarnings) {
  fake_.installWarnings = {"installing UNVERIFIED component (no checksum in manifest): redis 7.2.4 (sha256 ab)"};
  run({{"POST",
        "/api/components/install",
        "",
        200,
        R"j({
  "status": "ok",
  "warnings": [
    "installing UNVERIFIED component (no checksum in manifest): redis 7.2.4 (sha256 ab)"
  ]
}
)j",
        {"InstallComponents"}}});
}

TEST_F(ApiStackRoutes, Failures) {
  fake_.failure = "restart -> failed";
  const std::string err = "{\n  \"error\": \"restart -\\u003e failed\"\n}\n";
  run({
      {"POST", "/api/dezuv/up", "", 500, err, {"Up(deadline)"}},
      {"POST", "/api/dezuv/down", "", 500, err, {"Down"}},
      {"POST", "/api/dezuv/reload", "", 500, err, {"Reload"}},
      {"POST", "/api/components/install", "", 500, err, {"InstallComponents"}},
      {"POST", "/api/components/use", R"({"component":"x"})", 400, err, {"UseVersion(x,)"}},
      {"POST", "/api/components/update", R"({"component":"x"})", 400, err, {"UpdateComponent(x,)"}},
      {"POST", "/api/components/rollback", R"({"component":"x"})", 400, err, {"RollbackComponent(x)"}},
      {"POST", "/api/workers", R"({"name":"w"})", 400, err, {"AddWorker(w []  []  )"}},
      {"DELETE", "/api/workers/w", "", 400, err, {"RemoveWorker(w)"}},
      {"POST", "/api/cron", R"({"name":"c"})", 400, err, {"AddCron(c []   []  )"}},
      {"DELETE", "/api/cron/c", "", 400, err, {"RemoveCron(c)"}},
      {"POST", "/api/profile", R"({"profile":"staging"})", 400, err, {"SetProfile(staging)"}},
      {"POST", "/api/tools/x/enable", "", 400, err, {"EnableTool(x)"}},
      {"POST", "/api/tools/x/disable", "", 400, err, {"DisableTool(x)"}},
      {"POST", "/api/sites", R"({"name":"blog"})", 400, err, {"AddSite(blog []  port=0 scaffold=false)"}},
      {"POST", "/api/apps/provision", R"({"name":"x"})", 400, err, {"ProvisionApp(x  [] local=false)"}},
      {"DELETE", "/api/sites/nope", "", 400, err, {"RemoveSite(nope)"}},
      {"POST", "/api/security/harden", R"({"dry_run":false})", 400, err, {"SecurityHarden(false)"}},
      {"GET", "/api/telemetry", "", 400, err, {"TelemetryInfo"}},
      {"POST", "/api/telemetry", R"({"enabled":false})", 400, err, {"SetTelemetry(false)"}},
      {"POST", "/api/telemetry/reset-id", "", 400, err, {"ResetTelemetryID"}},
      {"POST", "/api/security/waf", R"({"waf":"x"})", 400, err, {"SetWAF(x)"}},
      {"POST", "/api/tls/renew", "", 400, err, {"RenewTLS"}},
  });
}

// The hosts file the checks read, for as long as it lives.
class HostsFileOverride {
 public:
  explicit HostsFileOverride(const std::string& text) {
    qova::testing::writeText(dir_ / "hosts", text);
    if (const char* was = std::getenv("QOVA_HOSTS_FILE")) saved_ = was;
    ::setenv("QOVA_HOSTS_FILE", (dir_ / "hosts").c_str(), 1);
  }
  ~HostsFileOverride() {
    if (saved_) {
      ::setenv("QOVA_HOSTS_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("QOVA_HOSTS_FILE");
    }
  }

 private:
  qova::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

// Browsers send a host's cookies to all of its ports: a site on this
// machine's names, an IP address or the panel's host would receive the
// panel's session cookie, so such a site is refused before anything runs.
// The cookie is host-only, so names under "localhost" pass. The host of a
// node's or peer's address is refused too: a local site maps its names to
// this machine.
TEST_F(ApiStackRoutes, SitesThatWouldShareThePanelsCookieAreRefused) {
  EXPECT_EQ(std::string(kSessionCookie), "qova_session");
  HostsFileOverride hosts(
      "127.0.0.1 localhost\n127.0.1.1 dev.box dev # this machine\n::1 ip6-localhost ip6-loopback\n"
      "ff02::1 ip6-allnodes\n10.0.0.5 intranet.test\n# 127.0.0.1 commented.test\n"
      "# >>> QOVA Dezuv (managed) >>>\n127.0.0.1 shop.test\n# <<< QOVA Dezuv (managed) <<<\n");
  {
    std::lock_guard lock(srv_.mu);
    srv_.config.Panel.Listen = "Panel.Example.com:9444";
  }
  const auto machine = platform::machineNames();
  ASSERT_FALSE(machine.empty());
  const std::string hostName = toLower(machine.front());
  struct Case {
    std::string domain;
    std::string why;  // empty: accepted
  } cases[] = {
      {"localhost", "it names this machine"},
      {"LOCALHOST.", "it names this machine"},
      {"app.localhost", ""},
      {"demo.localhost", ""},
      {"*.localhost", ""},
      {hostName, "it names this machine"},
      {toUpper(hostName) + ".", "it names this machine"},
      {machine.back(), "it names this machine"},
      {"127.0.0.1", "it is an IP address"},
      {"127.0.0.1.", "it is an IP address"},
      {"::1", "it is an IP address"},
      {"[::1]", "it is an IP address"},
      {"::ffff:127.0.0.1", "it is an IP address"},
      {"[::ffff:7f00:1]", "it is an IP address"},
      {"10.1.2.3", "it is an IP address"},
      {"127.1", "it is an IP address"},
      {"0x7f.1", "it is an IP address"},
      {"0177.0.0.1", "it is an IP address"},
      {"0x7F000001", "it is an IP address"},
      {"2130706433", "it is an IP address"},
      {"*.0.0.1", "it is an IP address"},
      {"ip6-localhost", "the hosts file maps it to a loopback address"},
      {"IP6-Loopback", "the hosts file maps it to a loopback address"},
      {"dev.box", "the hosts file maps it to a loopback address"},
      {"dev", "the hosts file maps it to a loopback address"},
      {"*.box", "it covers \\\"dev.box\\\": the hosts file maps it to a loopback address"},
      {"panel.example.com", "it is the panel's own host"},
      {"*.example.com", "it covers \\\"panel.example.com\\\": it is the panel's own host"},
      {"node1.example", "it is the host of node \\\"web1\\\"'s address"},
      {"c2.example", "it is the host of peer \\\"c2\\\"'s address"},
      {"ip6-allnodes", ""},
      {"intranet.test", ""},
      {"commented.test", ""},
      {"shop.test", ""},
      {"blog.example.com", ""},
      {"1.example.com", ""},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/api/sites", "/api/apps/provision"}) {
      fake_.take();
      const std::string body = fmt::format(R"({{"name":"blog","template":"wordpress","domains":["{}"]}})", c.domain);
      auto r = srv_.callToken("POST", route, body);
      if (c.why.empty()) {
        EXPECT_EQ(r.status, 201) << route << " " << c.domain << ": " << r.body;
        EXPECT_EQ(fake_.take().size(), 1u) << route << " " << c.domain;
        continue;
      }
      EXPECT_EQ(r.status, 400) << route << " " << c.domain;
      EXPECT_NE(r.body.find(c.why), std::string::npos) << route << " " << r.body;
      // The refusal names a domain that would pass.
      EXPECT_NE(r.body.find(R"(such as \"blog.test\")"), std::string::npos) << route << " " << r.body;
      EXPECT_TRUE(fake_.take().empty()) << route << " " << c.domain;
    }
  }
  // Without domains a site answers for "<name>.local": that name is checked.
  if (hostName.ends_with(".local")) return;
  HostsFileOverride local("::1 mine.local\n");
  auto r = srv_.callToken("POST", "/api/sites", R"({"name":"mine"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find(R"(domain \"mine.local\" is refused)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"(such as \"mine.test\")"), std::string::npos) << r.body;
}

// The queries that cannot fail answer 200 whatever the operations say.
TEST_F(ApiStackRoutes, QueriesAlwaysAnswer) {
  fake_.failure = "ignored";
  for (const char* path : {"/api/status", "/api/components", "/api/components/updates", "/api/workers", "/api/sites",
                           "/api/security/audit", "/api/tune"}) {
    EXPECT_EQ(srv_.callToken("GET", path).status, 200) << path;
  }
}

TEST_F(ApiStackRoutes, BodiesThatDoNotDecodeCallNothing) {
  const char* routes[] = {"/api/components/use",
                          "/api/components/update",
                          "/api/components/rollback",
                          "/api/workers",
                          "/api/cron",
                          "/api/profile",
                          "/api/sites",
                          "/api/apps/provision",
                          "/api/telemetry",
                          "/api/security/waf"};
  const char* bodies[] = {"", "{", "[1,2]", "\"text\"",
                          R"({"name":5,"profile":5,"enabled":"yes","component":[],"waf":{}})"};
  for (const char* route : routes) {
    for (const char* body : bodies) {
      fake_.take();
      auto r = srv_.callToken("POST", route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body;
      EXPECT_TRUE(r.body.starts_with("{\n  \"error\": ")) << route << " " << body << ": " << r.body;
      EXPECT_TRUE(fake_.take().empty()) << route << " " << body;
    }
  }
}

TEST_F(ApiStackRoutes, NullMembersReadAsAbsent) {
  auto r = srv_.callToken("POST", "/api/components/update", R"({"component":"php","channel":null})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fake_.take(), std::vector<std::string>{"UpdateComponent(php,)"});
}

// A hardening request that cannot be read must never run the real
// hardening; an empty body is the plain request for it.
TEST_F(ApiStackRoutes, HardenBodies) {
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"", 200, {"SecurityHarden(false)"}},   {"  \n", 200, {"SecurityHarden(false)"}},
      {"{}", 200, {"SecurityHarden(false)"}}, {R"({"DRY_RUN":true})", 200, {"SecurityHarden(true)"}},
      {R"({"dry_run":"true"})", 400, {}},     {R"({"dry_run":1})", 400, {}},
      {"{\"dry_run\":tr", 400, {}},           {"[]", 400, {}},
  };
  for (const auto& c : cases) {
    fake_.take();
    auto r = srv_.callToken("POST", "/api/security/harden", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(fake_.take(), c.calls) << c.body;
  }
}

TEST_F(ApiStackRoutes, SitesAndWafFromSnapshot) {
  {
    std::lock_guard lock(srv_.mu);
    srv_.config.Security.WAF = "block";
    auto site = makeSite("blog", "blog.test");
    site.DBEngine = "mariadb";
    srv_.config.Sites = {site, makeSite("shop", "shop.test")};
  }
  auto r = srv_.callToken("GET", "/api/sites");
  EXPECT_EQ(r.body, R"({
  "sites": [
    {
      "name": "blog",
      "domains": [
        "blog.test"
      ],
      "engine": "hybrid",
      "db_engine": "mariadb",
      "tls": "off",
      "enabled": true
    },
    {
      "name": "shop",
      "domains": [
        "shop.test"
      ],
      "engine": "hybrid",
      "tls": "off",
      "enabled": true
    }
  ]
}
)");
  auto status = nlohmann::ordered_json::parse(srv_.callToken("GET", "/api/status").body);
  EXPECT_EQ(status["waf"], "block");
  EXPECT_EQ(status["sites"].size(), 2u);
}

TEST_F(ApiStackRoutes, HealthAndVersion) {
  auto r = srv_.call("GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  auto j = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(j.begin().key(), "status");
  EXPECT_EQ(j["status"], "ok");
  EXPECT_TRUE(parseRfc3339(j["time"].get<std::string>()).has_value());
  EXPECT_EQ(j["time"].get<std::string>().size(), 20u);

  r = srv_.callToken("GET", "/api/version");
  EXPECT_EQ(r.status, 200);
  auto v = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "date", "toolchain", "os", "arch"}));
  EXPECT_EQ(v["os"], "linux");
}

// Deleting a route's operation from the record makes it answer an error,
// never a crash or a fake success.
TEST(ApiStackRoutesUnset, MissingOperationAnswers500) {
  TestServer srv;
  auto r = srv.callToken("POST", "/api/dezuv/down");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\n  \"error\": \"operation not available\"\n}\n");
}

}  // namespace
}  // namespace qova::api::testing
