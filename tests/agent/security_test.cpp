// The security audit over configurations and file modes, and hardening with
// and without a dry run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/text.h"
#include "jobs_fixture.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;

// Used as both user and group id for files that must not belong to root. The expected text below
// calls this owner "nobody", so the machine must know the id by that name.
constexpr int64_t kNobody = 65534;

// Calls the function directly, without a daemon or a home, as the answer depends on the address
// text alone.
TEST(PanelExposed, ListenAddresses) {
  struct Case {
    std::string address;
    bool exposed;
  };
  // The whole 127 block counts as loopback, and so does its form mapped into IPv6. A missing host
  // means every interface and is exposed, as is a host name other than "localhost" in exactly that
  // case. The port may be missing: the text is then taken as the host, which gives true for the
  // wildcard address and false for the loopback one.
  const Case cases[] = {
      {"127.0.0.1:9444", false},
      {"localhost:9444", false},
      {"[::1]:9444", false},
      {"127.8.9.1:80", false},
      {"0.0.0.0:9444", true},
      {":9444", true},
      {"[::]:9444", true},
      {"192.168.1.5:9444", true},
      {"myhost:9444", true},
      {"0.0.0.0", true},
      {"127.0.0.1", false},
      {"LOCALHOST:9444", true},
      {"", true},
      {"[::ffff:127.0.0.1]:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(panelExposed(c.address), c.exposed) << c.address;
}

// Gives each test a daemon that can be replaced by one with another configuration, while the home,
// the store and the fake stack stay. Audit rows, recorded calls and file modes therefore carry
// over from one start() to the next within a test.
class Security : public testing::HomeWithFakeStack {
 protected:
  void SetUp() override {
    HomeWithFakeStack::SetUp();
    if (HasFatalFailure()) return;
    // Tests that need just the defaults can use this daemon as it is; the others call start()
    // again.
    start(config::Default());
  }

  // The configuration is saved before the daemon is made, so the file a test reads back begins
  // equal to what the daemon runs on.
  void start(const config::Config& cfg) { startSaved(cfg); }

  // "severity id" of each finding, in order.
  std::vector<std::string> audit() {
    // Keeps the order of the audit, so the expected lists also pin the sorting by severity.
    std::vector<std::string> out;
    for (const auto& f : agent->securityAudit()) out.push_back(f.severity + " " + f.id);
    return out;
  }
  std::vector<std::string> actions() {
    auto out = testing::auditRows(*db, [](const store::AuditEntry& e) { return e.Action + ":" + e.Detail; });
    // The rows arrive newest first; reversed, the expectations read in the order in which things
    // were done.
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::string data(std::string_view rel) { return (fs::path(paths.Data) / rel).string(); }
  uint32_t mode(const std::string& path) {
    // Zeroed first, so a path that does not exist gives mode 0 instead of a random value. lstat
    // looks at a link itself, not at its target.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the bits that hold the
    // file type.
    return st.st_mode & 07777;
  }
};

// The root folder is only named, not created; the audits here need just the configuration.
config::Site site(std::string name, std::vector<std::string> domains, std::string tls, bool enabled = true) {
  config::Site s;
  s.Name = std::move(name);
  s.Domains = std::move(domains);
  s.Root = "/srv/" + s.Name;
  s.Engine = config::EngineMode("lean");
  s.TLS.Mode = config::TLSMode(tls);
  s.TLS.Email = "ops@example.com";
  s.Enabled = enabled;
  return s;
}

// Checks which findings a configuration gives, how severe they are and in which order: high before
// medium before low. The wording is left to FindingTexts.
TEST_F(Security, AuditOfConfigurations) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::vector<std::string> want;
  };
  // The profile changes the weight of a finding: a disabled firewall is medium under the default
  // profile and high under prod.
  std::vector<Case> cases = {
      {"default", [](config::Config&) {}, {"medium waf-off", "medium dev-profile"}},
      {"prod", [](config::Config& c) { c.Profile = config::Profile("prod"); }, {"high waf-off"}},
      {"empty waf and profile",
       [](config::Config& c) {
         // Empty values must give the same two findings as the defaults, so a configuration
         // without these settings does not pass unnoticed.
         c.Profile = config::Profile("");
         c.Security.WAF = "";
       },
       {"medium waf-off", "medium dev-profile"}},
      {"detect", [](config::Config& c) { c.Security.WAF = "detect"; }, {"medium dev-profile", "low waf-detect"}},
      {"block prod",
       [](config::Config& c) {
         // The one case in this table with no finding at all: a blocking firewall and the prod
         // profile clear both default ones.
         c.Security.WAF = "block";
         c.Profile = config::Profile("prod");
       },
       {}},
      {"modsecurity", [](config::Config& c) { c.Security.WAF = "modsecurity"; }, {"medium dev-profile"}},
      {"panel open",
       [](config::Config& c) { c.Panel.Listen = "0.0.0.0:9444"; },
       {"high panel-exposed-cleartext", "medium waf-off", "medium dev-profile"}},
      // The panel serves plain HTTP whatever panel.tls says.
      {"panel open with tls flag",
       [](config::Config& c) {
         // The flag changes the id of the finding but not its severity, which stays high.
         c.Panel.Listen = "[::]:9444";
         c.Panel.TLS = true;
       },
       {"high panel-exposed", "medium waf-off", "medium dev-profile"}},
      {"tools open, none enabled",
       [](config::Config& c) { c.Server.ToolsListen = "0.0.0.0:9445"; },
       {"medium waf-off", "medium dev-profile", "low tools-exposed"}},
      {"tools open, one enabled",
       [](config::Config& c) {
         // One enabled tool is enough to raise the finding from low to high, which also moves it
         // from the end of the list to the front.
         c.Server.ToolsListen = "myhost:9445";
         c.Tools = {{"adminer", false}, {"phpinfo", true}};
       },
       {"high tools-exposed", "medium waf-off", "medium dev-profile"}},
      {"tools listener empty",
       [](config::Config& c) { c.Server.ToolsListen = ""; },
       {"medium waf-off", "medium dev-profile"}},
      {"sites",
       [](config::Config& c) {
         // Five sites give two findings, for "a" and "e". "b" has TLS off too but is disabled, and
         // "c" and "d" have TLS.
         c.Sites = {site("a", {"a.test"}, "off"), site("b", {"b.test"}, "off", false),
                    site("c", {"c.test"}, "selfsigned"), site("d", {"d.test"}, "acme"), site("e", {"e.test"}, "off")};
       },
       {"medium waf-off", "medium dev-profile", "medium site-no-tls", "medium site-no-tls"}},
      {"sites in prod",
       [](config::Config& c) {
         // Under prod a site without TLS is high and not medium, so it comes before the low
         // waf-detect.
         c.Profile = config::Profile("prod");
         c.Security.WAF = "detect";
         c.Sites = {site("a", {"a.test"}, "off")};
       },
       {"high site-no-tls", "low waf-detect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins from fresh defaults, so the changes of one case do not leak into the next.
    config::Config cfg = config::Default();
    c.change(cfg);
    start(cfg);
    EXPECT_EQ(audit(), c.want);
  }
}

// severity, id, title, detail, fix
using Texts = std::array<std::string, 5>;

// Pins every word of the findings that depend on the configuration, with the values filled in, and
// then the one that depends on stored peers.
TEST_F(Security, FindingTexts) {
  const Texts wafOff = {"medium", "waf-off", "Web application firewall disabled",
                        "No request inspection: app-layer attacks (SQLi/XSS/traversal/scanners) reach the application "
                        "unfiltered. The app QOVA serves is the primary attack surface.",
                        "Enable `qova security waf block` (built-in) or `qova security waf modsecurity` (OWASP CRS, "
                        "Linux)."};
  Texts wafOffInProd = wafOff;
  // The severity is the sole difference under prod; title, detail and fix stay the same.
  wafOffInProd[0] = "high";
  const Texts devProfile = {"medium", "dev-profile", "Running in the dev profile",
                            "The dev profile shows PHP errors to visitors (display_errors on) and uses Let's Encrypt "
                            "staging (untrusted certs) \u2014 leaking paths/dezuv traces on a live site.",
                            "For production run `qova profile prod`."};
  // The severity is a parameter because it follows the profile. The detail lists the site's
  // domains separated by a space, while the fix uses just the first one. The mail address in the
  // fix is fixed text and not the one that site() sets.
  auto siteNoTLS = [](std::string severity) {
    return Texts{std::move(severity), "site-no-tls", "Site served without TLS: shop",
                 "Site \"shop\" ([shop.test www.shop.test]) has tls=off \u2014 logins, cookies, and API tokens are "
                 "sniffable in transit.",
                 "Set the site to acme TLS: `qova tls issue --domain shop.test --email admin@example.com` (or site "
                 "tls: acme)."};
  };
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::vector<Texts> want;
  };
  const std::vector<Case> cases = {
      {"default", [](config::Config&) {}, {wafOff, devProfile}},
      {"prod", [](config::Config& c) { c.Profile = config::Profile("prod"); }, {wafOffInProd}},
      {"panel open",
       [](config::Config& c) { c.Panel.Listen = "0.0.0.0:9444"; },
       {{"high", "panel-exposed-cleartext", "Control panel exposed off-host without TLS",
         "panel.listen=\"0.0.0.0:9444\" is not loopback and panel TLS is off \u2014 the API bearer token and session "
         "cookie travel in cleartext and the admin API (which can run arbitrary commands via workers/cron) is "
         "network-reachable.",
         "Bind panel.listen to 127.0.0.1 and reach it over an SSH tunnel/VPN, or enable panel TLS and allowlist it in "
         "the firewall."},
        wafOff,
        devProfile}},
      {"panel open with the tls flag",
       [](config::Config& c) {
         c.Panel.Listen = "[::]:9444";
         c.Panel.TLS = true;
       },
       {{"high", "panel-exposed", "Control panel reachable beyond loopback",
         "panel.listen=\"[::]:9444\" exposes the admin API to the network. panel.tls only marks the session cookie "
         "Secure: the daemon itself serves plain HTTP, so the API bearer token and session cookie travel in cleartext "
         "unless a TLS proxy fronts it.",
         "Prefer loopback + SSH/VPN; if intentional, terminate TLS in a proxy in front of it, keep strong panel "
         "credentials and firewall-allowlist the port."},
        wafOff,
        devProfile}},
      {"tools open, one enabled",
       [](config::Config& c) {
         c.Server.ToolsListen = "myhost:9445";
         c.Tools = {{"adminer", false}, {"phpinfo", true}};
       },
       {{"high", "tools-exposed", "Tools port reachable beyond loopback (a DB login form is served)",
         "server.tools_listen=\"myhost:9445\" is not loopback and a tool is enabled \u2014 Adminer (a database login "
         "form) is exposed to the network.",
         "Bind server.tools_listen to 127.0.0.1 and reach tools over an SSH tunnel/VPN."},
        wafOff,
        devProfile}},
      {"tools open, none enabled",
       [](config::Config& c) { c.Server.ToolsListen = "0.0.0.0:9445"; },
       {wafOff,
        devProfile,
        {"low", "tools-exposed", "Tools port bound beyond loopback",
         "server.tools_listen=\"0.0.0.0:9445\" is not loopback (no tool is enabled yet, so nothing is served there).",
         "Bind server.tools_listen to 127.0.0.1 before enabling a tool."}}},
      {"detect with a site",
       [](config::Config& c) {
         // Detect mode replaces waf-off by waf-detect. The list therefore runs dev-profile, site,
         // waf-detect: two medium findings, then the low one.
         c.Security.WAF = "detect";
         c.Sites = {site("shop", {"shop.test", "www.shop.test"}, "off")};
       },
       {devProfile,
        siteNoTLS("medium"),
        {"low", "waf-detect", "WAF in detect-only mode", "Suspicious requests are logged but still served.",
         "Switch to `qova security waf block` once you've confirmed no false positives."}}},
      {"a site in prod",
       [](config::Config& c) {
         // Blocking and prod remove the general findings, which leaves the site's finding alone in
         // the list.
         c.Profile = config::Profile("prod");
         c.Security.WAF = "block";
         c.Sites = {site("shop", {"shop.test", "www.shop.test"}, "off")};
       },
       {siteNoTLS("high")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = config::Default();
    c.change(cfg);
    start(cfg);
    std::vector<Texts> got;
    // The fields must stand in the order of Texts, as the two arrays are compared position by
    // position.
    for (const auto& f : agent->securityAudit()) got.push_back({f.severity, f.id, f.title, f.detail, f.fix});
    EXPECT_EQ(got, c.want);
  }

  // Peer controllers add the transport finding, last.
  start(config::Default());
  // Peers live in the store and not in the configuration, so the running daemon sees them at its
  // next audit without a new start. The detail gives their number, 2.
  ASSERT_TRUE(db->AddPeer("c2", "http://10.0.0.2:9444", "t"));
  ASSERT_TRUE(db->AddPeer("c3", "http://10.0.0.3:9444", "t"));
  const auto f = agent->securityAudit();
  // The defaults give two findings and the peers a third. This must hold before f[2] is read, or
  // the access would run past the end.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ((Texts{f[2].severity, f[2].id, f[2].title, f[2].detail, f[2].fix}),
            (Texts{"low", "fleet-transport", "Fleet controller traffic carries tokens over the wire",
                   "2 peer controller(s) configured. RequestVote/AppendEntries/config-push are token-authed but sent "
                   "over HTTP; a leaked peer token + on-path position lets an attacker push replicated config "
                   "fleet-wide.",
                   "Keep inter-controller traffic on a private network/VPN and rotate peer tokens."}));
}

// Loosens one secret at a time, expects one finding that names the path, what is wrong and the
// command to repair it, and then tightens the modes again.
TEST_F(Security, SecretFileModesAndOwners) {
  // Giving a file to another account needs root, and the expected texts also name root as the
  // daemon's account.
  ASSERT_EQ(getuid(), 0u) << "owner cases need root";
  // This file is not created by the test: SetUp has already left it in place.
  const std::string token = data("api-token");
  const std::string backups = data("backups");
  const std::string archive = data("backups/qova-20260101-000000.tar.gz");
  const std::string pgpw = data("pg/superuser.pwd");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string detailTail;  // after the colon
    // Empty when no finding is expected; the loop chooses its branch by it.
    std::string fix;
  };
  // The order matters for the last two cases. The password file given to another account is not
  // removed after its case, so the last one starts with it still there and shows that it becomes
  // acceptable once the database folder has the same owner.
  std::vector<Case> cases = {
      {"tight", [] {}, "", ""},
      {"token readable", [&] { ::chmod(token.c_str(), 0644); }, token + " (mode 0644)", "chmod 600 " + token},
      {"data folder listable", [&] { ::chmod(paths.Data.c_str(), 0755); }, paths.Data + " (mode 0755)",
       "chmod 711 " + paths.Data},
      {"backups",
       [&] {
         // The modes are set by chmod afterwards, because the umask limits those of newly made
         // files and folders. Both loose paths go into one finding: the detail names the folder
         // first, while the fix starts with the archive.
         fs::create_directories(backups);
         ::chmod(backups.c_str(), 0755);
         qova::testing::writeText(archive, "x");
         ::chmod(archive.c_str(), 0640);
       },
       backups + " (mode 0755); " + archive + " (mode 0640)", "chmod 600 " + archive + "; chmod 700 " + backups},
      {"password file of another account",
       [&] {
         fs::create_directories(fs::path(pgpw).parent_path());
         qova::testing::writeText(pgpw, "pw");
         ::chmod(pgpw.c_str(), 0600);
         // With the mode already at 0600, the owner is the only thing left to report. A failed
         // ASSERT in a lambda ends just the lambda and not the test.
         ASSERT_EQ(::chown(pgpw.c_str(), kNobody, kNobody), 0);
       },
       pgpw + " (owner nobody)", "chown root " + pgpw},
      // The database server's own account may hold its password file.
      {"password file of the database server",
       [&] {
         // Makes the folder's owner the same as that of the password file left by the case before.
         fs::create_directories(data("pgdata"));
         ASSERT_EQ(::chown(data("pgdata").c_str(), kNobody, kNobody), 0);
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto f = agent->securityAudit();
    // Looks the finding up by id, because the default configuration adds its own firewall and
    // profile findings to the list.
    auto perms = std::ranges::find_if(f, [](const SecurityFinding& x) { return x.id == "perms-secret-files"; });
    if (c.fix.empty()) {
      EXPECT_EQ(perms, f.end());
    } else {
      // Must hold before perms is dereferenced below.
      ASSERT_NE(perms, f.end());
      EXPECT_EQ(f.front().id, "perms-secret-files");  // high, first
      EXPECT_EQ(perms->severity, "high");
      EXPECT_EQ(perms->title, "Secret files readable by other accounts");
      EXPECT_EQ(perms->detail,
                "Group or other accounts can read these secrets, or they are not owned by the daemon's account "
                "(root): " +
                    c.detailTail + ".");
      EXPECT_EQ(perms->fix, c.fix);
    }
    // Back to tight for the next case.
    ::chmod(token.c_str(), 0600);
    ::chmod(paths.Data.c_str(), 0711);
    // The loose folder and archive would otherwise be reported again in the next case.
    fs::remove_all(backups);
  }
}

// Leaves all three things to harden, then checks that the plan is reported while the file, the
// modes, the audit and the stack stay as they were.
TEST_F(Security, DryRunChangesNothing) {
  ::chmod(data("api-token").c_str(), 0644);
  // On a stopped stack a wrongly made change would record fewer calls; running, it would show as a
  // check and a restart too.
  stack_->running = true;
  const std::string before = readFile(paths.ConfigFile()).value_or("");
  auto r = agent->securityHarden(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->dryRun);
  // In a dry run this list holds what would be done, in the same words as a real run uses.
  EXPECT_EQ(r->applied, (std::vector<std::string>{"WAF \"off\" \u2192 block", "profile \"dev\" \u2192 prod",
                                                  "secret-file permissions tightened"}));
  EXPECT_TRUE(r->skipped.empty());
  // The modes would be fixed: nothing is left for a human.
  EXPECT_TRUE(r->manual.empty());
  EXPECT_EQ(readFile(paths.ConfigFile()).value_or(""), before);
  EXPECT_EQ(mode(data("api-token")), 0644u);
  EXPECT_TRUE(actions().empty());
  // Not even the check of a new configuration is made.
  EXPECT_TRUE(stack_->takeCalls().empty());
}

// Hardens a daemon with a loose token file and a site without TLS. The firewall, the profile and
// the modes are switched by the daemon, while the site's TLS comes back as manual work.
TEST_F(Security, HardenSwitchesAuditsRestartsAndLeavesTheRestToTheOperator) {
  config::Config cfg = config::Default();
  cfg.Security.WAF = "detect";
  cfg.Sites = {site("a", {"a.test"}, "off")};
  start(cfg);
  ::chmod(data("api-token").c_str(), 0640);
  stack_->running = true;
  auto r = agent->securityHarden(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->dryRun);
  const std::vector<std::string> applied = {"WAF \"detect\" \u2192 block", "profile \"dev\" \u2192 prod",
                                            "secret-file permissions tightened"};
  EXPECT_EQ(r->applied, applied);
  // What is left after the switches: the firewall, profile and file findings are gone, so just the
  // site remains.
  ASSERT_EQ(r->manual.size(), 1u);
  EXPECT_EQ(r->manual[0].id, "site-no-tls");
  EXPECT_EQ(r->manual[0].severity, "high");  // prod now
  EXPECT_EQ(mode(data("api-token")), 0600u);
  // Each switch writes its own row, the firewall first, and a last row sums up the run with the
  // applied list joined by "; ".
  EXPECT_EQ(actions(), (std::vector<std::string>{"security.waf:block", "profile.set:prod",
                                                 "security.harden:" + join(applied, "; ")}));
  // Read from the disk, so both switches must have been saved and not just applied in memory.
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Security.WAF, "block");
  EXPECT_EQ(saved->Profile, "prod");
  // Each switch is a whole change: the running stack restarts twice.
  EXPECT_EQ(stack_->takeCalls(),
            (std::vector<std::string>{"check", "set_config", "down", "up", "check", "set_config", "down", "up"}));
}

TEST_F(Security, NothingToHarden) {
  config::Config cfg = config::Default();
  // This mode counts as hardened already: it is skipped and not replaced by "block".
  cfg.Security.WAF = "modsecurity";
  cfg.Profile = config::Profile("prod");
  start(cfg);
  auto r = agent->securityHarden(false);
  ASSERT_TRUE(r) << r.error().message();
  // With nothing done the list is absent and not empty, which the JSON below shows as null. The
  // empty manual list is left out of the JSON altogether.
  EXPECT_FALSE(r->applied.has_value());
  EXPECT_EQ(r->skipped, (std::vector<std::string>{"WAF already modsecurity", "profile already prod"}));
  EXPECT_TRUE(r->manual.empty());
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(wire::encode(*r).dump(),
            R"({"dry_run":false,"applied":null,"skipped":["WAF already modsecurity","profile already prod"]})");
}

TEST_F(Security, AFailedSwitchEndsHardeningWithItsErrorAndKeepsTheEarlierOne) {
  // The check is made for a running stack; on a stopped one the prepared error would not come up.
  stack_->running = true;
  // Makes the fake servers refuse the new configuration, so the first switch, that of the
  // firewall, already fails.
  stack_->checkError = Error("nginx: [emerg] boom");
  auto r = agent->securityHarden(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "check new configuration: nginx: [emerg] boom");
  // The refused switch writes no row, and neither does the hardening run it ended.
  EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace qova::agent
