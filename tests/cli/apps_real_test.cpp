// App provisioning for real: `qova site add --app` against a daemon with
// nginx, php-fpm, MariaDB and PostgreSQL running, offline. WordPress comes
// from Debian's package and is installed through its own installer; Debian's
// Composer finds `laravel/laravel` in a local path repository that
// Composer's own configuration (COMPOSER_HOME) names, holding a small
// Laravel-shaped skeleton.
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "capture.h"
#include "client/types.h"
#include "daemon_fixture.h"
#include "platform/account.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using qova::testing::freePort;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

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
    ::setenv("QOVA_HOSTS_FILE", (work_.path() / "hosts").c_str(), 1);
    writeText(work_.path() / "hosts", "127.0.0.1 localhost\n");
    makeInstallers();
  }
  void TearDown() override {
    ::unsetenv("QOVA_HOSTS_FILE");
    ::unsetenv("COMPOSER_HOME");
  }

  void makeInstallers() {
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
    useComposerRepository(
        fmt::format(R"({{"type": "path", "url": "{}", "options": {{"symlink": false}}}})", skeleton.string()));
  }

  // Composer's own configuration for the daemon's children: packagist off,
  // `repository` (a JSON object) the only source of packages.
  void useComposerRepository(const std::string& repository) {
    const fs::path composerHome = work_.path() / "composer-home";
    fs::remove_all(composerHome);
    writeText(composerHome / "config.json",
              fmt::format(R"({{"repositories": [{{"packagist.org": false}}, {}]}})", repository));
    ASSERT_TRUE(platform::handOver(composerHome.string(), "www-data", platform::PathKind::Folder));
    ASSERT_TRUE(platform::handOver((composerHome / "config.json").string(), "www-data", platform::PathKind::File));
    ::setenv("COMPOSER_HOME", composerHome.c_str(), 1);
  }

  void startDaemon() {
    cfg = d_.stackConfig();
    cfg.Server.PostgresPort = freePort();
    cfg.Server.MariaDBPort = freePort();
    cfg.Database.Enabled = true;
    cfg.Database.Engines = {"postgres", "mariadb"};
    ASSERT_NO_FATAL_FAILURE(d_.serve(cfg));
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

  // WordPress's sign-in form as a browser posts it: the response headers.
  std::string signIn(const std::string& url, int port, const std::string& password) {
    return shell(
        fmt::format("curl -sk --max-time 60 -o /dev/null -D - --resolve '*:{}:127.0.0.1' -b "
                    "'wordpress_test_cookie=WP%20Cookie%20check' --data-urlencode 'log=admin' "
                    "--data-urlencode 'pwd={}' --data-urlencode 'testcookie=1' '{}/wp-login.php'",
                    port, password, url));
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
  Daemon d_;
  config::Config cfg;
};

// The administrator's password from the command's output.
std::string adminPassword(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("password: ([0-9a-f]+)\\)"))) return "";
  return m[1];
}

TEST_F(AppsReal, WordPressAndLaravelSitesInOneRequestEach) {
  startDaemon();
  auto [status, out] = qova({"site", "add", "shop", "--app", "wordpress", "--local"});
  ASSERT_EQ(status, 0) << out << d_.output();
  const std::string url = fmt::format("https://shop.local:{}", d_.httpsPort);
  EXPECT_NE(out.find("Wordpress provisioned: \"shop\" at [shop.local]\n  URL:      " + url + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  Database: shop_wp (user shop_wp)\n"), std::string::npos) << out;
  const std::string password = adminPassword(out);
  ASSERT_EQ(password.size(), 24u) << out;

  // WordPress's own pages through nginx and php-fpm, at the address the
  // result gave: on this test's high port, the front page loads with
  // redirects followed (PHP is told the host with that port, so WordPress's
  // canonical redirect does not send the page to itself).
  auto [frontCode, front] = page(url + "/", "-L --max-redirs 5");
  EXPECT_EQ(frontCode, 200) << front.substr(0, 2000);
  EXPECT_NE(front.find("wp-content/themes/twentytwentythree"), std::string::npos) << front.substr(0, 2000);
  auto [loginCode, login] = page(url + "/wp-login.php");
  EXPECT_EQ(loginCode, 200);
  EXPECT_NE(login.find("user_login"), std::string::npos);
  // The administrator signs in with the returned password: WordPress
  // answers with its sign-in cookies and sends the browser to the admin.
  auto signIn = [&](const std::string& pwd) { return this->signIn(url, d_.httpsPort, pwd); };
  const std::string signedIn = signIn(password);
  EXPECT_NE(signedIn.find("wordpress_logged_in_"), std::string::npos) << signedIn;
  EXPECT_NE(signedIn.find("/wp-admin/"), std::string::npos) << signedIn;
  const std::string wrong = signIn("not-" + password);
  EXPECT_EQ(wrong.find("wordpress_logged_in_"), std::string::npos) << wrong;

  EXPECT_NE(sql("mariadb", "shop_wp", "SHOW TABLES").find("wp_options"), std::string::npos);
  EXPECT_NE(readText(work_.path() / "hosts").find("shop.local"), std::string::npos);
  // A plain copy of Debian's tree: no links (Debian's are often relative),
  // none of Debian's configuration, our own wp-config.php.
  const fs::path root = d_.paths.WWWDir() + "/shop";
  for (const auto& e : fs::recursive_directory_iterator(root)) EXPECT_FALSE(e.is_symlink()) << e.path();
  EXPECT_TRUE(fs::is_regular_file(root / "wp-includes/ID3/getid3.php"));
  EXPECT_FALSE(fs::exists(root / ".htaccess"));
  EXPECT_TRUE(readText(root / "wp-config.php").starts_with("<?php\n// Generated by QOVA Dezuv.\n"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "wp-config.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // WordPress's media folder belongs to the account its PHP runs as.
  struct stat uploads {};
  ASSERT_EQ(::stat((root / "wp-content/uploads").c_str(), &uploads), 0);
  EXPECT_EQ(uploads.st_uid, static_cast<uid_t>(platform::lookupAccount("www-data")->uid));
  EXPECT_EQ(uploads.st_gid, st.st_gid);

  // Laravel on PostgreSQL: the project through Debian's Composer, its
  // migration in the real database, its public folder served.
  std::tie(status, out) = qova({"site", "add", "store", "--app", "laravel", "--db-engine", "postgres"});
  ASSERT_EQ(status, 0) << out << d_.output();
  EXPECT_NE(out.find("  Database: store_app (user store_app)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("note: artisan migrate failed"), std::string::npos) << out;
  auto [appCode, app] = page(fmt::format("http://store.local:{}/", d_.httpPort));
  EXPECT_EQ(appCode, 200);
  EXPECT_EQ(app.rfind("laravel skeleton on ", 0), 0u) << app;
  EXPECT_EQ(sql("postgres", "store_app", "SELECT count(*) FROM migrations"), "0\n");
  std::string env = readText(d_.paths.WWWDir() + "/store/.env");
  for (const std::string& line : std::vector<std::string>{
           "DB_HOST=127.0.0.1", "APP_URL=http://store.local:" + std::to_string(d_.httpPort), "DB_CONNECTION=pgsql",
           "DB_PORT=" + std::to_string(cfg.Server.PostgresPort), "DB_DATABASE=store_app", "DB_USERNAME=store_app"}) {
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line << "\n" << env;
  }
  EXPECT_TRUE(std::regex_search(env, std::regex("\nDB_PASSWORD=[0-9a-f]{24}(\n|$)"))) << env;
  EXPECT_EQ(env.find("APP_KEY=\n"), std::string::npos) << env;

  // Both cron jobs are listed; the runner starts WordPress's within a
  // minute and a tick.
  std::tie(status, out) = qova({"cron", "list"});
  EXPECT_NE(out.find("shop-wpcron"), std::string::npos) << out;
  EXPECT_NE(out.find("store-schedule"), std::string::npos) << out;
  const fs::path cronLog = fs::path(d_.paths.Log) / "cron-shop-wpcron.out.log";
  for (int i = 0; i < 90 && !fs::exists(cronLog); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(fs::exists(cronLog)) << d_.output();
}

// A site whose name folds to another app's database names is refused
// before anything is made: the other app keeps its database user (and its
// password) and still signs its administrator in.
TEST_F(AppsReal, ASiteWhoseNameFoldsToAnAppsDatabaseIsRefused) {
  startDaemon();
  auto [status, out] = qova({"site", "add", "blog", "--app", "wordpress"});
  ASSERT_EQ(status, 0) << out << d_.output();
  const std::string password = adminPassword(out);
  ASSERT_EQ(password.size(), 24u) << out;
  const std::string url = fmt::format("http://blog.local:{}", d_.httpPort);

  std::tie(status, out) = qova({"site", "add", "BLOG", "--app", "wordpress"});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("site \"blog\" already goes by the database name \"blog_wp\" (choose another site name)"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(d_.paths.WWWDir() + "/BLOG"));
  std::tie(status, out) = qova({"site", "list"});
  EXPECT_EQ(out.find("BLOG"), std::string::npos) << out;

  EXPECT_EQ(sql("mariadb", "mysql", "SELECT User FROM mysql.user WHERE User = 'blog_wp'"), "blog_wp\n");
  auto [frontCode, front] = page(url + "/", "-X POST -d ''");
  EXPECT_EQ(frontCode, 200) << front.substr(0, 2000);
  EXPECT_EQ(front.find("Error establishing a database connection"), std::string::npos) << front.substr(0, 2000);
  const std::string signedIn = signIn(url, d_.httpPort, password);
  EXPECT_NE(signedIn.find("wordpress_logged_in_"), std::string::npos) << signedIn;
}

// A WordPress site made by the template survives losing its whole root: the
// backup names each file's owner, and restore gives PHP its configuration
// and its media folder back, so the administrator signs in again.
TEST_F(AppsReal, AWordPressSiteRestoredFromABackupServesAndSignsIn) {
  startDaemon();
  auto [status, out] = qova({"site", "add", "news", "--app", "wordpress", "--local"});
  ASSERT_EQ(status, 0) << out << d_.output();
  const std::string password = adminPassword(out);
  ASSERT_EQ(password.size(), 24u) << out;
  const std::string url = fmt::format("https://news.local:{}", d_.httpsPort);
  const fs::path root = d_.paths.WWWDir() + "/news";
  const auto www = platform::lookupAccount("www-data");
  ASSERT_TRUE(www);

  std::tie(status, out) = qova({"backup", "now"});
  ASSERT_EQ(status, 0) << out << d_.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(qova-[0-9]{8}-[0-9]{6}\\.tar\\.gz)"))) << out;
  const std::string archive = m[1];
  fs::remove_all(root);
  std::tie(status, out) = qova({"backup", "restore", archive, "--force"});
  ASSERT_EQ(status, 0) << out << d_.output();
  EXPECT_NE(out.find("sites=[news]"), std::string::npos) << out;

  struct stat st {};
  ASSERT_EQ(::stat((root / "wp-config.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(www->gid));
  ASSERT_EQ(::stat((root / "wp-content/uploads").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(www->uid));
  // PHP's account writes media there again.
  int written = 0;
  shell(fmt::format("runuser -u www-data -- sh -c 'echo x > {}/wp-content/uploads/probe.txt'", root.string()),
        &written);
  EXPECT_EQ(written, 0);

  auto [frontCode, front] = page(url + "/", "-X POST -d ''");
  EXPECT_EQ(frontCode, 200) << front.substr(0, 2000);
  EXPECT_NE(front.find("wp-content/themes/twentytwentythree"), std::string::npos) << front.substr(0, 2000);
  const std::string signedIn = signIn(url, d_.httpsPort, password);
  EXPECT_NE(signedIn.find("wordpress_logged_in_"), std::string::npos) << signedIn;
}

// Offline, with no repository Composer can reach, the error says so and
// the site is taken out again.
TEST_F(AppsReal, ComposerWithoutItsRepositorySaysItCannotConnect) {
  useComposerRepository(fmt::format(R"({{"type": "composer", "url": "https://127.0.0.1:{}"}})", freePort()));
  startDaemon();
  auto [status, out] = qova({"site", "add", "cut", "--app", "laravel", "--db-engine", "postgres"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("composer create-project: "), std::string::npos) << out;
  EXPECT_NE(out.find("Composer cannot connect to the package repository (is this server offline?). Composer reads "
                     "COMPOSER_HOME from the daemon's environment (for the service, from its unit): it must be a "
                     "folder www-data can write, and its config.json must name a repository this server can reach"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("the site, its database and its database user were removed again"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(d_.paths.WWWDir() + "/cut"));
  std::tie(status, out) = qova({"site", "list"});
  EXPECT_EQ(out.find("cut "), std::string::npos) << out;
}

}  // namespace
}  // namespace qova::cli::testing
