// The root daemon never acts through a path that the web account can
// change. Each row runs one operation of the real daemon (as root) with a
// link planted in the web account's folders just before the step it
// attacks, pointing at a root-only canary (a 0600 file in a 0700 folder).
// Every row then checks the same things: the canary keeps its owner, mode
// and bytes, and its bytes are in no archive and no file the web account
// can read. A row plants its link either through what the web account
// itself runs (Composer's scripts run as www-data) or at a pause point the
// daemon waits at (QOVA_TEST_PAUSE_DIR / QOVA_TEST_PAUSE_AT) until the test
// releases it.
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.h"
#include "daemon_fixture.h"
#include "platform/account.h"
#include "platform/beneath.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

class RootPathsReal;

// One row: what it attacks, and the operation with the attack in place.
struct Attack {
  std::string name;
  std::function<void(RootPathsReal&)> run;
};

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.name; }

// A skeleton Laravel project for Composer's local path repository; its
// script runs as the web account inside the new project (as a package's
// own scripts do), `script` being the PHP code.
std::string skeletonComposerJson(const std::string& script) {
  std::string escaped;
  for (char c : script) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"name": "laravel/laravel", "type": "project", "version": "1.0.0", "require": {},)"
         R"( "scripts": {"post-root-package-install": ["@php -r \")" +
         escaped + R"(\""]}})";
}

constexpr std::string_view kArtisan = R"php(<?php
$cmd = $argv[1] ?? '';
if ($cmd === 'key:generate' || $cmd === 'migrate' || $cmd === 'schedule:run') { exit(0); }
exit(3);
)php";

class RootPathsReal : public ::testing::TestWithParam<Attack> {
 public:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "php", "/usr/sbin/mariadbd", "mariadb-install-db", "mariadb",
                          "/usr/bin/composer", "runuser", "tar");
    if (!fs::exists("/usr/share/wordpress/wp-load.php")) {
      if (qova::testing::inCi()) FAIL() << "WordPress is not installed";
      GTEST_SKIP() << "WordPress is not installed";
    }
    fs::permissions(daemon.home.path(), fs::perms(0755));
    fs::permissions(work.path(), fs::perms(0755));
    ::setenv("QOVA_HOSTS_FILE", (work.path() / "hosts").c_str(), 1);
    writeText(work.path() / "hosts", "127.0.0.1 localhost\n");
    // The canary: root's alone, beside the daemon's home.
    auto bytes = randomHexChars(32);
    ASSERT_TRUE(bytes);
    canaryBytes = "canary-" + *bytes;
    canaryDir = work.path() / "root-only";
    canary = canaryDir / "secret";
    fs::create_directories(canaryDir);
    writeText(canary, canaryBytes);
    fs::permissions(canaryDir, fs::perms(0700));
    fs::permissions(canary, fs::perms(0600));
    pauseDir = work.path() / "pause";
    fs::create_directories(pauseDir);
  }
  void TearDown() override {
    ::unsetenv("QOVA_HOSTS_FILE");
    ::unsetenv("COMPOSER_HOME");
    ::unsetenv(std::string(platform::fs::kPauseDirEnv).c_str());
    ::unsetenv(std::string(platform::fs::kPauseAtEnv).c_str());
  }

  // Composer finds laravel/laravel only in a local path repository holding
  // a skeleton whose script is `script`.
  void useSkeleton(const std::string& script) {
    const fs::path skeleton = work.path() / "skeleton";
    writeText(skeleton / "composer.json", skeletonComposerJson(script));
    writeText(skeleton / ".env.example", "APP_NAME=Laravel\nAPP_KEY=\nDB_CONNECTION=sqlite\n");
    writeText(skeleton / "artisan", std::string(kArtisan));
    writeText(skeleton / "public/index.php", "<?php echo 'skeleton';\n");
    shell("chmod -R a+rX '" + skeleton.string() + "'");
    const fs::path composerHome = work.path() / "composer-home";
    writeText(composerHome / "config.json",
              fmt::format(R"({{"repositories": [{{"packagist.org": false}}, {{"type": "path", "url": "{}", )"
                          R"("options": {{"symlink": false}}}}]}})",
                          skeleton.string()));
    shell("chown -R www-data:www-data '" + composerHome.string() + "'");
    ::setenv("COMPOSER_HOME", composerHome.c_str(), 1);
  }

  // The daemon stops at these pause points until released.
  void pauseAt(const std::string& names) {
    ::setenv(std::string(platform::fs::kPauseDirEnv).c_str(), pauseDir.c_str(), 1);
    ::setenv(std::string(platform::fs::kPauseAtEnv).c_str(), names.c_str(), 1);
  }

  void startDaemon() {
    config::Config cfg = daemon.stackConfig();
    cfg.Server.MariaDBPort = qova::testing::freePort();
    cfg.Database.Enabled = true;
    cfg.Database.Engines = {"mariadb"};
    ASSERT_NO_FATAL_FAILURE(daemon.serve(cfg));
  }

  // The qova command against the daemon: (exit status, output).
  std::pair<int, std::string> qova(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", daemon.home.path().string()});
    auto r = platform::run(Context::background(),
                           platform::Command{.program = (qova::testing::buildDir() / "qova").string(), .args = args});
    if (!r) return {-1, r.error().message()};
    return {r->status.code, r->output};
  }

  // Runs the command while `plant` waits for the pause point `point`, does
  // its planting and releases the daemon. False when the daemon never
  // stopped there.
  bool attackAtPause(const std::string& point, std::vector<std::string> args, const std::function<void()>& plant,
                     std::pair<int, std::string>* outcome) {
    auto running = std::async(std::launch::async, [&] { return qova(args); });
    const fs::path reached = pauseDir / (point + ".reached");
    bool stopped = false;
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (fs::exists(reached)) {
        stopped = true;
        break;
      }
    }
    if (stopped) plant();
    writeText(pauseDir / (point + ".release"), "");
    *outcome = running.get();
    return stopped;
  }

  // The site folder of `name` under the daemon's www folder.
  fs::path siteDir(const std::string& name) const { return fs::path(daemon.paths.WWWDir()) / name; }

  // Every check a row ends with.
  void expectCanaryKept() {
    struct stat st {};
    ASSERT_EQ(::lstat(canary.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u) << "canary owner";
    EXPECT_EQ(st.st_gid, 0u) << "canary group";
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "canary mode";
    EXPECT_EQ(readText(canary), canaryBytes);
    ASSERT_EQ(::lstat(canaryDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "canary folder owner";
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "canary folder mode";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(canaryDir)) ++entries;
    EXPECT_EQ(entries, 1u) << "nothing was written into the canary's folder";
    for (const auto& where : leaks()) ADD_FAILURE() << "the canary's bytes are in " << where;
  }

  // The files under the daemon's home and the test's folder (the canary
  // aside) that hold the canary's bytes and that the web account can read,
  // and every archive that holds them.
  std::vector<std::string> leaks() {
    std::vector<std::string> found;
    auto web = platform::lookupAccount("www-data");
    for (const fs::path& top : {daemon.home.path(), work.path()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const fs::path p = it->path();
        if (p == canary || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string name = p.filename().string();
        const bool archive =
            name.ends_with(".tar.gz") || name.ends_with(".tgz") || name.ends_with(".tar.zst") || name.ends_with(".tar");
        if (archive) {
          int status = 0;
          shell("tar -xOf '" + p.string() + "' 2>/dev/null | grep -qF '" + canaryBytes + "'", &status);
          if (status == 0) found.push_back("archive " + p.string());
          continue;
        }
        if (readText(p).find(canaryBytes) == std::string::npos) continue;
        if (web && readableBy(*web, p)) found.push_back(p.string() + " (readable by www-data)");
      }
    }
    return found;
  }

  static bool readableBy(const platform::Account& acc, const fs::path& p) {
    if (!platform::checkTraversable(p.parent_path().string(), acc.name)) return false;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (static_cast<int64_t>(st.st_uid) == acc.uid) return (st.st_mode & 0400) != 0;
    for (int64_t g : acc.groups) {
      if (static_cast<int64_t>(st.st_gid) == g) return (st.st_mode & 040) != 0;
    }
    return (st.st_mode & 04) != 0;
  }

  TempDir work;
  Daemon daemon;
  std::string canaryBytes;
  fs::path canaryDir, canary, pauseDir;
};

std::vector<Attack> attacks() {
  return {
      // Composer's script, run as the web account, leaves .env a link to
      // the canary when the daemon starts patching it.
      {"LaravelEnvIsALinkWhenThePatchStarts",
       [](RootPathsReal& t) {
         t.useSkeleton("symlink('" + t.canary.string() + "', '.env');");
         ASSERT_NO_FATAL_FAILURE(t.startDaemon());
         auto [status, out] = t.qova({"site", "add", "shop", "--app", "laravel", "--db-engine", "mariadb"});
         EXPECT_NE(status, 0) << out;
         EXPECT_NE(out.find("symbolic link"), std::string::npos) << out;
       }},
      // WordPress is in place; the uploads folder the daemon hands to the
      // web account has become a link to the canary's folder.
      {"WordPressUploadsIsALinkWhenProvisioningReachesIt",
       [](RootPathsReal& t) {
         t.pauseAt("wordpress-uploads");
         ASSERT_NO_FATAL_FAILURE(t.startDaemon());
         const fs::path uploads = t.siteDir("blog") / "wp-content/uploads";
         std::pair<int, std::string> outcome;
         bool stopped = t.attackAtPause(
             "wordpress-uploads", {"site", "add", "blog", "--app", "wordpress"},
             [&] {
               fs::remove_all(uploads);
               fs::create_directory_symlink(t.canaryDir, uploads);
             },
             &outcome);
         ASSERT_TRUE(stopped) << "the daemon never stopped before the uploads folder: " << outcome.second;
         EXPECT_NE(outcome.first, 0) << outcome.second;
         EXPECT_NE(outcome.second.find("symbolic link"), std::string::npos) << outcome.second;
       }},
      // Bounded stress: a web-account process flips .env between a file
      // and a link to the canary for as long as the provisioning runs.
      {"LaravelEnvFlippedByTheWebAccountThroughout",
       [](RootPathsReal& t) {
         t.useSkeleton("file_exists('.env') || copy('.env.example', '.env');");
         ASSERT_NO_FATAL_FAILURE(t.startDaemon());
         const fs::path project = t.siteDir("flip");
         const fs::path stop = t.work.path() / "stop-flipping";
         std::string flips;
         std::thread flipper([&] {
           // At most 200,000 rounds, and never past the provisioning's end;
           // the flips that took effect are counted for the record.
           flips = shell(
               fmt::format("runuser -u www-data -- sh -c 'exec 2>/dev/null; i=0; f=0; "
                           "while [ ! -e {0} ] && [ $i -lt 200000 ]; do i=$((i+1)); if [ -d {1} ]; then "
                           "ln -sfn {2} {1}/.env.l && mv -fT {1}/.env.l {1}/.env && f=$((f+1)); "
                           "printf \"APP_KEY=\\n\" > {1}/.env.f && mv -fT {1}/.env.f {1}/.env; fi; done; echo $f'",
                           stop.string(), project.string(), t.canary.string()));
         });
         auto [status, out] = t.qova({"site", "add", "flip", "--app", "laravel", "--db-engine", "mariadb"});
         writeText(stop, "");
         flipper.join();
         ::testing::Test::RecordProperty("flips", flips);
         ::testing::Test::RecordProperty("outcome", fmt::format("{}: {}", status, out));
       }},
  };
}

TEST_P(RootPathsReal, TheCanaryStaysRootsAlone) {
  GetParam().run(*this);
  if (HasFatalFailure()) return;
  expectCanaryKept();
}

INSTANTIATE_TEST_SUITE_P(Attacks, RootPathsReal, ::testing::ValuesIn(attacks()),
                         [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

}  // namespace
}  // namespace qova::cli::testing
