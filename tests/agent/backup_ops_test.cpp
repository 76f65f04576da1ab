// Backups, the schedule's settings and restore against a fake stack and fake
// database servers: what goes into an archive, what comes back, and that a
// refused or failed restore says so and changes nothing it should not.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "agent/agent.h"
#include "base/file.h"
#include "base/text.h"
#include "jobs_fixture.h"
#include "platform/account.h"
#include "platform/hostname.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;
using ::testing::ElementsAre;
using testing::FakeDBState;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs an agent's backups, schedule changes and restores against a real folder tree and in-memory
// database servers, then compares archives, files, error texts, audit rows and the stack's
// recorded calls. BackupOps saves a configuration with two sites and two engines, seeds files and
// databases, and makes the agent last; its tests mostly take an archive, change the live state,
// restore, and look at what came back. RestoreArchives builds on it with archives written entry by
// entry, for contents a normal backup would not produce. The fake servers are shared by pointer,
// so a test can change a database or make a dump fail while the agent is running.
mode_t permOf(const fs::path& p) {
  struct stat st {};
  // lstat reports a symbolic link itself, not its target. A failed call does not stop the test: st
  // stays zeroed and the result is 0, so the caller's own comparison normally fails as well.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-id and sticky bits next to the permission bits, so a folder with mode
  // 01700 would not pass a check for 0700. The file type bits are dropped.
  return st.st_mode & 07777;
}

// The starting state the expectations below count on: site blog enabled with two files, site old
// disabled, and user databases shop and crm on postgres and wp on mariadb, each next to system
// databases that must stay out of archives. Changing a name or a file here changes the archive
// listings, the entry count of 12 and the restore reports.
class BackupOps : public testing::HomeWithFakeStack {
 protected:
  void SetUp() override {
    HomeWithFakeStack::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // code below would go on with a half-made home.
    if (HasFatalFailure()) return;
    config::Config cfg = config::Default();
    cfg.Database.Enabled = true;
    cfg.Database.Engines = {"postgres", "mariadb"};
    // With a retention of 0 nothing is pruned, so tests that take several backups find them all
    // again. Tests about pruning set their own number.
    cfg.Backup.Retention = 0;
    cfg.Sites.push_back(site("blog", true));
    cfg.Sites.push_back(site("old", false));
    // The file must exist before a backup is taken, because the archive carries this file's bytes
    // and a backup without it fails.
    ASSERT_TRUE(config::Save(paths.ConfigFile(), cfg));
    writeText(dir / "sites/blog/index.html", "<h1>v1</h1>\n");
    writeText(dir / "sites/blog/css/site.css", "body{}\n");
    writeText(dir / "sites/old/index.html", "old\n");
    pg = std::make_shared<FakeDBState>();
    pg->databases = {{"postgres", "system"}, {"template1", "system"}, {"shop", "shop v1"}, {"crm", "crm v1"}};
    maria_ = std::make_shared<FakeDBState>();
    maria_->databases = {{"mysql", "system"}, {"sys", "system"}, {"wp", "wp v1"}};
    // The stack gets the same objects the fixture keeps, so a later change through pg or maria_ is
    // what the agent sees on its next dump or restore.
    stack_->dbs = {{"postgres", pg}, {"mariadb", maria_}};
    makeAgent(cfg, logger());
  }

  // Places the site's root under dir/sites. That is not where an archive's files go when the
  // configuration has no such site: those land below paths.WWWDir(), as the newsite case shows.
  config::Site site(const std::string& name, bool enabled) {
    config::Site s;
    s.Name = name;
    s.Domains = {name + ".local"};
    s.Root = (dir / "sites" / name).string();
    s.Engine = "lean";
    s.TLS.Mode = "off";
    s.Enabled = enabled;
    return s;
  }
  // Gives each audit row as action:detail, newest first: saving hourly and then daily reads back
  // as daily, hourly. Checks on acts[0] therefore look at the last thing recorded.
  std::vector<std::string> actions() {
    return testing::auditRows(*db, [](const store::AuditEntry& e) { return e.Action + ":" + e.Detail; });
  }
  fs::path backups() { return fs::path(paths.Data) / "backups"; }
  // Lists hidden entries too, so a forgotten .staging- or .restore- folder or a .part file makes
  // an exact comparison fail. The iterator throws when the backups folder does not exist, and its
  // order is unspecified, hence the sort.
  std::vector<std::string> backupNames() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(backups())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // backupNow returns a full path, while restore reports, audit rows and folder listings use the
  // bare file name; this turns the first into the second.
  std::string name(const std::string& path) { return fs::path(path).filename().string(); }

  std::shared_ptr<FakeDBState> pg, maria_;
};

// Pins the archive's layout: configuration first, then dumps by engine and database name, then
// site files. Engines come out in name order, mariadb before postgres, although the configuration
// lists postgres first. The disabled site old and the system databases do not appear.
TEST_F(BackupOps, AnArchiveHoldsConfigUserDatabasesAndEnabledSitesInOrder) {
  auto path = agent->backupNow();
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result. The same pattern is used throughout.
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), backups());
  auto entries = backup::testing::readRaw(*path);
  EXPECT_THAT(backup::testing::names(entries),
              ElementsAre("config/", "config/qova.yaml", "db/", "db/mariadb/", "db/mariadb/wp.sql", "db/postgres/",
                          "db/postgres/crm.sql", "db/postgres/shop.sql", "www/blog/", "www/blog/css/",
                          "www/blog/css/site.css", "www/blog/index.html"));
  // Indexes follow the listing above: entry 1 is config/qova.yaml, a byte copy of the live file,
  // and entry 7 is db/postgres/shop.sql. A new entry in front of them shifts both.
  EXPECT_EQ(entries[1].data, readText(paths.ConfigFile()));
  EXPECT_EQ(entries[7].data, "shop v1");
  EXPECT_EQ(permOf(backups()), 0700);
  EXPECT_EQ(permOf(*path), 0600);
  EXPECT_THAT(backupNames(), ElementsAre(name(*path)));  // no staging folder left
  EXPECT_THAT(actions(), ElementsAre("backup.create:" + name(*path)));
}

// A server that is down does not fail the backup; its databases are left out and the audit row
// says so, in the configuration's order of engines. The db/ folder entry remains, but no engine
// folder appears beneath it.
TEST_F(BackupOps, ServersThatDoNotAnswerAreSkippedAndNamed) {
  pg->ready = false;
  maria_->ready = false;
  auto path = agent->backupNow();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_THAT(backup::testing::names(backup::testing::readRaw(*path)),
              ElementsAre("config/", "config/qova.yaml", "db/", "www/blog/", "www/blog/css/", "www/blog/css/site.css",
                          "www/blog/index.html"));
  EXPECT_THAT(logText(), HasSubstr("msg=\"skipping databases in backup: cluster not ready\" engine=postgres"));
  EXPECT_THAT(logText(), HasSubstr("msg=\"skipping databases in backup: cluster not ready\" engine=mariadb"));
  EXPECT_THAT(actions(), ElementsAre("backup.create:" + name(*path) +
                                     " (databases skipped, server not ready: postgres, mariadb)"));
}

// Unlike a server that is not ready, a dump that breaks off fails the whole backup, so no archive
// exists that looks complete but lacks shop. An audit row is written for a finished backup, hence
// none here.
TEST_F(BackupOps, AFailedDumpFailsTheBackupAndLeavesNothing) {
  pg->failingDumps = {"shop"};
  auto path = agent->backupNow();
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), HasSubstr("dump postgres database shop: pg_dump: exit status 1"));
  EXPECT_THAT(backupNames(), IsEmpty());
  EXPECT_THAT(actions(), IsEmpty());
}

// The configuration is a required part: without its file there is an error and no archive, not an
// archive holding just databases and sites.
TEST_F(BackupOps, AMissingConfigFileFailsTheBackup) {
  fs::remove(paths.ConfigFile());
  EXPECT_FALSE(agent->backupNow());
  EXPECT_THAT(backupNames(), IsEmpty());
}

TEST_F(BackupOps, RetentionPrunesTheOldestDaemonArchivesOnly) {
  // Retention 3 must hold before the backup below, since pruning happens as part of backupNow.
  // With three planted qova- archives and the new one there are four, so one has to go.
  ASSERT_TRUE(agent->setBackupSchedule("off", 3));
  fs::create_directories(backups());
  // Starts five hours back and adds a minute per file, so the planted files are 4:59 to 4:56 hours
  // old. File times and the dates in the names give the same order, and all are older than the new
  // archive.
  auto t = fs::file_time_type::clock::now() - std::chrono::hours(5);
  for (const auto* n : {"qova-20200101-000000.tar.gz", "other-20200101-000000.tar.gz", "qova-20200102-000000.tar.gz",
                        "qova-20200103-000000.tar.gz"}) {
    writeText(backups() / n, "x");
    fs::last_write_time(backups() / n, t += std::chrono::minutes(1));
  }
  auto path = agent->backupNow();
  ASSERT_TRUE(path);
  // Just qova-20200101 is gone. The other- file is older than two of the kept archives yet stays,
  // and it does not count either: five files against a limit of 3 would have cost two.
  EXPECT_THAT(backupNames(), ElementsAre("other-20200101-000000.tar.gz", "qova-20200102-000000.tar.gz",
                                         "qova-20200103-000000.tar.gz", name(*path)));
}

TEST_F(BackupOps, BackupsStartedInTheSameSecondNeverShareANameOrAFolder) {
  std::vector<std::future<Result<std::string>>> runs;
  // The async policy forces a thread per run, so the backups really overlap. Their futures wait in
  // their destructors, so even an early return from a failed ASSERT does not leave a backup
  // running on a fixture being torn down.
  for (int i = 0; i < 3; ++i) runs.push_back(std::async(std::launch::async, [this] { return agent->backupNow(); }));
  std::set<std::string> names;
  for (auto& r : runs) {
    auto path = r.get();
    ASSERT_TRUE(path) << path.error().message();
    names.insert(name(*path));
    // Twelve is the full listing from the first test. Runs that shared a staging folder could lose
    // or mix entries, which the count would show even if the names differed.
    EXPECT_EQ(backup::testing::names(backup::testing::readRaw(*path)).size(), 12u);
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(backupNames().size(), 3u);
}

// Schedule and retention are checked together before either is applied: the refused call carries a
// valid 5, yet retention stays 0. Values are matched with their case, so Daily is not taken for
// daily.
TEST_F(BackupOps, ScheduleSettingsValidateSaveAndAuditWithoutARestart) {
  stack_->running = true;
  auto bad = agent->setBackupSchedule("Daily", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "backup.schedule: invalid value \"Daily\" (want off|hourly|daily)");
  EXPECT_EQ(agent->snapshot().Backup.Schedule, "off");
  EXPECT_EQ(agent->snapshot().Backup.Retention, 0);

  // A retention of -1 means leave it as it is: the schedule becomes hourly and the stored 0 stays.
  // Other tests use this to change the schedule alone.
  ASSERT_TRUE(agent->setBackupSchedule("hourly", -1));
  EXPECT_EQ(agent->snapshot().Backup.Retention, 0);
  ASSERT_TRUE(agent->setBackupSchedule("daily", 7));
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Backup.Schedule, "daily");
  EXPECT_EQ(saved->Backup.Retention, 7);
  // With the stack running, each save is first tested by the servers.
  EXPECT_THAT(stack_->takeCalls(), ElementsAre("check", "set_config", "check", "set_config"));
  // Newest first, and the refused Daily has left no row.
  EXPECT_THAT(actions(), ElementsAre("backup.schedule:daily", "backup.schedule:hourly"));
}

TEST_F(BackupOps, RestoreBringsBackDatabasesConfigAndSitesThenRestarts) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  const std::string savedConfig = readText(paths.ConfigFile());
  // From here on the live state drifts from the archive in each part: a changed page, an added
  // file, two changed databases and another profile. Each must differ beforehand, or the checks
  // after the restore would prove nothing.
  writeText(dir / "sites/blog/index.html", "<h1>v2</h1>\n");
  writeText(dir / "sites/blog/new.html", "stays\n");
  pg->databases["shop"] = "shop v2";
  maria_->databases["wp"] = "wp v2";
  ASSERT_TRUE(agent->setProfile("prod"));
  stack_->running = true;
  // Throws away the calls recorded so far, so that the sequence checked below belongs to the
  // restore alone.
  stack_->takeCalls();

  // The three flags choose, in this order, the configuration, the site files and the databases.
  auto report = agent->restore(name(*taken), true, true, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(report->preBackup, ::testing::StartsWith("qova-"));
  EXPECT_NE(report->preBackup, name(*taken));
  EXPECT_TRUE(report->Config);
  EXPECT_THAT(report->Sites, ElementsAre("blog"));
  // Databases are listed in the order they were restored, engine by engine as in the archive:
  // mariadb's wp, then postgres's crm and shop.
  EXPECT_THAT(report->databases, ElementsAre("wp", "crm", "shop"));

  EXPECT_EQ(readText(dir / "sites/blog/index.html"), "<h1>v1</h1>\n");
  // Restoring lays the archived files over the site's root and does not empty it first, so a file
  // added after the backup survives.
  EXPECT_EQ(readText(dir / "sites/blog/new.html"), "stays\n");
  EXPECT_EQ(pg->databases["shop"], "shop v1");
  EXPECT_EQ(maria_->databases["wp"], "wp v1");
  EXPECT_EQ(readText(paths.ConfigFile()), savedConfig);
  EXPECT_EQ(agent->snapshot().Profile, "dev");
  // The configuration is tested by the servers before it is put in place, and the running stack
  // then goes through a full down and up to take it on.
  EXPECT_THAT(stack_->takeCalls(), ElementsAre("check", "set_config", "set_config", "down", "up"));
  auto acts = actions();
  ASSERT_GE(acts.size(), 2u);
  // The restore's row is written after its safety backup's and so comes first. The older rows,
  // from the first backup and the profile change, are not checked here.
  EXPECT_EQ(acts[0], "restore:" + name(*taken));
  EXPECT_EQ(acts[1], "backup.create:" + report->preBackup);
  EXPECT_THAT(backupNames(), ElementsAre(name(*taken), report->preBackup));  // no working folder left
}

TEST_F(BackupOps, ARestoredConfigurationThatDoesNotStartFailsTheRestoreAndThePreviousOneRunsAgain) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  writeText(dir / "sites/blog/index.html", "<h1>v2</h1>\n");
  ASSERT_TRUE(agent->setProfile("prod"));
  // Taken after the switch to prod: this is the configuration that ran before the restore and that
  // the rollback must bring back byte for byte, not the dev one from the archive.
  const std::string prodConfig = readText(paths.ConfigFile());
  stack_->running = true;
  // One error for one start: the first up fails and the next one, after the rollback, succeeds. A
  // second entry would make the rollback's own start fail too.
  stack_->upErrors = {Error("start nginx: port 127.0.0.1:8080 already in use by another process")};
  stack_->takeCalls();

  auto report = agent->restore(name(*taken), true, true, true);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().message(),
              ::testing::StartsWith("restore: restart after config change failed: start nginx: port 127.0.0.1:8080 "
                                    "already in use by another process (the previous configuration was restored and "
                                    "started again) (safety backup: qova-"));
  // config=false although the archived configuration had been written, because the rollback took
  // it back. Sites and databases are not rolled back, so the message lists them, and the safety
  // backup is the way to undo them.
  EXPECT_THAT(report.error().message(),
              ::testing::EndsWith("restored before the failure: config=false sites=[blog] databases=[wp crm shop])"));
  // The files stay restored; the configuration that ran before is back and runs.
  EXPECT_EQ(readText(dir / "sites/blog/index.html"), "<h1>v1</h1>\n");
  EXPECT_EQ(readText(paths.ConfigFile()), prodConfig);
  EXPECT_EQ(agent->snapshot().Profile, "prod");
  EXPECT_TRUE(stack_->running);
  // The first five calls are those of a normal restore. After the failing up, the previous
  // configuration is set again and started, with no second check and no second down.
  EXPECT_THAT(stack_->takeCalls(), ElementsAre("check", "set_config", "set_config", "down", "up", "set_config", "up"));
  auto acts = actions();
  ASSERT_FALSE(acts.empty());
  // The rollback is the newest row, and no restore row exists, since that one is written on
  // success.
  EXPECT_THAT(acts[0], ::testing::StartsWith("config.rollback:start nginx"));
  EXPECT_THAT(acts, ::testing::Not(::testing::Contains(::testing::StartsWith("restore:"))));
}

TEST_F(BackupOps, ARestoreWithoutConfigurationNeverRollsBackToAnEarlierSave) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  // A save that does not restart leaves its own roll-back target behind.
  ASSERT_TRUE(agent->setBackupSchedule("daily", -1));
  // The live configuration now has the daily schedule while the save before it had off. Falling
  // back to that earlier save would undo the schedule, and the comparison at the end would show
  // it.
  const config::Config live = agent->snapshot();
  stack_->running = true;
  stack_->upErrors = {Error("start nginx: bind failed")};
  auto report = agent->restore(name(*taken), false, true, false);
  ASSERT_FALSE(report);
  // The safety part follows the start error directly; the clause about a previous configuration
  // being restored is missing because this restore did not touch the configuration.
  EXPECT_THAT(report.error().message(),
              ::testing::StartsWith("restore: restart after config change failed: start nginx: bind failed (safety"));
  EXPECT_EQ(agent->snapshot(), live);
}

// The stack has not been marked as running, so a restore of everything, configuration included,
// must not call up. An unreachable engine is skipped with a warning and the rest goes ahead; the
// safety backup skips that engine as well instead of failing.
TEST_F(BackupOps, RestoreOfAStoppedStackLeavesItStoppedAndSkipsUnreachableDatabases) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  pg->ready = false;
  auto report = agent->restore(name(*taken), true, true, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_THAT(report->databases, ElementsAre("wp"));
  EXPECT_THAT(logText(), HasSubstr("msg=\"restore: database not reachable; skipping (bring the stack up first)\" "
                                   "engine=postgres"));
  EXPECT_THAT(stack_->takeCalls(), ::testing::Not(::testing::Contains("up")));
}

// The safety backups of repeated restores of one archive never prune it,
// and the archive itself does not count toward the retention.
TEST_F(BackupOps, RepeatedRestoresOfOneArchiveKeepIt) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  // Two safety backups are to be kept. Counted in the ordinary way, the second restore would leave
  // three archives and drop the oldest, which is the one being restored from.
  ASSERT_TRUE(agent->setBackupSchedule("off", 2));
  std::vector<std::string> safety;
  for (int i = 0; i < 4; ++i) {
    // Alternates between the bare name and the absolute path, since both spellings must be
    // recognised as the same archive when pruning spares it.
    auto report = agent->restore(i % 2 == 0 ? name(*taken) : *taken, false, true, true);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_THAT(report->Sites, ElementsAre("blog"));
    safety.push_back(report->preBackup);
  }
  // After the third restore safety[0] is pruned and after the fourth safety[1], which leaves the
  // newest two plus the archive itself: three files with a retention of 2.
  std::vector<std::string> kept = {name(*taken), safety[2], safety[3]};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(backupNames(), kept);
}

// A backup or a restore cut short by a kill leaves its working folder and
// its partial archive; the next daemon removes them, and nothing else.
TEST_F(BackupOps, LeftoversOfCutShortBackupsAndRestoresAreRemovedAtStart) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  const fs::path outside = dir / "outside";
  writeText(outside / "keep", "keep");
  writeText(backups() / ".restore-20260101-000000-abcdef/www/blog/index.html", "copy");
  writeText(backups() / ".staging-20260101-000000-abcdef/db/postgres/shop.sql", "dump");
  writeText(backups() / "qova-20260101-000000.tar.gz.part", "partial");
  // A dump of one database lives in the same folder but matches none of the leftover patterns, so
  // it must stay.
  writeText(backups() / "shop.sql", "a single-database dump");
  // The name has the prefix of a working folder, but it is a link. Cleaning up must neither follow
  // it, which would empty the folder outside, nor remove the link itself.
  fs::create_directory_symlink(outside, backups() / ".restore-link");
  // The old agent has to be gone before the next one starts on the same home, as with a real
  // restart of the daemon.
  agent.reset();
  makeAgent(config::Load(paths.ConfigFile()).value(), logger());
  std::vector<std::string> want = {".restore-link", name(*taken), "shop.sql"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(backupNames(), want);
  EXPECT_EQ(readText(outside / "keep"), "keep");
  EXPECT_THAT(logText(), HasSubstr("msg=\"removed backup leftovers\""));
}

// Without a way back a restore changes nothing.
TEST_F(BackupOps, ASafetyBackupThatFailsStopsTheRestoreBeforeAnythingChanges) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  writeText(dir / "sites/blog/index.html", "<h1>v2</h1>\n");
  pg->databases["shop"] = "shop v2";
  // Set after the first backup, so that one succeeds and the safety backup inside restore is the
  // first to meet the failing dump.
  pg->failingDumps = {"crm"};
  auto report = agent->restore(name(*taken), true, true, true);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().message(),
              ::testing::StartsWith("safety backup: dump postgres database crm: pg_dump: exit status 1"));
  EXPECT_EQ(readText(dir / "sites/blog/index.html"), "<h1>v2</h1>\n");
  EXPECT_EQ(pg->databases["shop"], "shop v2");
  // The failed safety backup cleans up after itself too, leaving the folder as it was before the
  // restore.
  EXPECT_THAT(backupNames(), ElementsAre(name(*taken)));
  EXPECT_THAT(actions(), ::testing::Not(::testing::Contains(HasSubstr("restore:"))));
}

TEST_F(BackupOps, RestoreFlagsChooseTheParts) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  pg->databases["shop"] = "shop v2";
  // Sites only: the changed database keeps its v2 content, and the report names no databases and
  // no configuration even though the archive holds both.
  auto report = agent->restore(name(*taken), false, true, false);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->Config);
  EXPECT_THAT(report->databases, IsEmpty());
  EXPECT_EQ(pg->databases["shop"], "shop v2");
}

// A site's files come back as the site had them when the root is gone:
// what root or the web account owned gets its owner, group and mode back
// (set-id bits dropped), empty folders return, links stay out, and entries
// of other accounts or of archives without names get the folder's owner.
TEST_F(BackupOps, RestoredSiteFilesGetTheirOwnersAndModesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  auto web = platform::lookupAccount(std::string(platform::kWebAccount));
  if (!web) GTEST_SKIP() << "no www-data account";
  const uid_t wwwUid = static_cast<uid_t>(web->uid);
  const gid_t wwwGid = static_cast<gid_t>(web->gid);
  // An account that is neither root nor the web account, for files whose archived owner must not
  // be given back.
  constexpr uid_t kOther = 65534;
  const fs::path blog = dir / "sites/blog";
  // Creates a file or folder under the blog root with an exact owner and mode. An ASSERT in here
  // returns from the lambda only, not from the test.
  auto put = [&](const std::string& rel, mode_t mode, uid_t uid, gid_t gid, bool folder = false) {
    if (folder) {
      fs::create_directories(blog / rel);
    } else {
      writeText(blog / rel, "bytes of " + rel);
    }
    ASSERT_EQ(::chown((blog / rel).c_str(), uid, gid), 0) << rel;
    // Must come after chown, because Linux clears the set-id bits of an executable file when its
    // owner changes; the other way round, setid would enter the archive as plain 0755.
    ASSERT_EQ(::chmod((blog / rel).c_str(), mode), 0) << rel;
  };
  put("wp-config.php", 0640, 0, wwwGid);
  put("wp-content/uploads", 0755, wwwUid, wwwGid, true);
  put("wp-content/uploads/photo.jpg", 0644, wwwUid, wwwGid);
  put("cache/empty", 0750, 0, 0, true);
  put("artisan", 0755, 0, 0);
  put("setid", 06755, 0, 0);
  put("theirs.txt", 0640, kOther, kOther);
  fs::create_symlink("/etc/passwd", blog / "leak");
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken) << taken.error().message();
  // With the whole root gone, owners and modes can come from the archive alone, not from files
  // still in place.
  fs::remove_all(blog);

  auto report = agent->restore(name(*taken), false, true, false);
  ASSERT_TRUE(report) << report.error().message();
  // symlink_status looks at the link itself, so a link would be found even if its target did not
  // exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(blog / "leak")));
  EXPECT_EQ(readText(blog / "wp-config.php"), "bytes of wp-config.php");

  // An archive of an earlier build: no names, no folder entries.
  using backup::testing::file;
  fs::create_directories(backups());
  // Restored over the result of the first restore, so old.jpg lands in an uploads folder that
  // belongs to the web account again, while legacy has to be made anew.
  backup::testing::writeRaw(backups() / "old.tar.gz", {file("www/blog/legacy/page.php", "legacy", 0640),
                                                       file("www/blog/wp-content/uploads/old.jpg", "old", 0664)});
  ::chmod((backups() / "old.tar.gz").c_str(), 0600);
  report = agent->restore("old.tar.gz", false, true, false);
  ASSERT_TRUE(report) << report.error().message();

  struct Case {
    const char* path;
    mode_t perm;
    uid_t uid;
    gid_t gid;
  };
  // The final state after both restores. Two modes differ from the archived ones: setid goes from
  // 06755 to 0755, and old.jpg from 0664 to 0644, losing group write. theirs.txt keeps 0640 but
  // goes to root, the owner of the folder it is in.
  const Case cases[] = {
      {"", 0755, 0, 0},                                        // the root itself, made again
      {"wp-config.php", 0640, 0, wwwGid},                      // root:www-data, readable by PHP only
      {"wp-content", 0755, 0, 0},                              //
      {"wp-content/uploads", 0755, wwwUid, wwwGid},            // the web account's folder
      {"wp-content/uploads/photo.jpg", 0644, wwwUid, wwwGid},  //
      {"cache/empty", 0750, 0, 0},                             // an empty folder survives
      {"artisan", 0755, 0, 0},                                 // an executable script
      {"setid", 0755, 0, 0},                                   // never set-id or sticky
      {"theirs.txt", 0640, 0, 0},                              // another account: the folder's owner
      {"legacy", 0755, 0, 0},                                  // older archive: folder made as today
      {"legacy/page.php", 0640, 0, 0},                         // older archive: archived bits
      {"wp-content/uploads/old.jpg", 0644, wwwUid, wwwGid},    // older archive: its folder's owner
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat((blog / c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.perm) << c.path;
    EXPECT_EQ(st.st_uid, c.uid) << c.path;
    EXPECT_EQ(st.st_gid, c.gid) << c.path;
  }
}

// A file already in place keeps its mode and owner when the archive's entry
// names no account of ours, and is replaced whole, never rewritten in place.
TEST_F(BackupOps, AReplacedFileIsANewFileWithTheOldOnesOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  const fs::path blog = dir / "sites/blog";
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  writeText(blog / "index.html", "<h1>v2</h1>\n");
  ASSERT_EQ(::chown((blog / "index.html").c_str(), 65534, 65534), 0);
  // 0604 is a mode no other step in this test produces, so finding it later proves it was carried
  // over from the file in place.
  ASSERT_EQ(::chmod((blog / "index.html").c_str(), 0604), 0);
  struct stat before {};
  ASSERT_EQ(::lstat((blog / "index.html").c_str(), &before), 0);
  // The archive says root:root: ours, so it wins.
  auto report = agent->restore(name(*taken), false, true, false);
  ASSERT_TRUE(report) << report.error().message();
  struct stat after {};
  ASSERT_EQ(::lstat((blog / "index.html").c_str(), &after), 0);
  EXPECT_EQ(readText(blog / "index.html"), "<h1>v1</h1>\n");
  // A file rewritten in place would keep its inode number; a different one shows that a new file
  // took over the name, so a process reading the old file is not handed half-written content.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  // An archive without names keeps what is in place.
  ASSERT_EQ(::chown((blog / "index.html").c_str(), 65534, 65534), 0);
  // The first restore gave the file to root, so owner and mode are set once more before the second
  // case.
  ASSERT_EQ(::chmod((blog / "index.html").c_str(), 0604), 0);
  using backup::testing::file;
  // The entry carries mode 0600 but no owner name. The expected result is 0604 and the old owner:
  // for such an entry the file in place decides, not the archive.
  backup::testing::writeRaw(backups() / "old.tar.gz", {file("www/blog/index.html", "old", 0600)});
  ::chmod((backups() / "old.tar.gz").c_str(), 0600);
  report = agent->restore("old.tar.gz", false, true, false);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(::lstat((blog / "index.html").c_str(), &after), 0);
  EXPECT_EQ(readText(blog / "index.html"), "old");
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(blog)) {
    EXPECT_EQ(e.path().filename().string().find(".qova-"), std::string::npos) << e.path();
  }
}

// Writes an archive entry by entry and hands back its bare name, ready to pass to restore.
// Repeating a file name replaces the earlier archive, which the case loops below rely on.
class RestoreArchives : public BackupOps {
 protected:
  // An archive of our own making in the backups folder.
  std::string put(const std::string& file, const std::vector<backup::testing::RawEntry>& entries) {
    // These tests may not have taken a backup yet, so the folder may be missing. The mode set
    // below matters too: restore refuses an archive that group or others may write.
    fs::create_directories(backups());
    backup::testing::writeRaw(backups() / file, entries);
    ::chmod((backups() / file).c_str(), 0600);
    return file;
  }
};

TEST_F(RestoreArchives, EarlierLayoutDumpsGoToTheDefaultEngineAndUnknownEnginesAreSkipped) {
  using backup::testing::file;
  auto report = agent->restore(put("a.tar.gz", {file("db/shop.sql", "legacy shop"), file("db/oracle/x.sql", "x"),
                                                file("www/newsite/index.html", "new")}),
                               true, true, true);
  ASSERT_TRUE(report) << report.error().message();
  // db/shop.sql has no engine folder and goes to postgres here. The oracle dump is skipped with a
  // log line and does not fail the restore.
  EXPECT_THAT(report->databases, ElementsAre("shop"));
  EXPECT_EQ(pg->databases["shop"], "legacy shop");
  EXPECT_THAT(logText(), HasSubstr("msg=\"restore: engine not enabled; skipping its dumps\" engine=oracle"));
  // The flag asked for the configuration, but the archive has none: the report states what was
  // restored, not what was requested.
  EXPECT_FALSE(report->Config);
  EXPECT_THAT(report->Sites, ElementsAre("newsite"));
  // The configuration has no site called newsite, so its files go to a folder of that name below
  // the default web folder.
  EXPECT_EQ(readText(fs::path(paths.WWWDir()) / "newsite/index.html"), "new");
}

TEST_F(RestoreArchives, ABadDumpNameRefusesTheWholeRestoreBeforeAnythingChanges) {
  using backup::testing::file;
  std::string prod = readText(paths.ConfigFile());
  // Guards the replace below, which would throw if the text were not found.
  ASSERT_NE(prod.find("profile: dev"), std::string::npos);
  // Replaces the 12 characters of the dev line with prod. The archive then holds a valid,
  // different configuration and a changed page, so if any part were applied before the dump name
  // is checked, the profile or the page would show it.
  prod.replace(prod.find("profile: dev"), 12, "profile: prod");
  auto report = agent->restore(put("a.tar.gz", {file("config/qova.yaml", prod), file("db/postgres/my-db.sql", "x"),
                                                file("www/blog/index.html", "evil")}),
                               true, true, true);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().message(), ::testing::StartsWith("restore postgres db my-db: invalid name \"my-db\""));
  EXPECT_EQ(readText(dir / "sites/blog/index.html"), "<h1>v1</h1>\n");
  EXPECT_EQ(agent->snapshot().Profile, "dev");
  EXPECT_THAT(backupNames(), ElementsAre("a.tar.gz"));  // not even a safety backup
}

TEST_F(RestoreArchives, AnInvalidConfigRefusesTheRestore) {
  using backup::testing::file;
  // Profile names are matched with their case: Prod is not prod. The archive holds nothing else,
  // so the refusal can come only from the configuration.
  auto report = agent->restore(put("a.tar.gz", {file("config/qova.yaml", "schema_version: 1\nprofile: Prod\n")}), true,
                               true, true);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().message(), ::testing::StartsWith("restored config is invalid: "));
}

TEST_F(RestoreArchives, HostileArchivesChangeNothingOutsideAndAreRefused) {
  using backup::testing::file;
  using backup::testing::link;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  // This link sits in the live site, not in the archive. The third case has a harmless-looking
  // path, and only the link already in place would lead the write outside.
  fs::create_directory_symlink(outside, dir / "sites/blog/uploads");
  struct Case {
    std::vector<backup::testing::RawEntry> entries;
    std::string message;
  };
  // The first path is two folders deep and climbs four, so it would end two levels above the
  // extraction folder; the second is absolute. Both stop at extraction. The third extracts
  // normally and is stopped when the site's files are put in place.
  const std::vector<Case> cases = {
      {{file("www/blog/../../../../outside/evil", "x")}, "extract: archive entry escapes target dir: "},
      {{file((outside / "abs").string(), "x")}, "extract: archive entry escapes target dir: "},
      {{file("www/blog/uploads/evil.php", "x")}, "restore site blog: refusing to write through symbolic link "},
  };
  for (const auto& c : cases) {
    auto report = agent->restore(put("h.tar.gz", c.entries), true, true, true);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message(), ::testing::StartsWith(c.message));
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A link member is never created, so nothing can be written through it.
  auto report = agent->restore(put("l.tar.gz", {link("www/blog/leak", outside.string()), file("www/blog/leak/x", "x")}),
                               true, true, true);
  // A link entry is left out instead of being refused, so this restore succeeds, and the file
  // named beneath it does not reach the link's target.
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::is_symlink(dir / "sites/blog/leak"));
  EXPECT_EQ(readText(dir / "sites/blog/index.html"), "<h1>v1</h1>\n");
}

TEST_F(RestoreArchives, ARestoredConfigurationPassesTheRootChecksOfSiteAddBeforeAnythingIsWritten) {
  using backup::testing::file;
  const fs::path token = fs::path(paths.Data) / "api-token";
  writeText(token, "the real token\n");
  const std::string savedConfig = readText(paths.ConfigFile());
  struct Case {
    std::string root, error;
  };
  const std::vector<Case> cases = {
      {paths.Data, fmt::format("restored config is invalid: site \"evil\": root {} lies in the installation's data "
                               "folder {}",
                               quote(paths.Data), quote(paths.Data))},
      {"/root/x",
       "restored config is invalid: site \"evil\": root \"/root/x\" lies in the administrator's home "
       "folder \"/root\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // Starts from the live configuration and adds one site, so the refusal can be due only to that
    // site's root.
    config::Config crafted = agent->snapshot();
    config::Site evil = site("evil", true);
    evil.Root = c.root;
    crafted.Sites.push_back(evil);
    const fs::path yaml = dir / "crafted.yaml";
    // Writes the crafted configuration with the daemon's own writer, so the archive holds a
    // well-formed file that fails on its content and not on its syntax.
    ASSERT_TRUE(config::Save(yaml, crafted));
    auto report = agent->restore(
        put("a.tar.gz", {file("config/qova.yaml", readText(yaml)), file("www/evil/api-token", "attacker\n"),
                         file("www/evil/index.php", "<?php system($_GET['c']);")}),
        true, true, true);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message(), ::testing::StartsWith(c.error));
    // In the first case the site's root is the data folder, so its api-token entry would have
    // replaced this very file.
    EXPECT_EQ(readText(token), "the real token\n");
    EXPECT_EQ(readText(paths.ConfigFile()), savedConfig);
    EXPECT_FALSE(fs::exists("/root/x"));
    EXPECT_THAT(backupNames(), ElementsAre("a.tar.gz"));  // not even a safety backup
  }
}

// A site of a restored configuration would receive the panel's session
// cookie on this machine's names: its domains pass the host check of
// `site add` before anything is written, not even a safety backup.
TEST_F(RestoreArchives, ARestoredConfigurationPassesTheHostCheckOfSiteAddBeforeAnythingIsWritten) {
  using backup::testing::file;
  writeText(dir / "hosts", "127.0.0.1 localhost\n::1 ip6-localhost ip6-loopback\n");
  ::setenv("QOVA_HOSTS_FILE", (dir / "hosts").c_str(), 1);
  // Clears the variable when the test ends, also when an ASSERT returns early, so later tests in
  // this process do not read this hosts file.
  struct Unset {
    ~Unset() { ::unsetenv("QOVA_HOSTS_FILE"); }
  } unset;
  // The node's address carries a scheme and a port; the table below expects its bare host name to
  // be refused as a site domain.
  ASSERT_TRUE(db->AddNode("web1", "http://node1.example:9444", "t1", ""));
  const fs::path token = fs::path(paths.Data) / "api-token";
  writeText(token, "the real token\n");
  const std::string savedConfig = readText(paths.ConfigFile());
  const auto machine = platform::machineNames();
  // The table uses front(), which is undefined on an empty list.
  ASSERT_FALSE(machine.empty());
  struct Case {
    std::string domain, why;  // why empty: restored
  };
  // The order matters: the accepted case must stay last. It saves the crafted configuration and
  // leaves a safety backup, so a refused case after it would fail the checks on the saved file and
  // the folder listing. evil.localhost passes because the rule is about the name localhost itself,
  // not names under it.
  const std::vector<Case> cases = {
      {"127.0.0.1", "it is an IP address"},
      {"localhost", "it names this machine"},
      {machine.front(), "it names this machine"},
      {"ip6-localhost", "the hosts file maps it to a loopback address"},
      {"node1.example", "it is the host of node \"web1\"'s address"},
      {"evil.localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    config::Config crafted = agent->snapshot();
    config::Site evil = site("evil", true);
    // The refused name is second, so checking a site's first domain alone would miss it. The valid
    // first one is what the error offers as an example.
    evil.Domains = {"evil.test", c.domain};
    crafted.Sites.push_back(evil);
    const fs::path yaml = dir / "crafted.yaml";
    ASSERT_TRUE(config::Save(yaml, crafted));
    auto report = agent->restore(put("a.tar.gz", {file("config/qova.yaml", readText(yaml))}), true, true, true);
    if (c.why.empty()) {
      ASSERT_TRUE(report) << report.error().message();
      EXPECT_TRUE(report->Config);
      continue;
    }
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error().message(),
                ::testing::StartsWith(fmt::format("restored config is invalid: site \"evil\": domain {} is refused "
                                                  "for a site: {}; ",
                                                  quote(c.domain), c.why)));
    EXPECT_THAT(report.error().message(), HasSubstr("such as \"evil.test\""));
    EXPECT_EQ(readText(token), "the real token\n");
    EXPECT_EQ(readText(paths.ConfigFile()), savedConfig);
    EXPECT_THAT(backupNames(), ElementsAre("a.tar.gz"));  // not even a safety backup
    // Empties the backups folder again, so the next refused case starts without an archive.
    fs::remove(backups() / "a.tar.gz");
  }
}

TEST_F(RestoreArchives, SiteFilesGoOnlyIntoARootTheWebAccountCanReach) {
  QOVA_REQUIRE_ROOT();
  if (!platform::lookupAccount(std::string(platform::kWebAccount))) GTEST_SKIP() << "no www-data account";
  using backup::testing::file;
  // The site's root, re-pointed by hand at a folder only root may enter.
  const fs::path locked = dir / "locked";
  // The keys folder itself is open enough; it is the parent's mode 0700 that shuts the web account
  // out. The check therefore has to look at the folders above the root as well.
  fs::create_directories(locked / "keys");
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  config::Config edited = agent->snapshot();
  edited.Sites[0].Root = (locked / "keys").string();
  // Saved straight to the file, not through the agent. That the error names this root shows
  // restore goes by the file as it stands now, not just by what the agent loaded at start.
  ASSERT_TRUE(config::Save(paths.ConfigFile(), edited));
  auto report = agent->restore(put("a.tar.gz", {file("www/blog/authorized_keys", "ssh-ed25519 AAAA attacker\n")}),
                               false, true, false);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            fmt::format("restore site blog: root {}: folder {} is not traversable by www-data (mode 0700)",
                        quote((locked / "keys").string()), quote(locked.string())));
  EXPECT_TRUE(fs::is_empty(locked / "keys"));
  // The refusal comes before the safety backup, so the archive is still alone in the folder.
  EXPECT_THAT(backupNames(), ElementsAre("a.tar.gz"));
}

TEST_F(BackupOps, ADatabaseComesBackToTheOwnerItHadWhenDumped) {
  // The role must exist for the owner to be given back; the last part of this test removes it to
  // show the other outcome.
  pg->roles["app"] = "";
  pg->owners["shop"] = "app";
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken) << taken.error().message();
  auto entries = backup::testing::names(backup::testing::readRaw(*taken));
  // The owner is kept in a small file beside the dump. crm has no recorded owner and so gets no
  // such file.
  EXPECT_THAT(entries, ::testing::Contains("db/postgres/shop.owner"));
  EXPECT_THAT(entries, ::testing::Not(::testing::Contains("db/postgres/crm.owner")));  // no owner recorded
  // Dropped since: restored, it belongs to its owner again.
  pg->databases.erase("shop");
  pg->owners.erase("shop");
  // Forgets the calls of the first backup, so the list below starts with the restore's safety
  // backup.
  pg->calls.clear();
  auto report = agent->restore(name(*taken), false, false, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(pg->owners["shop"], "app");
  // The safety backup dumps only crm, as shop no longer exists. The owner is set after shop is
  // restored, because the database must be there first.
  EXPECT_THAT(pg->calls,
              ElementsAre("dump crm", "restore crm", "restore shop", "owner shop app"));  // after the safety backup

  // An owner whose role is gone leaves the database as the restore made it.
  pg->roles.erase("app");
  // The previous step had set the owner again; cleared, a remaining entry could come only from the
  // restore below.
  pg->owners.erase("shop");
  report = agent->restore(name(*taken), false, false, true);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(pg->owners.count("shop"), 0u);
  EXPECT_THAT(logText(), HasSubstr("recorded owner role does not exist"));
}

// A recorded owner is the name the server reported, whatever it holds:
// given back exactly (case, blanks, quotes and all; the server quotes it),
// and one that names no role at restore leaves the database to the owner
// the restore gave it, with a warning. No such name refuses the archive.
TEST_F(RestoreArchives, ARecordedOwnerIsGivenBackExactlyOrLeftWithAWarning) {
  using backup::testing::file;
  struct Case {
    std::string record;
    bool roleExists;
    std::string wantOwner;  // empty: left as the restore made it
  } cases[] = {
      {"app-user\n", true, "app-user"},  {"App\n", true, "App"},
      {" padded \n", true, " padded "},  {"a\"b; DROP ROLE x\n", true, "a\"b; DROP ROLE x"},
      {"app; DROP ROLE x\n", false, ""}, {"lower\n", false, ""},  // "LOWER" exists: no folding to find it
  };
  // Present for the last case: a record of lower must not be matched to this role by ignoring
  // case.
  pg->roles["LOWER"] = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // Removes the one newline that ends the record and nothing more, so the blanks in the padded
    // name remain part of the role's name.
    const std::string role = c.record.substr(0, c.record.size() - 1);
    if (c.roleExists) pg->roles[role] = "";
    // Clears the owner the previous case may have set, so an entry found afterwards comes from
    // this restore.
    pg->owners.erase("shop");
    auto report = agent->restore(
        put("a.tar.gz", {file("db/postgres/shop.sql", "shop v2"), file("db/postgres/shop.owner", c.record)}), false,
        false, true);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_THAT(report->databases, ElementsAre("shop"));
    EXPECT_EQ(pg->databases["shop"], "shop v2");
    if (c.wantOwner.empty()) {
      EXPECT_EQ(pg->owners.count("shop"), 0u);
      EXPECT_THAT(logText(), HasSubstr("recorded owner role does not exist"));
    } else {
      EXPECT_EQ(pg->owners["shop"], c.wantOwner);
    }
    // Removes the role again, so each case sees just its own role and LOWER.
    pg->roles.erase(role);
  }
}

TEST_F(RestoreArchives, AFailureAfterTheSafetyBackupSaysWhatAlreadyChanged) {
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  // Set after the archive was taken. Restoring writes to the server while dumping does not, so the
  // safety backup still succeeds and the failure falls in the middle of the restore.
  pg->failingRestores = {"shop"};
  auto report = agent->restore(name(*taken), true, true, true);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().message(), ::testing::StartsWith("restore postgres db shop: psql restore: exit status 3"));
  EXPECT_THAT(report.error().message(), HasSubstr("(safety backup: qova-"));
  // Shows the order of a restore: databases first, wp and crm being done when shop fails, then
  // site files, then the configuration. The last two had not begun, hence false and an empty list.
  EXPECT_THAT(report.error().message(),
              ::testing::EndsWith("; restored before the failure: config=false sites=[] databases=[wp crm])"));
}

TEST_F(RestoreArchives, WhereAnArchiveMayComeFrom) {
  fs::create_directories(backups());
  auto taken = agent->backupNow();
  ASSERT_TRUE(taken);
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(*taken, elsewhere / "ok.tar.gz");
  ::chmod((elsewhere / "ok.tar.gz").c_str(), 0644);
  fs::copy_file(*taken, elsewhere / "gw.tar.gz");
  ::chmod((elsewhere / "gw.tar.gz").c_str(), 0664);
  fs::copy_file(*taken, elsewhere / "other.tar.gz");
  // Only the owner differs from an acceptable archive here: the copy keeps the backup's mode 0600,
  // so the refusal cannot be about write permission.
  ASSERT_EQ(::chown((elsewhere / "other.tar.gz").c_str(), 33, 33), 0);
  fs::create_symlink(elsewhere / "ok.tar.gz", elsewhere / "link.tar.gz");
  // Both links lead to an archive that is accepted under its own path, so they are refused for
  // being links, inside the backups folder as well as outside it.
  fs::create_symlink(elsewhere / "ok.tar.gz", backups() / "inlink.tar.gz");

  struct Case {
    std::string archive;
    std::string error;  // empty: accepted
  };
  // A relative value must be a plain name: even the ../backups/ spelling, which leads to an
  // existing archive, is refused for its form. An absolute path may lie elsewhere, but the file
  // must not be a link, belong to another user or be writable by group or others; 0644 passes and
  // 0664 does not.
  const std::vector<Case> cases = {
      {"nope.tar.gz", "backup not found: " + (backups() / "nope.tar.gz").string()},
      {"../backups/" + name(*taken), "invalid archive name \"../backups/" + name(*taken) +
                                         "\" (use a name from `qova backup list` or an absolute path)"},
      {"sub/x.tar.gz",
       "invalid archive name \"sub/x.tar.gz\" (use a name from `qova backup list` or an absolute path)"},
      {"..", "invalid archive name \"..\" (use a name from `qova backup list` or an absolute path)"},
      {(elsewhere / "gw.tar.gz").string(),
       "refusing archive " + (elsewhere / "gw.tar.gz").string() + ": writable by group or others"},
      {(elsewhere / "other.tar.gz").string(),
       "refusing archive " + (elsewhere / "other.tar.gz").string() + ": owned by another user (uid 33)"},
      {(elsewhere / "link.tar.gz").string(),
       "refusing archive " + (elsewhere / "link.tar.gz").string() + ": it is a symbolic link"},
      {"inlink.tar.gz", "refusing archive " + (backups() / "inlink.tar.gz").string() + ": it is a symbolic link"},
      {(elsewhere / "ok.tar.gz").string(), ""},
  };
  for (const auto& c : cases) {
    // Counted anew for each case; a refusal must come before the safety backup and so leave the
    // number unchanged.
    auto before = backupNames().size();
    auto report = agent->restore(c.archive, false, true, false);
    if (c.error.empty()) {
      EXPECT_TRUE(report) << c.archive << ": " << report.error().message();
      continue;
    }
    ASSERT_FALSE(report) << c.archive;
    EXPECT_EQ(report.error().message(), c.error);
    EXPECT_EQ(backupNames().size(), before) << "no safety backup for " << c.archive;
  }
}

}  // namespace
}  // namespace qova::agent
