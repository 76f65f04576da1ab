// The backup commands against the real daemon, nginx, php-fpm, PostgreSQL
// and MariaDB: `backup now`, `backup list`, changes to the page, both
// databases and qova.yaml, then `backup restore --force` brings all of it
// back and the stack serves the old page again; hostile archives are
// refused and change nothing outside the installation.
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "db_content.h"
#include "capture.h"
#include "daemon_fixture.h"
#include "dezuv/dezuv.h"
#include "platform/account.h"
#include "platform/beneath.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using qova::testing::dumpText;
using qova::testing::freePort;
using qova::testing::loadValue;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::writeText;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(BackupReal, RestoreThroughTheDaemonBringsBackFilesDatabasesAndConfig) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "curl", "/usr/lib/postgresql/15/bin/postgres",
                        "/usr/sbin/mariadbd", "mariadb-install-db", "mariadb-admin", "mariadb");
  Daemon d;
  config::Config cfg = d.stackConfig();
  const int httpPort = d.httpPort;
  cfg.Server.PostgresPort = freePort();
  cfg.Server.MariaDBPort = freePort();
  cfg.Database.Enabled = true;
  cfg.Database.Engines = {"postgres", "mariadb"};
  config::Site blog;
  blog.Name = "blog";
  blog.Domains = {"blog.test"};
  blog.Root = (d.home / "www" / "blog").string();
  blog.Engine = config::kEngineLean;
  blog.TLS.Mode = config::kTlsOff;
  blog.Enabled = true;
  cfg.Sites.push_back(blog);
  // The page's text lives in a file that PHP reads on every request: PHP's
  // code cache may serve a rewritten script for up to two seconds.
  writeText(fs::path(blog.Root) / "index.php", "<?php readfile(__DIR__ . '/page.txt');");
  writeText(fs::path(blog.Root) / "page.txt", "page-v1");
  d.writeConfig(cfg);
  auto page = [&] {
    return shell(fmt::format("curl -s --max-time 20 -H 'Host: blog.test' http://127.0.0.1:{}/index.php", httpPort));
  };

  d.start();
  ASSERT_TRUE(d.waitHealth()) << d.output();
  auto r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  struct Down {
    std::function<void()> f;
    ~Down() { f(); }
  } down{[&] { (void)d.run({"down"}); }};
  ASSERT_EQ(page(), "page-v1");

  // The test reaches the databases as the daemon does.
  auto orch = dezuv::Orchestrator::New(d.paths, cfg, Logger::discard());
  ASSERT_TRUE(orch) << orch.error().message();
  auto pg = (*orch)->DBManager("postgres");
  auto maria = (*orch)->DBManager("mariadb");
  ASSERT_TRUE(pg && maria);
  const fs::path scratch = d.home / "scratch";
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms(0755));
  loadValue(**pg, "shop", "one", scratch);
  loadValue(**maria, "wp", "one", scratch);

  r = d.run({"backup", "now"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("Creating backup \\(config \\+ site docroots \\+ database dumps\\)\u2026\n"
                                          "Backup written to (/.*/backups/(qova-[0-9]{8}-[0-9]{6}\\.tar\\.gz))\n")))
      << r.out;
  const std::string archivePath = m[1], archive = m[2];
  EXPECT_EQ((fs::status(archivePath).permissions() & fs::perms::all), fs::perms(0600));

  r = d.run({"backup", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  const double mib = static_cast<double>(fs::file_size(archivePath)) / (1024.0 * 1024.0);
  EXPECT_THAT(r.out, MatchesRegex(fmt::format(
                         "{:<40} {:8.2f} MB  [0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}} [0-9]{{2}}:[0-9]{{2}}\n", archive, mib)));

  // Everything changes.
  writeText(fs::path(blog.Root) / "page.txt", "page-v2");
  loadValue(**pg, "shop", "two", scratch);
  loadValue(**maria, "wp", "two", scratch);
  r = d.run({"backup", "schedule", "daily", "--keep", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Backup schedule set to \"daily\" (keep 3).\n");
  ASSERT_EQ(page(), "page-v2");

  r = d.run({"backup", "restore", archive, "--force"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_THAT(r.out, MatchesRegex("Restoring \\(a pre-restore safety backup is taken first\\)\u2026\n"
                                  "Safety backup: qova-[0-9]{8}-[0-9]{6}\\.tar\\.gz\n"
                                  "Restored: config=true sites=\\[blog\\] databases=\\[wp shop\\]\n"));
  EXPECT_EQ(page(), "page-v1");
  EXPECT_THAT(dumpText(**pg, "shop", scratch), HasSubstr("one"));
  EXPECT_THAT(dumpText(**pg, "shop", scratch), Not(HasSubstr("two")));
  EXPECT_THAT(dumpText(**maria, "wp", scratch), HasSubstr("one"));
  EXPECT_THAT(dumpText(**maria, "wp", scratch), Not(HasSubstr("two")));
  auto saved = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Backup.Schedule, "off");
  EXPECT_EQ(saved->Backup.Retention, 7);

  // Hostile archives: refused, nothing outside the installation changes.
  const fs::path outside = d.home / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, fs::path(blog.Root) / "uploads");
  using backup::testing::file;
  using backup::testing::link;
  const std::vector<std::vector<backup::testing::RawEntry>> hostile = {
      {file("www/blog/../../../outside/evil.php", "x")},
      {file((outside / "abs.php").string(), "x")},
      {file("www/blog/uploads/evil.php", "x")},
      {link("www/blog/leak", outside.string()), file("www/blog/leak/../../../../outside/evil.php", "x")},
  };
  const fs::path elsewhere = d.home / "archives";
  fs::create_directories(elsewhere);
  for (size_t i = 0; i < hostile.size(); ++i) {
    const fs::path path = elsewhere / ("hostile-" + std::to_string(i) + ".tar.gz");
    backup::testing::writeRaw(path, hostile[i]);
    ::chmod(path.c_str(), 0600);
    r = d.run({"backup", "restore", path.string(), "--force"});
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_THAT(r.err, ::testing::StartsWith("error: ")) << path;
    EXPECT_TRUE(fs::is_empty(outside)) << path;
  }
  // A name that reaches out of the backups folder is no name.
  r = d.run({"backup", "restore", "../archives/hostile-0.tar.gz", "--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid archive name"));
  EXPECT_EQ(page(), "page-v1");
}

// The archive a test restores from outside the backups folder: root's own,
// writable by no one else.
fs::path archiveOf(const fs::path& path, const std::vector<backup::testing::RawEntry>& entries) {
  fs::create_directories(path.parent_path());
  backup::testing::writeRaw(path, entries);
  ::chmod(path.c_str(), 0600);
  return path;
}

std::vector<std::string> archivesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

config::Site siteAt(const std::string& name, const fs::path& root) {
  config::Site s;
  s.Name = name;
  s.Domains = {name + ".test"};
  s.Root = root.string();
  s.Engine = config::kEngineLean;
  s.TLS.Mode = config::kTlsOff;
  s.Enabled = true;
  return s;
}

// Serves `d` with one lean site, "blog", whose page says page-v1; its root.
fs::path serveBlog(Daemon& d) {
  config::Config cfg = d.config();
  const fs::path root = d.home / "www" / "blog";
  writeText(root / "index.php", "<?php echo 'page-v1';");
  cfg.Sites.push_back(siteAt("blog", root));
  d.serve(cfg);
  return root;
}

TEST(BackupReal, SiteFilesAreWrittenOnlyIntoRootsTheWebAccountMayServe) {
  QOVA_REQUIRE_ROOT();
  Daemon d;
  serveBlog(d);
  const fs::path locked = d.home / "locked";
  fs::create_directories(locked / "keys");
  ::chmod(locked.c_str(), 0700);

  // site add: the administrator's home and a folder www-data cannot pass.
  auto r = d.run({"site", "add", "x", "--root", "/root/x"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("root \"/root/x\" lies in the administrator's home folder \"/root\""));
  EXPECT_FALSE(fs::exists("/root/x"));
  r = d.run({"site", "add", "y", "--root", (locked / "y").string()});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err,
              HasSubstr(fmt::format("folder \"{}\" is not traversable by www-data (mode 0700)", locked.string())));
  EXPECT_FALSE(fs::exists(locked / "y"));

  // A folder with its own front page keeps it as the only index.
  const fs::path front = d.home / "front";
  writeText(front / "index.html", "<h1>mine</h1>");
  r = d.run({"site", "add", "front", "--root", front.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(front / "index.php"));
  EXPECT_FALSE(fs::exists(front / "info.php"));

  // A crafted archive whose configuration puts a site root in the data
  // folder, to overwrite the API token.
  const std::string token = d.token();
  ASSERT_FALSE(token.empty());
  const std::string configText = readText(d.paths.ConfigFile());
  auto crafted = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(crafted) << crafted.error().message();
  crafted->Sites.push_back(siteAt("evil", d.paths.Data));
  const fs::path yaml = d.home / "crafted.yaml";
  ASSERT_TRUE(config::Save(yaml, *crafted));
  using backup::testing::file;
  const fs::path evil = archiveOf(d.home / "archives" / "evil.tar.gz",
                                  {file("config/qova.yaml", readText(yaml)), file("www/evil/api-token", "attacker\n")});
  r = d.run({"backup", "restore", evil.string(), "--force"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr(fmt::format("restored config is invalid: site \"evil\": root {} lies in the "
                                           "installation's data folder",
                                           quote(d.paths.Data))));
  EXPECT_EQ(d.token(), token);
  EXPECT_EQ(readText(d.paths.ConfigFile()), configText);
  EXPECT_THAT(archivesIn(fs::path(d.paths.Data) / "backups"), ::testing::IsEmpty());  // no safety backup either

  // A sites-only restore after blog's root was re-pointed by hand at a
  // folder only root may enter.
  r = d.run({"backup", "now"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  auto archives = archivesIn(fs::path(d.paths.Data) / "backups");
  ASSERT_EQ(archives.size(), 1u);
  auto edited = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(edited);
  edited->Sites[0].Root = (locked / "keys").string();
  ASSERT_TRUE(config::Save(d.paths.ConfigFile(), *edited));
  r = d.run({"backup", "restore", archives[0], "--force", "--no-config", "--no-db"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr(fmt::format("restore site blog: root {}: folder {} is not traversable by www-data",
                                           quote((locked / "keys").string()), quote(locked.string()))));
  EXPECT_TRUE(fs::is_empty(locked / "keys"));
}

TEST(BackupReal, AnArchiveLargerThanTheDataFoldersFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("tar", "truncate", "mount", "umount");
  Daemon d;
  // The data folder on a small file system of its own.
  fs::create_directories(d.paths.Data);
  int status = 0;
  shell(fmt::format("mount -t tmpfs -o size=16m,mode=0711 qova-test {}", d.paths.Data), &status);
  ASSERT_EQ(status, 0) << "mount a tmpfs";
  struct Unmount {
    std::string dir;
    // Lazily: the daemon may still hold files there until it is gone.
    ~Unmount() { shell("umount -l " + dir); }
  } unmount{d.paths.Data};
  const fs::path blogRoot = serveBlog(d);

  // 64 MiB of holes: a few hundred bytes of archive.
  const fs::path stage = d.home / "stage";
  fs::create_directories(stage / "www/blog");
  shell(fmt::format("truncate -s 64M {}", (stage / "www/blog/big.bin").string()), &status);
  ASSERT_EQ(status, 0);
  const fs::path archive = d.home / "archives" / "sparse.tar.gz";
  fs::create_directories(archive.parent_path());
  shell(fmt::format("tar --sparse -czf {} -C {} www", archive.string(), stage.string()), &status);
  ASSERT_EQ(status, 0);
  ::chmod(archive.c_str(), 0600);
  ASSERT_LT(fs::file_size(archive), 4096u);

  auto r = d.run({"backup", "restore", archive.string(), "--force"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err, ::testing::MatchesRegex(fmt::format(
                         "error: archive sparse\\.tar\\.gz unpacks to 67108864 bytes; with the safety backup "
                         "\\([0-9]+ bytes\\) and the site files written beside the live ones \\([0-9]+ bytes\\) "
                         "the restore needs [0-9]+ bytes, more than the [0-9]+ bytes free for it \\(the free space of "
                         "the file system holding {}, less 5 %\\); free some space first\n",
                         d.paths.Data)));
  EXPECT_FALSE(fs::exists(blogRoot / "big.bin"));
  EXPECT_THAT(archivesIn(fs::path(d.paths.Data) / "backups"), ::testing::IsEmpty());
  EXPECT_EQ(readText(blogRoot / "index.php"), "<?php echo 'page-v1';");
}

// A small file system of its own at `dir` (made when missing), unmounted
// when the test ends.
struct Tmpfs {
  std::string dir;
  Tmpfs(const fs::path& at, const std::string& size) : dir(at.string()) {
    fs::create_directories(at);
    int status = 0;
    shell(fmt::format("mount -t tmpfs -o size={},mode=0755 qova-test {}", size, dir), &status);
    mounted = status == 0;
  }
  // Lazily: the daemon may still hold files there until it is gone.
  ~Tmpfs() {
    if (mounted) shell("umount -l " + dir);
  }
  bool mounted = false;
};

std::string sha(const fs::path& file) { return shell("sha256sum < " + file.string()); }

// Random bytes (gzip cannot shrink them) of `mib` MiB at `path`.
void randomFile(const fs::path& path, int mib) {
  int status = 0;
  shell(fmt::format("head -c {}M /dev/urandom > {}", mib, path.string()), &status);
  ASSERT_EQ(status, 0);
}

// A restore whose safety backup would not fit on the data folder's file
// system is refused before the safety backup, and nothing changes.
TEST(BackupReal, ARestoreWithoutRoomForItsSafetyBackupChangesNothing) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("mount", "umount", "head", "sha256sum");
  Daemon d;
  Tmpfs data(d.paths.Data, "16m");
  ASSERT_TRUE(data.mounted);
  const fs::path blogRoot = serveBlog(d);
  ASSERT_NO_FATAL_FAILURE(randomFile(blogRoot / "big.bin", 17));
  const std::string bigSha = sha(blogRoot / "big.bin");
  using backup::testing::file;
  const fs::path archive =
      archiveOf(d.home / "archives" / "small.tar.gz", {file("www/blog/index.php", "<?php echo 'page-v0';")});

  auto r = d.run({"backup", "restore", archive.string(), "--force"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("the restore needs")) << r.err;
  EXPECT_EQ(readText(blogRoot / "index.php"), "<?php echo 'page-v1';");
  EXPECT_EQ(sha(blogRoot / "big.bin"), bigSha);
  EXPECT_THAT(archivesIn(fs::path(d.paths.Data) / "backups"), ::testing::IsEmpty());
}

// A site file is written beside its target and renamed into place: a disk
// that fills up half-way through leaves every file old or new, never cut.
TEST(BackupReal, ARestoreThatRunsOutOfRoomLeavesEverySiteFileWhole) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("mount", "umount", "head", "sha256sum");
  Daemon d;
  Tmpfs data(d.paths.Data, "96m");
  ASSERT_TRUE(data.mounted);
  const fs::path blogRoot = d.home / "www" / "blog";
  Tmpfs site(blogRoot, "18m");
  ASSERT_TRUE(site.mounted);
  serveBlog(d);
  // The archive's files: a new front page, 20 MiB of new bytes, a last page.
  const fs::path stage = d.home / "stage";
  fs::create_directories(stage);
  ASSERT_NO_FATAL_FAILURE(randomFile(stage / "big.bin", 20));
  using backup::testing::file;
  const fs::path archive =
      archiveOf(d.home / "archives" / "new.tar.gz",
                {file("www/blog/a.txt", "a-v2"), file("www/blog/big.bin", readText(stage / "big.bin")),
                 file("www/blog/z.txt", "z-v2")});
  // The live site: 15 MiB that the 18 MiB file system cannot hold twice.
  writeText(blogRoot / "a.txt", "a-v1");
  writeText(blogRoot / "z.txt", "z-v1");
  ASSERT_NO_FATAL_FAILURE(randomFile(blogRoot / "big.bin", 15));
  const std::string bigSha = sha(blogRoot / "big.bin");

  auto r = d.run({"backup", "restore", archive.string(), "--force"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("no space left on device")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("(safety backup: qova-")) << r.err;
  EXPECT_EQ(readText(blogRoot / "a.txt"), "a-v2");
  EXPECT_EQ(sha(blogRoot / "big.bin"), bigSha);
  EXPECT_EQ(readText(blogRoot / "z.txt"), "z-v1");
  for (const auto& e : fs::directory_iterator(blogRoot)) {
    EXPECT_EQ(e.path().filename().string().find(".qova-"), std::string::npos) << e.path();
  }
}

// The web account can swap a site root it may write beside for a link at
// any moment. Each row plants the link before the step it attacks and
// points it at a root-only canary (a 0600 file in a 0700 folder); the
// canary must keep its owner, mode and bytes, and its bytes must appear in
// no archive and no file the web account can read.
struct RootSwap {
  const char* name;
  // Runs the attacked operation with the link in place; `root` is the
  // site's root, `canaryDir` the folder the link points at.
  std::function<void(Daemon&, const fs::path& root, const fs::path& canaryDir)> attack;
};

void PrintTo(const RootSwap& row, std::ostream* os) { *os << row.name; }

class BackupRootSwapReal : public ::testing::TestWithParam<RootSwap> {};

TEST_P(BackupRootSwapReal, ARootSwappedForALinkNeverReachesTheCanary) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("runuser", "grep");
  auto web = platform::lookupAccount("www-data");
  ASSERT_TRUE(web);
  Daemon d;
  // The site lives in a folder the web account owns.
  const fs::path webDir = d.home / "webdir";
  fs::create_directories(webDir / "blog");
  ASSERT_EQ(::chown(webDir.c_str(), static_cast<uid_t>(web->uid), static_cast<gid_t>(web->gid)), 0);
  const fs::path root = webDir / "blog";
  writeText(root / "index.php", "<?php echo 'page-v1';");
  // The canary lies inside the data folder, beside the API token.
  const fs::path canaryDir = fs::path(d.paths.Data) / "canary";
  const std::string canaryBytes = "canary-" + std::to_string(::getpid()) + "-" + GetParam().name;
  writeText(canaryDir / "secret", canaryBytes);
  ::chmod(canaryDir.c_str(), 0700);
  ::chmod((canaryDir / "secret").c_str(), 0600);

  config::Config cfg = d.config();
  cfg.Sites.push_back(siteAt("blog", root));
  d.writeConfig(cfg);
  GetParam().attack(d, root, canaryDir);

  struct stat st {};
  ASSERT_EQ(::lstat((canaryDir / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readText(canaryDir / "secret"), canaryBytes);
  EXPECT_EQ(archivesIn(canaryDir), std::vector<std::string>{"secret"});
  ASSERT_EQ(::lstat(canaryDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // In no archive, listed or not.
  const fs::path backups = fs::path(d.paths.Data) / "backups";
  for (const auto& name : archivesIn(backups)) {
    if (!name.ends_with(".tar.gz")) continue;
    for (const auto& e : backup::testing::readRaw(backups / name)) {
      EXPECT_EQ(e.data.find(canaryBytes), std::string::npos) << name << ": " << e.name;
    }
  }
  // In no file the web account can read.
  int status = 0;
  const std::string found =
      shell(fmt::format("runuser -u www-data -- grep -rlF -e '{}' {} 2>/dev/null", canaryBytes, d.home.path().string()),
            &status);
  EXPECT_EQ(found, "");
}

const RootSwap kRootSwaps[] = {
    {"BackupOfARootThatIsALinkIntoTheDataFolder",
     [](Daemon& d, const fs::path& root, const fs::path& canaryDir) {
       d.start();
       ASSERT_TRUE(d.waitHealth()) << d.output();
       fs::remove_all(root);
       fs::create_directory_symlink(canaryDir, root);
       auto r = d.run({"backup", "now"});
       ASSERT_EQ(r.code, 0) << r.err << d.output();
       EXPECT_THAT(d.output(), HasSubstr("skipping site in backup: its root cannot be opened safely"));
       EXPECT_THAT(d.output(), HasSubstr("site=blog"));
     }},
    {"RestoreWhoseRootIsSwappedAfterItsSafetyBackup",
     [](Daemon& d, const fs::path& root, const fs::path& canaryDir) {
       const fs::path pauses = d.home / "pauses";
       fs::create_directories(pauses);
       ::setenv(std::string(platform::fs::kPauseDirEnv).c_str(), pauses.c_str(), 1);
       ::setenv(std::string(platform::fs::kPauseAtEnv).c_str(), "restore-after-safety-backup", 1);
       d.start();
       ::unsetenv(std::string(platform::fs::kPauseDirEnv).c_str());
       ::unsetenv(std::string(platform::fs::kPauseAtEnv).c_str());
       ASSERT_TRUE(d.waitHealth()) << d.output();
       writeText(root / ".ssh/authorized_keys", "ssh-ed25519 attacker");
       auto r = d.run({"backup", "now"});
       ASSERT_EQ(r.code, 0) << r.err << d.output();
       auto archives = archivesIn(fs::path(d.paths.Data) / "backups");
       ASSERT_EQ(archives.size(), 1u);
       auto restore = std::async(std::launch::async, [&d, name = archives[0]] {
         return d.run({"backup", "restore", name, "--force"});
       });
       const fs::path reached = pauses / "restore-after-safety-backup.reached";
       for (int i = 0; i < 3000 && !fs::exists(reached); ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
       const bool paused = fs::exists(reached);
       EXPECT_TRUE(paused) << "the restore never stopped after its safety backup";
       // The checked root goes away; a link to the canary takes its name.
       fs::rename(root, root.parent_path() / "blog.moved");
       fs::create_directory_symlink(canaryDir, root);
       writeText(pauses / "restore-after-safety-backup.release", "");
       r = restore.get();
       EXPECT_EQ(r.code, 0) << r.err << d.output();
       EXPECT_FALSE(fs::exists(canaryDir / ".ssh"));
       // The files went into the folder that was checked.
       EXPECT_EQ(readText(root.parent_path() / "blog.moved/.ssh/authorized_keys"), "ssh-ed25519 attacker");
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, BackupRootSwapReal, ::testing::ValuesIn(kRootSwaps),
                         [](const ::testing::TestParamInfo<RootSwap>& info) { return std::string(info.param.name); });

TEST(BackupReal, ADroppedDatabaseComesBackToItsOwner) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "/usr/lib/postgresql/15/bin/postgres", "psql");
  Daemon d;
  config::Config cfg = d.stackConfig();
  cfg.Server.PostgresPort = freePort();
  cfg.Database.Enabled = true;
  cfg.Database.Engines = {"postgres"};
  d.serve(cfg);
  auto r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  struct Down {
    std::function<void()> f;
    ~Down() { f(); }
  } down{[&] { (void)d.run({"down"}); }};

  r = d.run({"db", "user-add", "app", "--password", "app-pass-1234"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = d.run({"db", "create", "shop", "--owner", "app"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The app's own connection, as the site would make it.
  auto asApp = [&](const std::string& sql) {
    int status = 0;
    std::string out = shell(fmt::format("PGPASSWORD=app-pass-1234 psql -X -At -h 127.0.0.1 -p {} -U app -d shop "
                                        "-v ON_ERROR_STOP=1 -c \"{}\" 2>&1",
                                        cfg.Server.PostgresPort, sql),
                            &status);
    return std::make_pair(status, out);
  };
  ASSERT_EQ(asApp("CREATE TABLE orders (id int)").first, 0);
  ASSERT_EQ(asApp("INSERT INTO orders VALUES (7)").first, 0);
  // A database of a role made outside qova, under a name that only a
  // quoted identifier can hold.
  auto asSuperuser = [&](const std::string& sql) {
    const fs::path file = d.home / "superuser.sql";
    writeText(file, sql);
    int status = 0;
    std::string out = shell(
        fmt::format("PGPASSWORD=$(cat {}) psql -X -At -h 127.0.0.1 -p {} -U postgres -d postgres "
                    "-v ON_ERROR_STOP=1 -f {} 2>&1",
                    (fs::path(d.paths.Data) / "pg/superuser.pwd").string(), cfg.Server.PostgresPort, file.string()),
        &status);
    return std::make_pair(status, out);
  };
  auto made = asSuperuser("CREATE ROLE \"app-user\";\nCREATE DATABASE legacy OWNER \"app-user\";\n");
  ASSERT_EQ(made.first, 0) << made.second;

  r = d.run({"backup", "now"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  auto archives = archivesIn(fs::path(d.paths.Data) / "backups");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_THAT(backup::testing::names(backup::testing::readRaw(fs::path(d.paths.Data) / "backups" / archives[0])),
              ::testing::Contains("db/postgres/shop.owner"));
  r = d.run({"db", "drop", "shop"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = d.run({"db", "drop", "legacy"});
  ASSERT_EQ(r.code, 0) << r.err;

  r = d.run({"backup", "restore", archives[0], "--force", "--no-config", "--no-sites"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_THAT(r.out, HasSubstr("databases=[legacy shop]"));
  EXPECT_EQ(asSuperuser("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'legacy';"),
            std::make_pair(0, std::string("app-user\n")));
  auto owner = asApp("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'shop'");
  EXPECT_EQ(owner, std::make_pair(0, std::string("app\n")));
  EXPECT_EQ(asApp("SELECT id FROM orders"), std::make_pair(0, std::string("7\n")));
  auto created = asApp("CREATE TABLE refunds (id int)");
  EXPECT_EQ(created.first, 0) << created.second;
}

}  // namespace
}  // namespace qova::cli::testing
