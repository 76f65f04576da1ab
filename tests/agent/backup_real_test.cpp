// Backup and restore of a real stack: Debian's PostgreSQL and MariaDB beside
// nginx and php-fpm serving a lean site. A backup, then changes to the page,
// both databases and qova.yaml, then a restore that brings all of it back
// while the stack serves the old page again.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "archive_fixture.h"
#include "db_content.h"
#include "stack_fixture.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using qova::testing::dumpText;
using qova::testing::loadValue;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Takes one live stack through backup, change and restore, in that order, since each later check
// leans on the state left before it. Every store under test first gets a first value and is
// archived, then gets a second one, so a first value seen after the restore can only have come
// from the archive. ASSERT guards steps the rest builds on, EXPECT the separate outcomes. The last
// part gives archives with escaping paths to the same restore call while the stack still serves.
TEST(BackupRealStack, RestoreBringsBackSiteDatabasesAndConfigAndTheOldPage) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl", "/usr/lib/postgresql/15/bin/postgres", "/usr/sbin/mariadbd",
                        "mariadb-install-db", "mariadb-admin", "mariadb");
  dezuv::testing::Stack st;
  st.cfg.Sites = {st.site("blog", "lean", "page-v1")};
  // The page's text lives in a file that PHP reads on every request: PHP's
  // code cache may serve a rewritten script for up to two seconds.
  const fs::path blogRoot = st.cfg.Sites[0].Root;
  qova::testing::writeText(blogRoot / "index.php", "<?php readfile(__DIR__ . '/page.txt');");
  qova::testing::writeText(blogRoot / "page.txt", "page-v1");
  st.cfg.Database.Enabled = true;
  st.cfg.Database.Engines = {"postgres", "mariadb"};
  // Ports are picked at run time, so a database server already listening on a default port does
  // not get in the way.
  st.cfg.Server.PostgresPort = qova::testing::freePort();
  st.cfg.Server.MariaDBPort = qova::testing::freePort();
  ASSERT_TRUE(config::Save(st.paths.ConfigFile(), st.cfg));
  auto opened = store::Store::Open(st.paths.DBFile());
  ASSERT_TRUE(opened);
  auto made = Agent::New(**opened, Logger::discard(), st.cfg, st.paths);
  ASSERT_TRUE(made) << made.error().message();
  Agent& agent = **made;
  // Stops the stack on every way out, also when an ASSERT returns early. It is declared after the
  // agent and the store, so it is destroyed first, while both still exist.
  struct Down {
    Agent& a;
    ~Down() { (void)a.down(); }
  } down{agent};
  const fs::path scratch = st.home.path() / "scratch";
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms(0755));

  auto up = agent.up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(st.get("blog.test"), "page-v1");
  auto orch = dezuv::Orchestrator::New(st.paths, agent.snapshot(), Logger::discard());
  ASSERT_TRUE(orch);
  auto pg = (*orch)->DBManager("postgres");
  auto maria = (*orch)->DBManager("mariadb");
  ASSERT_TRUE(pg && maria);
  loadValue(**pg, "shop", "one", scratch);
  loadValue(**maria, "wp", "one", scratch);

  auto taken = agent.backupNow();
  ASSERT_TRUE(taken) << taken.error().message();
  auto listed = agent.backupList();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // backupNow gives a full path and the list a bare file name; the restore below takes the bare
  // name.
  EXPECT_EQ((*listed)[0].Name, fs::path(*taken).filename().string());
  EXPECT_EQ((*listed)[0].Size, static_cast<int64_t>(fs::file_size(*taken)));
  auto entries = backup::testing::names(backup::testing::readRaw(*taken));
  EXPECT_THAT(entries, ::testing::IsSupersetOf(
                           {"config/qova.yaml", "db/mariadb/wp.sql", "db/postgres/shop.sql", "www/blog/index.php"}));

  qova::testing::writeText(blogRoot / "page.txt", "page-v2");
  loadValue(**pg, "shop", "two", scratch);
  loadValue(**maria, "wp", "two", scratch);
  ASSERT_TRUE(agent.setBackupSchedule("daily", 3));
  // Proves the change is live. Without it, "page-v1" after the restore could simply be the page
  // that had never changed.
  ASSERT_EQ(st.get("blog.test"), "page-v2");

  auto report = agent.restore(fs::path(*taken).filename().string(), true, true, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(report->preBackup, ::testing::StartsWith("qova-"));
  EXPECT_TRUE(report->Config);
  EXPECT_THAT(report->Sites, ::testing::ElementsAre("blog"));
  EXPECT_THAT(report->databases, UnorderedElementsAre("shop", "wp"));

  EXPECT_EQ(st.get("blog.test"), "page-v1");
  EXPECT_THAT(dumpText(**pg, "shop", scratch), HasSubstr("one"));
  // Finding "one" is not enough: a dump loaded on top of the current rows could hold both values.
  // The missing "two" shows that the content was replaced.
  EXPECT_THAT(dumpText(**pg, "shop", scratch), Not(HasSubstr("two")));
  EXPECT_THAT(dumpText(**maria, "wp", scratch), HasSubstr("one"));
  EXPECT_THAT(dumpText(**maria, "wp", scratch), Not(HasSubstr("two")));
  // The schedule was "daily" just before the restore, so "off" comes from the archived file.
  // Memory and disk are checked apart, because the agent holds a copy of its own.
  EXPECT_EQ(agent.snapshot().Backup.Schedule, "off");
  auto saved = config::Load(st.paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Backup.Schedule, "off");

  // A hostile archive is refused and changes nothing, in or outside.
  const fs::path outside = st.home.path() / "outside";
  fs::create_directories(outside);
  // The site now holds a link that leads out of it, so the third archive below needs no ".." to
  // reach the outside folder.
  fs::create_directory_symlink(outside, fs::path(st.cfg.Sites[0].Root) / "uploads");
  const fs::path backups = fs::path(st.paths.Data) / "backups";
  using backup::testing::file;
  using backup::testing::link;
  // Four ways out: climbing with "..", an absolute path, a link already on disk, and a link the
  // archive brings itself. In the first, "www/blog" is two levels deep and three steps up end one
  // level above the archive's root.
  const std::vector<std::vector<backup::testing::RawEntry>> hostile = {
      {file("www/blog/../../../outside/evil.php", "x")},
      {file((outside / "abs.php").string(), "x")},
      {file("www/blog/uploads/evil.php", "x")},
      {link("www/blog/leak", outside.string()), file("www/blog/leak/../../../../outside/evil.php", "x")},
  };
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::string name = "hostile-" + std::to_string(i) + ".tar.gz";
    backup::testing::writeRaw(backups / name, hostile[i]);
    ::chmod((backups / name).c_str(), 0600);
    auto refused = agent.restore(name, true, true, true);
    EXPECT_FALSE(refused) << name;
    // A refusal alone would not do, as a restore could write a file and fail afterwards. Looking
    // after each archive also ties a stray file to the one that left it.
    EXPECT_TRUE(fs::is_empty(outside)) << name;
  }
  EXPECT_EQ(st.get("blog.test"), "page-v1");
}

}  // namespace
}  // namespace qova::agent
