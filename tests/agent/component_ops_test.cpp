// Component updates, the automatic switch back, rollback and the catalogue,
// against a fake stack whose builds can fail after a start or not start.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "config/yaml.h"
#include "jobs_fixture.h"

namespace qova::agent {
namespace {

// Runs component updates and rollbacks on a fake stack whose manifest, installed builds and faults
// are set directly by the tests. The usual path is to start with nginx 1.0 as the latest build,
// publish 2.0, and then ask the agent to update. That order matters: the empty selector follows
// "latest", so publishing before the start would make 2.0 the build that runs. Outcomes are read
// from the returned report, the saved configuration, the versions the fake runs, and the audit and
// rollback rows in the database.
components::Artifact build(std::string component, std::string version, std::vector<std::string> channels = {}) {
  components::Artifact a;
  a.Component = std::move(component);
  a.Version = std::move(version);
  a.OS = "linux";
  a.Arch = "amd64";
  a.Channels = std::move(channels);
  return a;
}

class ComponentOps : public testing::DaemonOnFakeStack {
 protected:
  // Sets the starting point the tests count on: there is no apache and no postgres build, so a
  // request for apache is refused and its catalogue row is empty.
  void prepareStack(const config::Config& cfg) override {
    // nginx 1.0 is the latest build until a refresh publishes 2.0.
    stack_->builds = {build("nginx", "1.0", {"latest"}), build("php", "8.3", {"latest"}), build("php", "8.2", {"lts"})};
    stack_->installed = {"nginx 1.0"};
    stack_->lastConfig = cfg;
  }

  // Replaces the whole list, under the lock that guards it. nginx 1.0 stays on offer as "lts", so
  // a switch back can still find it, while php 8.2 is gone afterwards.
  void publishNginx2() {
    std::lock_guard lock(stack_->mu);
    stack_->builds = {build("nginx", "2.0", {"latest"}), build("nginx", "1.0", {"lts"}),
                      build("php", "8.3", {"latest"})};
  }
  // Drops the calls recorded during the start, so that a later look at the list sees only those of
  // the operation under test.
  void start() {
    ASSERT_TRUE(agent->up(Context::background()));
    stack_->takeCalls();
  }
  // The marker keeps a file that does not load apart from an empty version, which is a valid value
  // and means that none was chosen.
  std::string savedNginx() {
    auto c = config::Load(paths.ConfigFile());
    return c ? c->Server.NginxVersion : "<unreadable>";
  }
  // Rows come newest first, which is why the tests look at front() for the latest operation.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : db->ListAudit(100).value_or(std::vector<store::AuditEntry>{})) {
      out.push_back(e.Action + ":" + e.Detail);
    }
    return out;
  }
};

TEST_F(ComponentOps, RefusalsChangeNothing) {
  struct Case {
    std::string component, channel, want;
  };
  // Component names match exactly, so "Nginx" is refused. An empty channel reads as "latest", as
  // the apache message shows, and a refusal for want of a build lists what the platform does have.
  std::vector<Case> cases = {
      {"mariadb", "", "unknown component \"mariadb\" (want php|nginx|apache|postgres)"},
      {"redis", "latest", "unknown component \"redis\" (want php|nginx|apache|postgres)"},
      {"Nginx", "", "unknown component \"Nginx\" (want php|nginx|apache|postgres)"},
      {"nginx", "beta", "no nginx build for \"beta\" on this platform; this platform has: 1.0 (channels: latest)"},
      {"apache", "", "no apache build for \"latest\" on this platform; this platform has no build of it"},
  };
  for (const auto& c : cases) {
    auto r = agent->updateComponent(c.component, c.channel);
    ASSERT_FALSE(r) << c.component;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(actions().empty());
  start();
  // This failure comes later than those in the table: the build is found, but its install fails.
  // Nothing may have been saved by then, so the version stays empty and 1.0 goes on serving.
  stack_->installError = Error("disk full");
  publishNginx2();
  auto r = agent->updateComponent("nginx", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "install nginx 2.0: disk full");
  EXPECT_EQ(savedNginx(), "");
  EXPECT_EQ(stack_->runningVersions["nginx"], "1.0");
  EXPECT_FALSE(db->GetRollback("nginx"));
}

// With nothing running, the build that the empty selector names counts as the current one. That is
// 1.0, which is also the latest, so there is nothing to install, audit or record for a rollback.
TEST_F(ComponentOps, UpToDateWhenTheSelectedBuildIsTheTarget) {
  auto r = agent->updateComponent("nginx", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message, "already up to date (1.0)");
  EXPECT_EQ(r->active, "1.0");
  EXPECT_EQ(r->previous, "");
  EXPECT_FALSE(r->rolledBack);
  EXPECT_TRUE(actions().empty());
  EXPECT_FALSE(db->GetRollback("nginx"));
}

TEST_F(ComponentOps, StoppedStackKeepsTheUpdateAndStartsNothing) {
  // Pins the old version before 2.0 appears. On a stopped stack the empty selector would already
  // name 2.0 after the publishing, and the update would find nothing to do.
  ASSERT_TRUE(agent->useVersion("nginx", "1.0"));
  publishNginx2();
  stack_->takeCalls();
  auto r = agent->updateComponent("nginx", "latest");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message, "updated nginx 1.0 -> 2.0");
  EXPECT_EQ(r->previous, "1.0");
  EXPECT_EQ(r->active, "2.0");
  EXPECT_EQ(savedNginx(), "2.0");  // the exact version, not the channel
  EXPECT_FALSE(stack_->running);
  auto calls = stack_->takeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "up"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "install nginx 2.0"), 1);
  auto rec = db->GetRollback("nginx");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->selector, "1.0");
  EXPECT_EQ(rec->Version, "1.0");
  EXPECT_EQ(actions().front(), "component.update:nginx 1.0 -> 2.0");
}

// What an install warns of (an archive taken without a digest to check)
// reaches the caller, for an update and for the install of every component.
TEST_F(ComponentOps, TheInstallsWarningsGoWithTheReport) {
  const std::string warning = "installing UNVERIFIED component (no checksum in manifest): nginx 2.0 (sha256 ab)";
  auto report = agent->installComponents(Context::background());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->warnings.empty());
  // Has to come before publishNginx2, which drops the only php build on the "lts" channel.
  auto r = agent->updateComponent("php", "lts");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->warnings.empty());

  stack_->installWarnings = {warning};
  report = agent->installComponents(Context::background());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->warnings, std::vector<std::string>{warning});
  ASSERT_TRUE(agent->useVersion("nginx", "1.0"));
  publishNginx2();
  r = agent->updateComponent("nginx", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message, "updated nginx 1.0 -> 2.0");
  EXPECT_EQ(r->warnings, std::vector<std::string>{warning});
}

// Same call and same empty selector as in the up-to-date test, but here a process runs. Judged by
// the selector, 2.0 would be compared with 2.0; the running 1.0 is what makes this an update.
TEST_F(ComponentOps, WhatRunsCountsAfterTheManifestMovedTheChannel) {
  start();          // runs nginx 1.0 through the empty selector
  publishNginx2();  // "latest" now names 2.0, but 1.0 is what serves
  auto r = agent->updateComponent("nginx", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message, "updated nginx 1.0 -> 2.0");
  EXPECT_EQ(stack_->runningVersions["nginx"], "2.0");
  EXPECT_TRUE(stack_->running);
}

// The parameter picks the fault: true for a build that fails after its start, false for one that
// does not start at all.
class SwitchBack : public ComponentOps, public ::testing::WithParamInterface<bool> {};

TEST_P(SwitchBack, GoesBackToTheExactVersionThatRan) {
  {
    start();
    publishNginx2();
    // A process that fails after the start, or a start that fails.
    (GetParam() ? stack_->broken : stack_->unstartable).insert("nginx 2.0");
    auto r = agent->updateComponent("nginx", "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->rolledBack);
    EXPECT_EQ(r->message, "nginx 2.0 failed to start; rolled back to 1.0");
    // In this report previous names the build that failed and active the one that serves again,
    // the reverse of a successful update.
    EXPECT_EQ(r->previous, "2.0");
    EXPECT_EQ(r->active, "1.0");
    // The empty selector would name the failed build now: the exact one is kept.
    EXPECT_EQ(savedNginx(), "1.0");
    EXPECT_TRUE(stack_->running);
    EXPECT_EQ(stack_->runningVersions["nginx"], "1.0");
    EXPECT_TRUE(stack_->failed.empty());
    // A failed update leaves no rollback target, since 1.0 is already back in use.
    EXPECT_FALSE(db->GetRollback("nginx"));
    auto acts = actions();
    EXPECT_NE(std::find(acts.begin(), acts.end(), "component.update.failed:nginx 2.0 -> rolled back to 1.0"),
              acts.end());
  }
}
INSTANTIATE_TEST_SUITE_P(Failures, SwitchBack, ::testing::Bool());

TEST_F(ComponentOps, SwitchBackThatDoesNotStartIsAnError) {
  start();
  publishNginx2();
  // Both builds refuse to start, so the switch back fails as well. The call is then an error, not
  // a report with rolledBack set, yet the file still names 1.0.
  stack_->unstartable = {"nginx 2.0", "nginx 1.0"};
  auto r = agent->updateComponent("nginx", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "nginx 2.0 failed to start; rolled back to 1.0, but the stack did not start again: "))
      << r.error().message();
  EXPECT_EQ(savedNginx(), "1.0");
}

// The first rollback uses up the record, so a second call is refused and does not flip back to
// 2.0. An unknown component is refused by its name, before the missing record comes up.
TEST_F(ComponentOps, RollbackRestoresTheExactPreviousVersionOnce) {
  start();
  publishNginx2();
  ASSERT_TRUE(agent->updateComponent("nginx", ""));
  ASSERT_EQ(stack_->runningVersions["nginx"], "2.0");

  auto r = agent->rollbackComponent("nginx");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message, "rolled back nginx to 1.0");
  EXPECT_EQ(r->previous, "2.0");
  EXPECT_EQ(r->active, "1.0");
  EXPECT_EQ(savedNginx(), "1.0");
  EXPECT_EQ(stack_->runningVersions["nginx"], "1.0");
  EXPECT_EQ(actions().front(), "component.rollback:nginx -> 1.0");

  auto again = agent->rollbackComponent("nginx");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no rollback target recorded for nginx");
  auto unknown = agent->rollbackComponent("redis");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown component \"redis\" (want php|nginx|apache|postgres)");
}

// A component without a build keeps its row, with an empty version list, so the positions used
// below stay fixed. php's versions follow the manifest: 8.3 at index 0, 8.2 at index 1.
TEST_F(ComponentOps, CatalogListsTheFourComponentsInOrder) {
  auto list = agent->catalog();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.component);
  EXPECT_EQ(names, (std::vector<std::string>{"nginx", "apache", "php", "postgres"}));
  ASSERT_EQ((*list)[0].versions.size(), 1u);
  EXPECT_TRUE((*list)[0].versions[0].installed);
  EXPECT_TRUE((*list)[1].versions.empty());
  ASSERT_EQ((*list)[2].versions.size(), 2u);
  EXPECT_EQ((*list)[2].versions[1].channels, std::vector<std::string>{"lts"});
  EXPECT_FALSE((*list)[2].versions[1].installed);
}

TEST_F(ComponentOps, CheckUpdatesRefreshesTheManifestFirst) {
  auto rows = agent->checkUpdates();
  EXPECT_EQ(stack_->refreshes.load(), 1);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0].Latest, "1.0");
}

}  // namespace
}  // namespace qova::agent
