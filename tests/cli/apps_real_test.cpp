// App provisioning for real: `qova site add --app` against a daemon that
// trusts the test key, with nginx, php-fpm, MariaDB and PostgreSQL running.
// The installers' entries come from a manifest signed with the test key;
// their files are offline copies made here: WordPress zipped from Debian's
// package, a WP-CLI stand-in that installs through WordPress's own install
// function, Debian's Composer with a local path repository holding a small
// Laravel-shaped skeleton.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app_fixtures.h"
#include "capture.h"
#include "client/types.h"
#include "components/manifest.h"
#include "daemon_fixture.h"
#include "file_server.h"
#include "platform/account.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using agent::testing::installerEntry;
using agent::testing::writeZip;
using agent::testing::ZipEntries;
using qova::testing::freePort;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

// WP-CLI's stand-in for `core install`: the password from standard input
// (--prompt=admin_password), then WordPress's own wp_install().
constexpr std::string_view kWPInstall = R"php(<?php
$opts = [];
foreach (array_slice($argv, 3) as $a) {
  if (preg_match('/^--([^=]+)=(.*)$/s', $a, $m)) { $opts[$m[1]] = $m[2]; } else { $opts[ltrim($a, '-')] = true; }
}
if (($opts['prompt'] ?? '') === 'admin_password') { $opts['admin_password'] = rtrim(fgets(STDIN), "\n"); }
$u = parse_url($opts['url']);
$_SERVER['HTTP_HOST'] = $u['host'] . (isset($u['port']) ? ':' . $u['port'] : '');
$_SERVER['SERVER_NAME'] = $u['host'];
$_SERVER['REQUEST_URI'] = '/';
define('WP_INSTALLING', true);
require $opts['path'] . '/wp-load.php';
require_once ABSPATH . 'wp-admin/includes/upgrade.php';
$r = wp_install($opts['title'], $opts['admin_user'], $opts['admin_email'], true, '', wp_slash($opts['admin_password']));
if (is_wp_error($r)) { fwrite(STDERR, 'Error: ' . $r->get_error_message() . "\n"); exit(1); }
echo "Success: WordPress installed successfully.\n";
)php";

// The Laravel-shaped skeleton's artisan: key:generate sets APP_KEY,
// migrate creates the migrations table in the database .env names.
constexpr std::string_view kArtisan = R"php(<?php
$envFile = __DIR__ . '/.env';
$env = [];
foreach (file($envFile, FILE_IGNORE_NEW_LINES) as $line) {
  if (preg_match('/^([A-Z_]+)=(.*)$/', $line, $m)) { $env[$m[1]] = $m[2]; }
}
$cmd = $argv[1] ?? '';
if ($cmd === 'key:generate') {
  $key = 'base64:' . base64_encode(random_bytes(32));
  file_put_contents($envFile, preg_replace('/^APP_KEY=.*$/m', 'APP_KEY=' . $key, file_get_contents($envFile)));
  echo "Application key set successfully.\n"; exit(0);
}
if ($cmd === 'migrate') {
  $dsn = $env['DB_CONNECTION'] === 'pgsql' ? 'pgsql' : 'mysql';
  $dsn .= ':host=' . $env['DB_HOST'] . ';port=' . $env['DB_PORT'] . ';dbname=' . $env['DB_DATABASE'];
  $pdo = new PDO($dsn, $env['DB_USERNAME'], $env['DB_PASSWORD']);
  $pdo->exec('CREATE TABLE migrations (id INTEGER PRIMARY KEY, migration VARCHAR(255))');
  echo "Migrated.\n"; exit(0);
}
if ($cmd === 'schedule:run') { file_put_contents(__DIR__ . '/scheduled', date('c')); exit(0); }
exit(3);
)php";

// The entry of one installer in the manifest's own JSON form.
client::Json entryJSON(const components::Artifact& a) {
  return {{"component", a.Component}, {"version", a.Version}, {"os", a.OS},         {"arch", a.Arch},
          {"channels", a.Channels},   {"url", a.URL},         {"source", a.Source}, {"sha256", a.SHA256}};
}

class AppsReal : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "php", "curl", "psql", "/usr/lib/postgresql/15/bin/postgres",
                          "/usr/sbin/mariadbd", "mariadb-install-db", "mariadb", "/usr/bin/composer");
    // Debian's WordPress and its default theme are files, not programs.
    for (const char* file :
         {"/usr/share/wordpress/wp-load.php", "/usr/share/wordpress/wp-content/themes/twentytwentythree/theme.json"}) {
      if (fs::exists(file)) continue;
      if (qova::testing::inCi()) FAIL() << file << " is not installed";
      GTEST_SKIP() << file << " is not installed";
    }
    fs::permissions(d_.home.path(), fs::perms(0755));
    fs::permissions(work_.path(), fs::perms(0755));
    ::setenv("QOVA_SOURCES", (work_.path() / "sources").c_str(), 1);
    ::setenv("QOVA_HOSTS_FILE", (work_.path() / "hosts").c_str(), 1);
    writeText(work_.path() / "hosts", "127.0.0.1 localhost\n");
    makeInstallers();
  }
  void TearDown() override {
    ::unsetenv("QOVA_SOURCES");
    ::unsetenv("QOVA_HOSTS_FILE");
    ::unsetenv("COMPOSER_HOME");
  }

  void makeInstallers() {
    const fs::path src = work_.path() / "sources";
    fs::create_directories(src);
    // WordPress as its release archive lays it out, from Debian's files
    // (links followed, as an archive holds their content).
    ZipEntries tree;
    const fs::path wp = "/usr/share/wordpress";
    for (auto it = fs::recursive_directory_iterator(wp, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(wp).string();
      if (rel == "wp-config.php" || rel == ".htaccess") continue;
      std::error_code ec;
      if (fs::is_directory(it->path(), ec)) {
        tree.emplace_back("wordpress/" + rel + "/", "");
      } else if (fs::is_regular_file(it->path(), ec)) {
        tree.emplace_back("wordpress/" + rel, readText(it->path()));
      }
    }
    writeZip(src / "wordpress.zip", tree);
    writeText(src / "wp-cli.phar", std::string(kWPInstall));
    // Debian's Composer finds its libraries beside its own folder; in the
    // cache it must be told where they are.
    writeText(src / "composer.phar",
              replaceAll(readText("/usr/bin/composer"), "__DIR__ . '/../share/php/", "'/usr/share/php/"));
    for (const char* f : {"wordpress.zip", "wp-cli.phar", "composer.phar"}) fs::permissions(src / f, fs::perms(0644));

    // Composer sees only a local path repository with the skeleton.
    const fs::path skeleton = work_.path() / "skeleton";
    writeText(
        skeleton / "composer.json",
        R"({"name": "laravel/laravel", "type": "project", "version": "1.0.0", "require": {},)"
        R"( "scripts": {"post-root-package-install": ["@php -r \"file_exists('.env') || copy('.env.example', '.env');\""]}})");
    writeText(skeleton / ".env.example",
              "APP_NAME=Laravel\nAPP_KEY=\nAPP_URL=http://localhost\n\nDB_CONNECTION=sqlite\n# DB_HOST=127.0.0.1\n"
              "# DB_PORT=3306\n# DB_DATABASE=laravel\n# DB_USERNAME=root\n# DB_PASSWORD=\n");
    writeText(skeleton / "artisan", std::string(kArtisan));
    writeText(skeleton / "public/index.php", "<?php echo 'laravel skeleton on ' . PHP_VERSION;\n");
    shell("chmod -R a+rX '" + skeleton.string() + "'");
    const fs::path composerHome = work_.path() / "composer-home";
    writeText(composerHome / "config.json",
              fmt::format(R"({{"repositories": [{{"packagist.org": false}}, {{"type": "path", "url": "{}",)"
                          R"( "options": {{"symlink": false}}}}]}})",
                          skeleton.string()));
    ASSERT_TRUE(platform::handOver(composerHome.string(), "www-data", platform::PathKind::Folder));
    ASSERT_TRUE(platform::handOver((composerHome / "config.json").string(), "www-data", platform::PathKind::File));
    ::setenv("COMPOSER_HOME", composerHome.c_str(), 1);
  }

  // The built-in catalogue plus the three installers (`wordpressDigest`
  // in place of the archive's own when given), signed with the test key.
  void publishManifest(const std::string& wordpressDigest = "") {
    client::Json doc = client::Json::parse(components::defaultManifestDocument());
    const fs::path src = work_.path() / "sources";
    doc["artifacts"].push_back(entryJSON(installerEntry("wordpress", src / "wordpress.zip", wordpressDigest)));
    doc["artifacts"].push_back(entryJSON(installerEntry("wp-cli", src / "wp-cli.phar")));
    doc["artifacts"].push_back(entryJSON(installerEntry("composer", src / "composer.phar")));
    fs::create_directories(work_.path() / "dist");
    writeText(work_.path() / "dist" / "manifest.json", doc.dump(2));
    auto signedManifest = execute({"release", "sign", "--key-file", std::string(QOVA_TEST_DATA) + "/release-test.key",
                                   (work_.path() / "dist" / "manifest.json").string()});
    ASSERT_EQ(signedManifest.code, 0) << signedManifest.err;
  }

  void startDaemon() {
    d_.program = qova::testing::buildDir() / "qova_testkey";
    cfg = d_.stackConfig();
    cfg.Server.PostgresPort = freePort();
    cfg.Server.MariaDBPort = freePort();
    cfg.Database.Enabled = true;
    cfg.Database.Engines = {"postgres", "mariadb"};
    cfg.Components.ManifestURL = server.url("/manifest.json");
    ASSERT_NO_FATAL_FAILURE(d_.serve(cfg));
    // The refresher adopts the signed manifest right after the start.
    const fs::path cached = fs::path(d_.paths.Data) / "manifest.json";
    for (int i = 0; i < 200 && !fs::exists(cached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(cached)) << d_.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // The qova command against the daemon: (exit status, output).
  std::pair<int, std::string> qova(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", d_.home.path().string()});
    auto r = platform::run(Context::background(),
                           platform::Command{.program = (qova::testing::buildDir() / "qova").string(), .args = args});
    if (!r) return {-1, r.error().message()};
    return {r->status.code, r->output};
  }

  // One page through nginx: the status code and the body; https pages
  // carry the site's self-signed certificate.
  std::pair<int, std::string> page(const std::string& url, const std::string& extra = "") {
    std::string out =
        shell(fmt::format("curl -sk {} --max-time 60 -o - -w '\\n%{{header_json}}\\n%{{http_code}} %{{redirect_url}}' "
                          "--resolve '*:{}:127.0.0.1' "
                          "--resolve '*:{}:127.0.0.1' '{}'",
                          extra, d_.httpPort, d_.httpsPort, url));
    auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {0, out};
    // A redirect names its target after the body, for the failure message.
    return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut) + "\n[" + out.substr(cut + 1) + "]"};
  }

  std::string sql(const std::string& engine, const std::string& database, const std::string& text) {
    auto [status, infoText] = qova({"db", "info", "--json", "--engine", engine});
    auto info = client::Json::parse(infoText, nullptr, false);
    if (status != 0 || info.is_discarded()) return infoText;
    const std::string pw = info["password"], user = info["superuser"], host = info["host"];
    const int64_t port = info["port"];
    if (engine == "postgres") {
      return shell(fmt::format("PGPASSWORD='{}' psql -h {} -p {} -U {} -d {} -tAqc \"{}\" 2>&1", pw, host, port, user,
                               database, text));
    }
    return shell(fmt::format("MYSQL_PWD='{}' mariadb --no-defaults -h {} -P {} -u {} -N -B {} -e \"{}\" 2>&1", pw, host,
                             port, user, database, text));
  }

  TempDir work_;
  FileServer server{work_.path() / "dist"};
  Daemon d_;
  config::Config cfg;
};

TEST_F(AppsReal, WordPressAndLaravelSitesInOneRequestEach) {
  publishManifest();
  startDaemon();
  auto [status, out] = qova({"site", "add", "blog", "--app", "wordpress", "--local"});
  ASSERT_EQ(status, 0) << out << d_.output();
  const std::string url = fmt::format("https://blog.local:{}", d_.httpsPort);
  EXPECT_NE(out.find("Wordpress provisioned: \"blog\" at [blog.local]\n  URL:      " + url + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  Database: blog_wp (user blog_wp)\n"), std::string::npos) << out;

  // WordPress's own pages through nginx and php-fpm, at the address the
  // result gave.
  // Debian's fastcgi_params hands PHP the host without its port, so on
  // this test's port WordPress's canonical redirect sends every GET of a
  // page to itself; a POST renders the page without that redirect.
  auto [frontCode, front] = page(url + "/", "-X POST -d ''");
  EXPECT_EQ(frontCode, 200) << front.substr(0, 2000);
  EXPECT_NE(front.find("wp-content/themes/twentytwentythree"), std::string::npos) << front.substr(0, 2000);
  auto [loginCode, login] = page(url + "/wp-login.php");
  EXPECT_EQ(loginCode, 200);
  EXPECT_NE(login.find("user_login"), std::string::npos);
  EXPECT_NE(sql("mariadb", "blog_wp", "SHOW TABLES").find("wp_options"), std::string::npos);
  EXPECT_NE(readText(work_.path() / "hosts").find("blog.local"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((d_.paths.WWWDir() + "/blog/wp-config.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // WordPress's media folder belongs to the account its PHP runs as.
  struct stat uploads {};
  ASSERT_EQ(::stat((d_.paths.WWWDir() + "/blog/wp-content/uploads").c_str(), &uploads), 0);
  EXPECT_NE(uploads.st_uid, 0u);
  EXPECT_EQ(uploads.st_gid, st.st_gid);

  // Laravel on PostgreSQL: the project through Composer, its migration in
  // the real database, its public folder served.
  std::tie(status, out) = qova({"site", "add", "shop", "--app", "laravel", "--db-engine", "postgres"});
  ASSERT_EQ(status, 0) << out << d_.output();
  EXPECT_NE(out.find("  Database: shop_app (user shop_app)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("note: artisan migrate failed"), std::string::npos) << out;
  auto [appCode, app] = page(fmt::format("http://shop.local:{}/", d_.httpPort));
  EXPECT_EQ(appCode, 200);
  EXPECT_EQ(app.rfind("laravel skeleton on ", 0), 0u) << app;
  EXPECT_EQ(sql("postgres", "shop_app", "SELECT count(*) FROM migrations"), "0\n");
  std::string env = readText(d_.paths.WWWDir() + "/shop/.env");
  EXPECT_NE(env.find("\nDB_CONNECTION=pgsql\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("APP_KEY=\n"), std::string::npos) << env;

  // Both cron jobs are listed; the runner starts WordPress's within a
  // minute and a tick.
  std::tie(status, out) = qova({"cron", "list"});
  EXPECT_NE(out.find("blog-wpcron"), std::string::npos) << out;
  EXPECT_NE(out.find("shop-schedule"), std::string::npos) << out;
  const fs::path cronLog = fs::path(d_.paths.Log) / "cron-blog-wpcron.out.log";
  for (int i = 0; i < 90 && !fs::exists(cronLog); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(fs::exists(cronLog)) << d_.output();
}

TEST_F(AppsReal, AMismatchedDownloadInstallsNothingAndUndoesTheSite) {
  publishManifest(std::string(64, 'c'));
  startDaemon();
  auto [status, out] = qova({"site", "add", "bad", "--app", "wordpress"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("SHA-256 mismatch"), std::string::npos) << out;
  EXPECT_NE(out.find("the site, its database and its database user were removed again"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(d_.paths.WWWDir() + "/bad"));
  EXPECT_FALSE(fs::exists(fs::path(d_.paths.Data) / "cache" / "wordpress-latest.zip"));
  EXPECT_EQ(sql("mariadb", "mysql", "SELECT COUNT(*) FROM user WHERE user = 'bad_wp'"), "0\n");
  EXPECT_EQ(sql("mariadb", "mysql", "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'bad_wp'"),
            "0\n");
  std::tie(status, out) = qova({"site", "list"});
  EXPECT_EQ(out.find("bad "), std::string::npos) << out;
}

}  // namespace
}  // namespace qova::cli::testing
