// The configuration operations: change, validate, save, audit, restart, and
// nothing changed when a step refuses.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/text.h"
#include "config/yaml.h"
#include "jobs_fixture.h"
#include "platform/account.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using testing::FakeOrchestrator;
using testing::FakeStack;

// Puts the agent's configuration operations through a fake stack that records the calls it gets. A
// change first loads any hand edit of the file, is validated, is checked by the servers if the
// stack runs, and only then is saved, audited and handed over; a running stack is restarted, a
// stopped one is not. The tests compare the agent's snapshot, the file, the audit rows and what
// the fake received: these agree after a success and stay put after a refusal. Reading the
// recorded calls empties the list, so tests drain it before the step they measure.
sites::AddOptions named(std::string name, std::vector<std::string> domains = {}) {
  sites::AddOptions o;
  o.Name = std::move(name);
  o.Domains = std::move(domains);
  return o;
}

// An empty field asks for nothing and leaves the current setting alone, so desired("prod") says
// nothing about the WAF or php.
fleet::DesiredConfig desired(std::string profile, std::string waf = "", std::string php = "") {
  fleet::DesiredConfig d;
  d.profile = std::move(profile);
  d.waf = std::move(waf);
  d.phpVersion = std::move(php);
  return d;
}

// Makes a php build on a single channel, which lets a test decide exactly which php selectors find
// something.
components::Artifact phpBuild(std::string version, std::string channel) {
  components::Artifact a;
  a.Component = "php";
  a.Version = std::move(version);
  a.Channels = {std::move(channel)};
  return a;
}

class ConfigOps : public testing::DaemonOnFakeStack {
 protected:
  // Rows come newest first: after a failed restart, "config.rollback" stands ahead of the
  // "profile.set" it undid.
  std::vector<std::string> actions() {
    return testing::auditRows(*db, [](const store::AuditEntry& e) { return e.Action + ":" + e.Detail; });
  }
};

TEST_F(ConfigOps, AddSiteSavesAuditsScaffoldsAndHandsOverWithoutStartingAStoppedStack) {
  auto site = agent->addSite(named("shop"));
  ASSERT_TRUE(site) << site.error().message();
  // No domain was given, so one is made from the name: "shop" becomes "shop.local".
  EXPECT_EQ(site->Domains, std::vector<std::string>{"shop.local"});
  EXPECT_TRUE(fs::exists(fs::path(paths.WWWDir()) / "shop" / "index.php"));

  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Sites.size(), 1u);
  EXPECT_EQ(saved->Sites[0].Name, "shop");
  EXPECT_EQ(agent->snapshot(), *saved);
  EXPECT_EQ(actions(), std::vector<std::string>{"site.add:shop"});
  // A stopped stack only gets the new configuration: no check by the servers, no down and no up.
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"set_config"});
  EXPECT_EQ(stack_->lastConfig.Sites.size(), 1u);
}

TEST_F(ConfigOps, EveryChangeRestartsARunningStackWithTheNewConfiguration) {
  stack_->running = true;
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string audit;
  };
  // The cases share one agent and run in order. "blog" is added first and removed last, so the
  // final file has no site, while profile, WAF and nginx version add up. addSite returns a site,
  // so its case turns the result into the Status the table wants.
  std::vector<Case> cases = {
      {"add site", [&] { return agent->addSite(named("blog")).has_value() ? Status{} : fail("add"); }, "site.add:blog"},
      {"profile", [&] { return agent->setProfile("prod"); }, "profile.set:prod"},
      {"waf", [&] { return agent->setWAF("block"); }, "security.waf:block"},
      {"version", [&] { return agent->useVersion("nginx", "1.26"); }, "component.use:nginx=1.26"},
      {"remove site", [&] { return agent->removeSite("blog"); }, "site.remove:blog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack_->takeCalls();
    auto st = c.op();
    ASSERT_TRUE(st) << st.error().message();
    // The servers test the new configuration before it replaces the old.
    EXPECT_EQ(stack_->takeCalls(), (std::vector<std::string>{"check", "set_config", "down", "up"}));
    EXPECT_EQ(actions().front(), c.audit);
    EXPECT_EQ(stack_->lastConfig, agent->snapshot());
    // What the servers tested must be the very configuration that was then saved and started, not
    // an earlier draft of it.
    EXPECT_EQ(stack_->checkedConfig, agent->snapshot());
  }
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Profile, "prod");
  EXPECT_EQ(saved->Security.WAF, "block");
  EXPECT_EQ(saved->Server.NginxVersion, "1.26");
  EXPECT_TRUE(saved->Sites.empty());
}

TEST_F(ConfigOps, ARefusedChangeLeavesMemoryFileAuditAndStackAsTheyWere) {
  stack_->running = true;
  // Moves the state off its defaults and leaves an audit row, so a refused change that reset the
  // settings or the log would show.
  ASSERT_TRUE(agent->setWAF("detect"));
  stack_->takeCalls();
  const std::string beforeFile = file();
  const config::Config before = agent->snapshot();
  const auto beforeAudit = actions();

  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string error;
  };
  // Values match by exact case, so "Prod" and "PHP" are refused. A name of blanks counts as none.
  // An empty profile is refused too, unlike an empty WAF mode or version, which a later test
  // accepts.
  std::vector<Case> cases = {
      {"profile case", [&] { return agent->setProfile("Prod"); }, "invalid profile \"Prod\" (want dev|prod)"},
      {"profile empty", [&] { return agent->setProfile(""); }, "invalid profile \"\" (want dev|prod)"},
      {"waf", [&] { return agent->setWAF("strict"); },
       "security.waf: invalid value \"strict\" (want off|detect|block|modsecurity)"},
      {"component", [&] { return agent->useVersion("mariadb", "11"); },
       "unknown component \"mariadb\" (want php|nginx|apache|postgres)"},
      {"component case", [&] { return agent->useVersion("PHP", "8.3"); },
       "unknown component \"PHP\" (want php|nginx|apache|postgres)"},
      {"remove unknown", [&] { return agent->removeSite("nope"); }, "site \"nope\" not found"},
      {"site without name",
       [&] {
         auto s = agent->addSite(named("  "));
         return s ? Status{} : std::unexpected(s.error());
       },
       "site name is required"},
      {"bad domain",
       [&] {
         auto s = agent->addSite(named("x", {"bad domain;"}));
         return s ? Status{} : std::unexpected(s.error());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st);
    // An empty expected text means that only the refusal counts, not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(file(), beforeFile);
    EXPECT_EQ(agent->snapshot(), before);
    EXPECT_EQ(actions(), beforeAudit);
    // Not even "check" was called: these values are refused before the servers are asked.
    EXPECT_TRUE(stack_->takeCalls().empty());
  }
  // The refused WAF mode did not stick: later changes still save.
  EXPECT_TRUE(agent->setProfile("prod"));
}

TEST_F(ConfigOps, AFailedSaveUndoesTheChange) {
  // A folder where qova.yaml should be makes the atomic rename fail.
  fs::remove(paths.ConfigFile());
  fs::create_directory(paths.ConfigFile());
  const config::Config before = agent->snapshot();

  auto site = agent->addSite(named("shop"));
  ASSERT_FALSE(site);
  EXPECT_TRUE(site.error().message().starts_with("save config: ")) << site.error().message();
  EXPECT_EQ(agent->snapshot(), before);
  // Starter files come only once the site is saved: a refused one has none.
  EXPECT_FALSE(fs::exists(fs::path(paths.WWWDir()) / "shop"));

  // A second operation on the same agent shows that the undo is not special to sites, and that the
  // first failure left the agent in working order.
  auto st = agent->setProfile("prod");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("save config: "));
  EXPECT_EQ(agent->snapshot(), before);
  // The audit row and the handover come after the save, so a save that fails leaves neither.
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(stack_->takeCalls().empty());
}

// An empty value goes into the audit row as it is, so the row ends right after the colon or the
// equals sign.
TEST_F(ConfigOps, EmptyValuesThatMeanDefaultsAreAccepted) {
  ASSERT_TRUE(agent->setWAF(""));
  EXPECT_EQ(actions().front(), "security.waf:");
  ASSERT_TRUE(agent->useVersion("php", ""));
  EXPECT_EQ(agent->snapshot().Server.DefaultPHPVersion, "");
  EXPECT_EQ(actions().front(), "component.use:php=");
}

TEST_F(ConfigOps, AFailedRestartRestoresAndRestartsThePreviousConfiguration) {
  stack_->running = true;
  const std::string beforeFile = file();
  const config::Config before = agent->snapshot();
  // The list holds one error, so only the first start fails. The second, with the previous
  // configuration, finds the list empty and succeeds.
  stack_->upErrors = {Error("start apache: port 127.0.0.1:8081 already in use by another process")};
  auto st = agent->setProfile("prod");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "restart after config change failed: start apache: port 127.0.0.1:8081 already in use by another process "
            "(the previous configuration was restored and started again)");
  EXPECT_EQ(agent->snapshot(), before);
  EXPECT_EQ(file(), beforeFile);
  // The first four calls are the attempted change. The last two are the way back: the old
  // configuration is handed over and started, without a second check or stop.
  EXPECT_EQ(stack_->takeCalls(), (std::vector<std::string>{"check", "set_config", "down", "up", "set_config", "up"}));
  EXPECT_EQ(stack_->lastConfig, before);
  EXPECT_TRUE(stack_->running);
  // Both the attempt and the roll-back are in the audit log.
  EXPECT_EQ(actions(), (std::vector<std::string>{
                           "config.rollback:start apache: port 127.0.0.1:8081 already in use by another process",
                           "profile.set:prod"}));
  {
    // The log is read under its lock, and the block gives the lock back before the agent goes to
    // work again below.
    std::lock_guard lock(logMu_);
    EXPECT_NE(logged_.find("msg=\"restart after config change failed\""), std::string::npos) << logged_;
  }
  // The next change saves again on top of the restored file.
  ASSERT_TRUE(agent->setWAF("detect"));
  EXPECT_EQ(config::Load(paths.ConfigFile())->Profile, before.Profile);
}

TEST_F(ConfigOps, APreviousConfigurationThatDoesNotStartEitherIsNamed) {
  stack_->running = true;
  // Unlike the list in the test before, this error stays in place and fails each start, so the way
  // back fails too. The message then carries both errors, and memory is back at the old profile
  // all the same.
  stack_->upError = Error("nginx: bind failed");
  auto st = agent->setProfile("prod");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "restart after config change failed: nginx: bind failed (the previous configuration was restored but did "
            "not start either: nginx: bind failed)");
  EXPECT_EQ(agent->snapshot().Profile, "dev");
}

TEST_F(ConfigOps, AConfigurationTheServersRefuseIsNeverSavedNorRestarted) {
  stack_->running = true;
  const std::string beforeFile = file();
  const config::Config before = agent->snapshot();
  // The text spans two lines and has to reach the caller whole, behind the prefix that names the
  // step.
  stack_->checkError = Error("nginx config invalid: exit status 1\ncould not build server_names_hash");
  auto site = agent->addSite(named("long", {"long.example.com"}));
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error().message(),
            "check new configuration: nginx config invalid: exit status 1\ncould not build server_names_hash");
  EXPECT_EQ(agent->snapshot(), before);
  EXPECT_EQ(file(), beforeFile);
  EXPECT_TRUE(actions().empty());
  // The check is the last thing that happens: no handover and no stop, so the old processes go on
  // serving throughout.
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"check"});
  EXPECT_TRUE(stack_->running);
}

TEST_F(ConfigOps, SiteRootsOutsideTheirOwnFoldersAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string root, error;
  };
  // A protected folder is refused both as the root itself, as with the data folder, and as a
  // parent of it, as with "/site" under the configuration folder. The www folder is the exception
  // the messages name.
  const std::vector<Case> cases = {
      {"/", "root \"/\" lies in the system folder \"/\" (choose a folder of its own, such as one under /srv)"},
      {"/etc", "root \"/etc\" lies in the system folder \"/etc\" (choose a folder of its own, such as one under /srv)"},
      {"relative/www", "site root \"relative/www\" is not an absolute path"},
      {paths.Data,
       fmt::format("root {} lies in the installation's data folder {} (use its www folder or a folder of its own)",
                   quote(paths.Data), quote(paths.Data))},
      {paths.Config + "/site",
       fmt::format("root {} lies in the installation's configuration folder {} (use its www folder "
                   "or a folder of its own)",
                   quote(paths.Config + "/site"), quote(paths.Config))},
      {"/root/x",
       "root \"/root/x\" lies in the administrator's home folder \"/root\" (choose a folder of its own, such as "
       "one under /srv)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto o = named("x");
    o.Root = c.root;
    auto site = agent->addSite(o);
    ASSERT_FALSE(site);
    EXPECT_EQ(site.error().message(), c.error);
  }
  // Starter files include an index.php, so one in these places would mean that the folder was
  // filled before the root was judged.
  EXPECT_FALSE(fs::exists("/index.php"));
  EXPECT_FALSE(fs::exists("/root/x"));
  EXPECT_FALSE(fs::exists(fs::path(paths.Data) / "index.php"));
  EXPECT_TRUE(agent->snapshot().Sites.empty());
  // A folder of its own is accepted, which shows that the refusals come from the places and not
  // from giving a root at all.
  auto ok = named("y");
  ok.Root = (dir.path() / "sites" / "y").string();
  EXPECT_TRUE(agent->addSite(ok));
}

TEST_F(ConfigOps, ARootTheWebAccountCannotReachIsRefusedBeforeAnythingIsWritten) {
  // Root could write to the locked folder regardless of its mode, so a refusal can only come from
  // judging the path for the www-data account.
  QOVA_REQUIRE_ROOT();
  if (!platform::lookupAccount(std::string(platform::kWebAccount))) GTEST_SKIP() << "no www-data account";
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  // The root may be the locked folder itself or lie below it. Both errors name the locked folder,
  // as that is where the way is barred, even though "site" does not exist yet.
  for (const fs::path& root : {locked, locked / "site"}) {
    SCOPED_TRACE(root);
    auto o = named("x");
    o.Root = root.string();
    auto site = agent->addSite(o);
    ASSERT_FALSE(site);
    EXPECT_EQ(site.error().message(), fmt::format("root {}: folder {} is not traversable by www-data (mode 0700)",
                                                  quote(root.string()), quote(locked.string())));
  }
  // Empty also means that the missing "site" folder was not created on the way to the refusal.
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_TRUE(agent->snapshot().Sites.empty());
  EXPECT_TRUE(actions().empty());
}

TEST_F(ConfigOps, HandEditsAreLoadedBeforeTheNextChangeAndNeverOverwritten) {
  // An operator edits the file by hand: a changed retention and a key this
  // build does not know.
  auto edited = config::Load(paths.ConfigFile());
  ASSERT_TRUE(edited);
  edited->Backup.Retention = 3;
  std::string text = *config::marshal(*edited);
  // The unknown key is warned of twice for different reasons: at the load because it is ignored,
  // and at the save because the file is written anew from the known settings, which drops it.
  qova::testing::writeText(paths.ConfigFile(), "# kept by hand\n" + text + "colour: blue\n");

  ASSERT_TRUE(agent->setWAF("block"));
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Backup.Retention, 3) << "the hand edit survived the change";
  EXPECT_EQ(saved->Security.WAF, "block");
  EXPECT_EQ(agent->snapshot().Backup.Retention, 3);
  {
    std::lock_guard lock(logMu_);
    EXPECT_NE(logged_.find("msg=\"qova.yaml: unknown key ignored\" key=colour"), std::string::npos) << logged_;
    EXPECT_NE(logged_.find("msg=\"qova.yaml saved without keys it does not define\" keys=colour"), std::string::npos)
        << logged_;
  }

  // An invalid edit fails the operation with the check's message and stays.
  std::string now = file();
  const auto pos = now.find("profile: dev");
  // replace() throws when given npos, so a file without this text has to end the test here.
  ASSERT_NE(pos, std::string::npos) << now;
  now.replace(pos, std::string("profile: dev").size(), "profile: staging");
  qova::testing::writeText(paths.ConfigFile(), now);
  const std::string invalid = file();
  const auto auditBefore = actions();
  auto st = agent->setProfile("prod");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("profile: invalid value \"staging\" (want dev|prod)"), std::string::npos)
      << st.error().message();
  // The operator's file stays as typed, errors included, so it can be corrected by hand; the agent
  // does not put its own valid copy over it.
  EXPECT_EQ(file(), invalid);
  EXPECT_EQ(actions(), auditBefore);
  // A start is refused as well and does not fall back to the configuration in memory.
  EXPECT_FALSE(agent->up(Context::background()));
}

TEST_F(ConfigOps, JobAndBackupChangesKeepHandEditsAndRefuseAnInvalidFile) {
  ASSERT_TRUE(agent->addWorker("w", {"run"}, "", {}, "", ""));
  ASSERT_TRUE(agent->addCron("c", {"tick"}, "@every 1m", "", {}, "", ""));
  struct Case {
    std::string name;
    std::function<Status()> change;
  };
  // The remove cases need the entries that the cases just before them added. The -1 leaves the
  // retention as it is, so the last case too has to end with the hand-edited number.
  const std::vector<Case> cases = {
      {"cron add", [&] { return agent->addCron("c2", {"tick"}, "@every 1m", "", {}, "", ""); }},
      {"cron remove", [&] { return agent->removeCron("c2"); }},
      {"worker add", [&] { return agent->addWorker("w2", {"run"}, "", {}, "", ""); }},
      {"worker remove", [&] { return agent->removeWorker("w2"); }},
      {"backup schedule", [&] { return agent->setBackupSchedule("daily", -1); }},
  };
  // Each case writes a number not used before, 11 for the first up to 15 for the fifth. With one
  // fixed number, later cases would pass on the value that an earlier one had loaded.
  int64_t retention = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = config::Load(paths.ConfigFile());
    ASSERT_TRUE(edited);
    edited->Backup.Retention = ++retention;
    qova::testing::writeText(paths.ConfigFile(), *config::marshal(*edited));
    ASSERT_TRUE(c.change());
    auto saved = config::Load(paths.ConfigFile());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Backup.Retention, retention) << "the hand edit survived the change";
    EXPECT_EQ(agent->snapshot().Backup.Retention, retention);
  }

  std::string now = file();
  const auto pos = now.find("profile: dev");
  ASSERT_NE(pos, std::string::npos) << now;
  now.replace(pos, std::string("profile: dev").size(), "profile: staging");
  qova::testing::writeText(paths.ConfigFile(), now);
  const auto auditBefore = actions();
  // The same changes run again, now over an invalid file. "c2" and "w2" are gone by this time, yet
  // the removals still report the profile: the file is judged before the change itself is looked
  // at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.change();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("profile: invalid value \"staging\" (want dev|prod)"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(file(), now);
    EXPECT_EQ(actions(), auditBefore);
  }
}

TEST_F(ConfigOps, UpAndReloadPickUpHandEdits) {
  auto edited = config::Load(paths.ConfigFile());
  ASSERT_TRUE(edited);
  edited->Profile = "prod";
  ASSERT_TRUE(config::Save(paths.ConfigFile(), *edited));
  stack_->takeCalls();
  ASSERT_TRUE(agent->up(Context::background()));
  // The edit is handed over before the start. No "check" and no "down" appear, as nothing was
  // running.
  EXPECT_EQ(stack_->takeCalls(), (std::vector<std::string>{"set_config", "up"}));
  EXPECT_EQ(stack_->lastConfig.Profile, "prod");
  EXPECT_EQ(agent->snapshot().Profile, "prod");
  // Unchanged since: nothing to load.
  ASSERT_TRUE(agent->reload());
  // With the file unchanged, the reload passes straight through; a "set_config" here would mean
  // that it had been loaded again for nothing.
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"reload"});
}

TEST_F(ConfigOps, ReadsShowHandEditsAndServeTheLiveConfigurationOverAnInvalidFile) {
  auto edited = config::Load(paths.ConfigFile());
  ASSERT_TRUE(edited);
  // The edit goes straight into the file, so the usual defaults of addSite do not apply and each
  // field is set here.
  config::Site site;
  site.Name = "byhand";
  site.Domains = {"byhand.local"};
  site.Root = (dir.path() / "sites" / "byhand").string();
  site.Engine = "lean";
  site.TLS.Mode = "off";
  site.Enabled = true;
  edited->Sites.push_back(site);
  config::CronJob nightly;
  nightly.Name = "nightly";
  nightly.Command = {"tick"};
  nightly.Schedule = "daily";
  nightly.Enabled = true;
  edited->Cron.push_back(nightly);
  qova::testing::writeText(paths.ConfigFile(), *config::marshal(*edited));

  const api::Deps deps = agent->deps();
  // This read is the first contact with the agent since the edit, so it has to load the file by
  // itself.
  const config::Config shown = deps.Snapshot();
  ASSERT_EQ(shown.Sites.size(), 1u) << logged_;
  EXPECT_EQ(shown.Sites[0].Name, "byhand");
  EXPECT_EQ(stack_->lastConfig.Sites.size(), 1u) << "the orchestrator has the edit too";
  auto jobs = agent->listJobs();
  ASSERT_TRUE(jobs.cron);
  ASSERT_EQ(jobs.cron->size(), 1u);
  EXPECT_EQ(jobs.cron->front().name, "nightly");

  std::string now = file();
  const auto pos = now.find("profile: dev");
  ASSERT_NE(pos, std::string::npos) << now;
  now.replace(pos, std::string("profile: dev").size(), "profile: staging");
  qova::testing::writeText(paths.ConfigFile(), now);
  // Read twice on purpose: both reads give the last valid configuration, and the second is the one
  // that could repeat the warning looked for below.
  EXPECT_EQ(deps.Snapshot(), shown);
  EXPECT_EQ(deps.Snapshot(), shown);
  EXPECT_EQ(file(), now);
  std::lock_guard lock(logMu_);
  const std::string warning = "msg=\"qova.yaml is invalid; serving the live configuration\"";
  const auto first = logged_.find(warning);
  ASSERT_NE(first, std::string::npos) << logged_;
  // The search goes on just past the first hit, so it finds nothing only if the warning was logged
  // once.
  EXPECT_EQ(logged_.find(warning, first + 1), std::string::npos) << "warned once, not at every read";
}

TEST_F(ConfigOps, EveryReaderPicksUpAHandEditEvenOneKeepingSizeAndModificationTime) {
  stack_->dbs["postgres"] = std::make_shared<testing::FakeDBState>();
  stack_->dbs["mariadb"] = std::make_shared<testing::FakeDBState>();
  stack_->dbsFollowConfig = true;
  ASSERT_TRUE(agent->setDatabase(true, "postgres"));
  ASSERT_TRUE(agent->setDatabase(true, "mariadb"));
  auto has = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  // Boils the audit down to the ids that start with "waf-", so findings on other subjects cannot
  // upset the comparison.
  auto wafFindings = [this] {
    std::vector<std::string> ids;
    for (const auto& f : agent->securityAudit()) {
      if (f.id.starts_with("waf-")) ids.push_back(f.id);
    }
    return join(ids, ",");
  };
  ASSERT_EQ(wafFindings(), "waf-off");

  // Each reader meets an edit of its own, made just before it reads: none
  // sees an edit another reader picked up for it.
  struct Case {
    std::string reader;
    std::function<void(config::Config&)> edit;
    std::function<std::string()> read;
    std::string want;
  };
  // The edits pile up in one file, so each case changes something the earlier ones left alone or
  // set differently: the WAF goes from off to block and then to detect. Readers whose own result
  // is not compared, such as Tune and checkUpdates, are judged by the configuration that reached
  // the fake.
  const std::vector<Case> cases = {
      {"hardening preview", [](config::Config& c) { c.Security.WAF = "block"; },
       [&] {
         // With the old setting still in memory, the preview would offer to switch the WAF from
         // off to block. Having read the edit, it skips that step.
         auto r = agent->securityHarden(true);
         if (!r) return r.error().message();
         return fmt::format("applied WAF: {}; skipped: {}",
                            has(r->applied.value_or(std::vector<std::string>{}), "WAF \"off\" \u2192 block"),
                            join(r->skipped, ","));
       },
       "applied WAF: false; skipped: WAF already block"},
      {"security audit", [](config::Config& c) { c.Security.WAF = "detect"; }, wafFindings, "waf-detect"},
      {"tuning", [](config::Config& c) { c.Profile = "prod"; },
       [&] {
         (void)agent->deps().Tune();
         return stack_->lastConfig.Profile;
       },
       "prod"},
      {"component updates", [](config::Config& c) { c.Server.NginxVersion = "1.26"; },
       [&] {
         (void)agent->checkUpdates();
         return stack_->lastConfig.Server.NginxVersion;
       },
       "1.26"},
      {"redis info", [](config::Config& c) { c.Server.RedisPort = 6390; },
       [&] { return std::to_string(agent->redisInfo().port); }, "6390"},
      {"configuration snapshot", [](config::Config& c) { c.Backup.Schedule = "daily"; },
       [&] { return agent->snapshot().Backup.Schedule; }, "daily"},
      {"database engines", [](config::Config& c) { c.Database.Engines = {"postgres"}; },
       [&] {
         auto e = agent->dbEngines();
         return e.defaultEngine + " of " + join(e.enabled.value_or(std::vector<std::string>{}), ",");
       },
       "postgres of postgres"},
      {"database list",
       [](config::Config& c) {
         c.Database.Engine = "mariadb";
         c.Database.Engines = {"mariadb"};
       },
       [&] {
         // The edit leaves mariadb as the only engine, so a reader still holding the old list
         // would go on listing postgres.
         auto pg = agent->dbList("postgres");
         auto maria = agent->dbList("mariadb");
         return fmt::format("postgres: {}; mariadb: {}", pg ? "listed" : pg.error().message(),
                            maria ? "listed" : maria.error().message());
       },
       "postgres: database engine is not enabled; mariadb: listed"},
  };
  // The edit is loaded and written without the agent, which therefore learns of it only if the
  // reader under test looks at the file.
  for (const auto& c : cases) {
    auto edited = config::Load(paths.ConfigFile());
    ASSERT_TRUE(edited) << c.reader;
    c.edit(*edited);
    qova::testing::writeText(paths.ConfigFile(), *config::marshal(*edited));
    EXPECT_EQ(c.read(), c.want) << c.reader;
  }

  // Same size, modification time put back: the change time still tells.
  const std::filesystem::path file = paths.ConfigFile();
  const auto mtime = std::filesystem::last_write_time(file);
  std::string text = this->file();
  // The port was set by the redis case above. "6391" is just as long as "6390", so the size of the
  // file does not give the edit away.
  const auto at = text.find("6390");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 4, "6391");
  {
    // Opening for both reading and writing does not truncate, so the text is overwritten in place
    // and the file stays the same one. The inner block closes the stream, and so writes out its
    // buffer, before the time is put back.
    std::ofstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out << text;
  }
  // Has to follow the write, which sets a new modification time. Putting the old one back itself
  // updates the change time, which cannot be set this way.
  std::filesystem::last_write_time(file, mtime);
  EXPECT_EQ(agent->redisInfo().port, 6391);
}

// The stack's error reaches the caller word for word, so a stop that left processes behind is not
// reported as done.
TEST_F(ConfigOps, DownFailsWhileProcessesStayAlive) {
  stack_->running = true;
  stack_->downError = Error("stop: still running after the stop limit: nginx");
  auto st = agent->down();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop: still running after the stop limit: nginx");
}

// What a controller pushes: only the settings that differ change, through
// the same validate, save, audit and restart steps as a change by hand.
TEST_F(ConfigOps, ADesiredConfigurationChangesOnlyWhatDiffers) {
  stack_->running = true;
  ASSERT_TRUE(agent->setWAF("block"));
  stack_->takeCalls();
  const auto beforeAudit = actions();

  // The WAF is already at "block", so of the two settings asked for only the profile differs and
  // is reported. One restart covers the whole push.
  auto changed = agent->applyDesiredConfig(desired("prod", "block"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->value_or(std::vector<std::string>{}), std::vector<std::string>{"profile"});
  EXPECT_EQ(actions().front(), "config.apply:profile");
  EXPECT_EQ(stack_->takeCalls(), (std::vector<std::string>{"check", "set_config", "down", "up"}));
  EXPECT_EQ(stack_->lastConfig, agent->snapshot());
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Profile, "prod");
  EXPECT_EQ(saved->Security.WAF, "block");

  // Everything already matches: no change, no audit entry, no restart.
  const auto afterAudit = actions();
  // Three ways to ask for nothing new: equal values, an equal profile with the rest left empty,
  // and all fields empty. The result is then a success that holds no list, which differs from a
  // failure.
  for (const fleet::DesiredConfig& same : {desired("prod", "block"), desired("prod"), desired("")}) {
    changed = agent->applyDesiredConfig(same);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_FALSE(changed->has_value());
  }
  EXPECT_EQ(actions(), afterAudit);
  EXPECT_TRUE(stack_->takeCalls().empty());
  // One row in all since the first push: the three that changed nothing added none.
  EXPECT_EQ(afterAudit.size(), beforeAudit.size() + 1);
}

TEST_F(ConfigOps, ADesiredConfigurationReportsEveryChangedKeyInOrder) {
  // The build's version is 8.3.1 and "8.3" is its channel, so the request is matched by channel.
  stack_->builds = {phpBuild("8.3.1", "8.3")};
  auto changed = agent->applyDesiredConfig(desired("prod", "detect", "8.3"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->value_or(std::vector<std::string>{}), (std::vector<std::string>{"profile", "waf", "php_version"}));
  // Three changed settings make one audit row, with the keys in a fixed order: profile, waf,
  // php_version.
  EXPECT_EQ(actions().front(), "config.apply:profile,waf,php_version");
  // A stopped stack is handed the configuration but not started.
  EXPECT_EQ(stack_->takeCalls(), (std::vector<std::string>{"set_config"}));
  EXPECT_FALSE(stack_->running);
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  // The selector is saved as it was asked for, not as the 8.3.1 it stands for at the moment. A
  // component update, by contrast, saves the exact version.
  EXPECT_EQ(saved->Server.DefaultPHPVersion, "8.3");
}

TEST_F(ConfigOps, ARefusedDesiredConfigurationChangesNothing) {
  stack_->running = true;
  stack_->builds = {phpBuild("8.2.7", "latest")};
  stack_->takeCalls();
  const std::string beforeFile = file();
  const config::Config before = agent->snapshot();
  const auto beforeAudit = actions();
  struct Case {
    fleet::DesiredConfig desired;
    std::string error;
  };
  // In the second and third case the leading fields are valid and only the last one is wrong.
  // Nothing may be applied by halves: "prod" must not stay behind when the php version finds no
  // build.
  for (const Case& c : {
           Case{desired("staging"), "invalid profile \"staging\""},
           Case{desired("prod", "strict"),
                "security.waf: invalid value \"strict\" (want off|detect|block|modsecurity)"},
           Case{desired("prod", "block", "9.9"),
                "no php build for \"9.9\" on this platform; this platform has: 8.2.7 (channels: latest)"},
       }) {
    SCOPED_TRACE(c.error);
    auto changed = agent->applyDesiredConfig(c.desired);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), c.error);
    EXPECT_EQ(agent->snapshot(), before);
    EXPECT_EQ(file(), beforeFile);
    EXPECT_EQ(actions(), beforeAudit);
    // The stack runs, yet it was not even asked to check: all three are refused before that step.
    EXPECT_TRUE(stack_->takeCalls().empty());
  }
}

TEST(AgentStart, StaleTemporaryFilesOfOurOwnAreRemoved) {
  TempDir dir;
  auto paths = platform::Resolve(dir.path().string());
  ASSERT_TRUE(paths.EnsureDirs());
  ASSERT_TRUE(config::LoadOrInit(paths.ConfigFile()));
  // What kill -9 during a save leaves behind.
  qova::testing::writeText(fs::path(paths.Config) / ".qova.yaml.tmp-AbC123", "half");
  qova::testing::writeText(fs::path(paths.Data) / ".api-token.tmp-xyz789", "half");
  // An ordinary file beside the leftovers, to show that the cleanup goes by the temporary name and
  // does not empty the folder.
  qova::testing::writeText(fs::path(paths.Config) / "notes.txt", "mine");
  // Deeper down too: a database password, a process record. The sites'
  // own files are theirs, whatever their names.
  const std::vector<fs::path> deeper = {fs::path(paths.Data) / "mariadb" / ".init.sql.tmp-Q1w2E3",
                                        fs::path(paths.Run) / "processes" / ".nginx.json.tmp-a1B2c3"};
  for (const auto& p : deeper) qova::testing::writeText(p, "half");
  const fs::path siteFile = fs::path(paths.WWWDir()) / "blog" / ".draft.tmp-ZZZZZZ";
  qova::testing::writeText(siteFile, "a site's own file");
  auto db = store::Store::Open(paths.DBFile());
  ASSERT_TRUE(db);
  // Making the agent is what cleans up; no start is needed. The leftovers therefore have to be in
  // place before this call, and the fake stack keeps real servers out of it.
  auto a = Agent::New(**db, Logger::discard(), *config::Load(paths.ConfigFile()), paths,
                      std::make_unique<FakeOrchestrator>(std::make_shared<FakeStack>()));
  ASSERT_TRUE(a);
  EXPECT_FALSE(fs::exists(fs::path(paths.Config) / ".qova.yaml.tmp-AbC123"));
  EXPECT_FALSE(fs::exists(fs::path(paths.Data) / ".api-token.tmp-xyz789"));
  EXPECT_TRUE(fs::exists(fs::path(paths.Config) / "notes.txt"));
  for (const auto& p : deeper) EXPECT_FALSE(fs::exists(p)) << p;
  // Its name has the same form as the files removed above, so only its place under the www folder
  // spares it.
  EXPECT_TRUE(fs::exists(siteFile));
}

}  // namespace
}  // namespace qova::agent
