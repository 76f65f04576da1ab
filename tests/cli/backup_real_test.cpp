// The backup commands against the real daemon, nginx, php-fpm, PostgreSQL
// and MariaDB: `backup now`, `backup list`, changes to the page, both
// databases and qova.yaml, then `backup restore --force` brings all of it
// back and the stack serves the old page again; hostile archives are
// refused and change nothing outside the installation.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "db_content.h"
#include "capture.h"
#include "daemon_fixture.h"
#include "dezuv/dezuv.h"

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
  writeText(fs::path(blog.Root) / "index.php", "<?php echo 'page-v1';");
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
  writeText(fs::path(blog.Root) / "index.php", "<?php echo 'page-v2';");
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

}  // namespace
}  // namespace qova::cli::testing
