// App provisioning over a fake stack and fake database servers, with PHP's
// own CLI running the stand-in installers: the site, database, files, cron
// job and notes one request makes, and what a failure takes out again.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_fixtures.h"
#include "base/text.h"
#include "jobs_fixture.h"
#include "sites/sites.h"

namespace qova::agent::testing {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;

wire::ProvisionRequest request(const std::string& name, const std::string& tmpl, const std::string& engine = "",
                               bool local = false) {
  wire::ProvisionRequest r;
  r.name = name;
  r.templateName = tmpl;
  r.dbEngine = engine;
  r.local = local;
  return r;
}

class Provision : public DaemonOnFakeStack {
 protected:
  void prepareStack(const config::Config& /*cfg*/) override {
    maria_ = std::make_shared<FakeDBState>();
    pg = std::make_shared<FakeDBState>();
    stack_->dbs["mariadb"] = maria_;
    stack_->dbs["postgres"] = pg;
    sources = dir.path() / "sources";
    fs::create_directories(sources);
    writeWordPressPackage(dir.path() / "share", dir.path() / "etc");
    writeText(sources / "composer-1.0.phar", std::string(kComposerStandIn));
    // Where the system has no packages, the manifest's entries.
    writeZip(sources / "wordpress-1.0.zip", wordpressTree());
    stack_->builds = {installerEntry("wordpress", sources / "wordpress-1.0.zip")};
    ::setenv("QOVA_SOURCES", sources.c_str(), 1);
    ::setenv("QOVA_HOSTS_FILE", (dir.path() / "hosts").c_str(), 1);
    writeText(dir.path() / "hosts", "127.0.0.1 localhost\n");
  }
  void SetUp() override {
    DaemonOnFakeStack::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    QOVA_REQUIRE_PROGRAMS("php");
    agent->setAppPackages(packages());
  }
  Agent::AppPackages packages() {
    return {.wordpressTree = (dir.path() / "share/wordpress").string(),
            .wordpressConfig = (dir.path() / "etc").string(),
            .wordpressPackage = "wordpress",
            .composer = (sources / "composer-1.0.phar").string(),
            .composerPackage = "composer"};
  }
  void TearDown() override {
    ::unsetenv("QOVA_SOURCES");
    ::unsetenv("QOVA_HOSTS_FILE");
  }
  void enable(const std::string& engine) { ASSERT_TRUE(agent->setDatabase(true, engine)); }
  fs::path www() { return fs::path(paths.Data) / "www"; }
  fs::path cache() { return fs::path(paths.Data) / "cache"; }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& a : audits()) out.insert(out.begin(), a.substr(a.find(':') + 1));
    return out;
  }
  bool hasSite(const std::string& name) { return sites::Get(agent->snapshot(), name) != nullptr; }

  std::shared_ptr<FakeDBState> maria_, pg;
  fs::path sources;
};

TEST_F(Provision, UnknownTemplateChangesNothing) {
  auto r = agent->provisionApp(request("x", "drupal"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown app template \"drupal\" (want wordpress|laravel)");
  EXPECT_FALSE(hasSite("x"));
  EXPECT_TRUE(audits().empty());
}

TEST_F(Provision, WordPressInstallsEverything) {
  enable("mariadb");
  auto r = agent->provisionApp(request("blog", "  WordPress ", "postgres"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->templateName, "wordpress");
  EXPECT_EQ(r->domains, std::vector<std::string>{"blog.local"});
  EXPECT_EQ(r->root, (www() / "blog").string());
  EXPECT_EQ(r->url, "http://blog.local");
  EXPECT_EQ(r->adminUrl, "http://blog.local/wp-admin/");
  EXPECT_EQ(r->adminUser, "admin");
  EXPECT_EQ(r->adminPassword.size(), 24u);
  EXPECT_EQ(r->dbName, "blog_wp");
  EXPECT_EQ(r->dbUser, "blog_wp");
  EXPECT_EQ(r->notes, std::vector<std::string>{
                          "Run `qova up` (or it's already up); WordPress is installed and wp-cron is scheduled."});

  const config::Config cfg = agent->snapshot();
  const config::Site* site = sites::Get(cfg, "blog");
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->Engine.str(), "lean");
  EXPECT_EQ(site->DBEngine, "mariadb");  // WordPress forces MariaDB
  EXPECT_EQ(site->TLS.Mode.str(), "off");
  ASSERT_EQ(cfg.Cron.size(), 1u);
  EXPECT_EQ(cfg.Cron[0].Name, "blog-wpcron");
  EXPECT_EQ(cfg.Cron[0].Command, (std::vector<std::string>{"php", "wp-cron.php"}));
  EXPECT_EQ(cfg.Cron[0].Schedule, "@every 1m");
  EXPECT_EQ(cfg.Cron[0].Site, "blog");

  // The database user holds the password wp-config.php carries.
  ASSERT_EQ(maria_->roles.count("blog_wp"), 1u);
  EXPECT_EQ(maria_->databases.count("blog_wp"), 1u);
  std::string config = readText(www() / "blog/wp-config.php");
  EXPECT_NE(config.find("define( 'DB_PASSWORD', '" + maria_->roles["blog_wp"] + "' );"), std::string::npos);
  EXPECT_NE(config.find("define( 'DB_HOST', '127.0.0.1:3306' );"), std::string::npos);
  EXPECT_EQ(readText(www() / "blog/index.php"), "<?php echo 'stand-in front page';\n");
  // The package's tree as plain files: a relative link's content copied,
  // a dangling link and the links into the package's configuration left
  // out, its own wp-config.php replaced by ours.
  EXPECT_FALSE(fs::is_symlink(www() / "blog/wp-includes/ID3/getid3.php"));
  EXPECT_EQ(readText(www() / "blog/wp-includes/ID3/getid3.php"), "<?php // shared library\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(www() / "blog/wp-includes/dangling.php")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(www() / "blog/.htaccess")));
  EXPECT_TRUE(config.starts_with("<?php\n// Generated by QOVA Dezuv.\n")) << config;

  // The administrator password reached the installer on standard input,
  // never among its arguments.
  auto install = nlohmann::json::parse(readText(www() / "blog/install.json"));
  EXPECT_EQ(install["admin_password"], r->adminPassword);
  EXPECT_EQ(install["admin_email"], "admin@blog.local");
  EXPECT_EQ(install["title"], "blog");
  EXPECT_EQ(install["db"], "blog_wp");
  EXPECT_EQ(install["argv"].dump().find(r->adminPassword), std::string::npos);
  EXPECT_EQ(install["host"], "blog.local");
  EXPECT_EQ(install["https"], "");

  EXPECT_EQ(actions(),
            (std::vector<std::string>{"db.enable:enabled=true engine=mariadb running=[mariadb]",
                                      "app.provision:blog wordpress (db=mariadb)", "db.user.add:blog_wp (mariadb)",
                                      "db.create:blog_wp (mariadb)", "cron.add:blog-wpcron"}));
  auto calls = stack_->takeCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "up"), calls.end());
  EXPECT_EQ(readText(dir.path() / "hosts"), "127.0.0.1 localhost\n");  // not local: no mapping

  // The next site is copied from the package again.
  auto again = agent->provisionApp(request("news", "wordpress"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(fs::exists(www() / "news/install.json"));
}

TEST_F(Provision, LocalSiteIsSelfSignedMappedAndKeepsTheListenersPort) {
  enable("mariadb");
  {
    auto cfg = agent->snapshot();
    cfg.Server.HTTPSListen = "0.0.0.0:8443";
    ASSERT_TRUE(config::Save(paths.ConfigFile(), cfg));  // a hand edit the next operation picks up
  }
  auto r = agent->provisionApp(request("dev", "wordpress", "", true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->url, "https://dev.local:8443");
  EXPECT_NE(readText(www() / "dev/wp-config.php").find("define( 'WP_HOME', 'https://dev.local:8443' );"),
            std::string::npos);
  EXPECT_EQ(sites::Get(agent->snapshot(), "dev")->TLS.Mode.str(), "selfsigned");
  EXPECT_NE(readText(dir.path() / "hosts").find("dev.local"), std::string::npos);
  EXPECT_EQ(actions().back(), "hosts.add:dev.local");
}

TEST_F(Provision, WordPressWithoutMariaDBIsUndone) {
  auto r = agent->provisionApp(request("blog", "wordpress"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "provision wordpress: WordPress needs MariaDB \u2014 run `qova db enable --engine mariadb` first "
            "(the site was removed again)");
  EXPECT_FALSE(hasSite("blog"));
  EXPECT_EQ(actions(), (std::vector<std::string>{"app.provision:blog wordpress (db=mariadb)", "site.remove:blog"}));
  // Nothing half-made stands in the way of a retry.
  enable("mariadb");
  EXPECT_TRUE(agent->provisionApp(request("blog", "wordpress")));
}

// An app's database and user names belong to it alone: names that another
// site's name folds to, or that the engine already has (whoever made them),
// refuse the request before anything is made, so nothing of theirs is
// taken over or dropped by an undo.
TEST_F(Provision, TakenDatabaseNamesRefuseTheRequestBeforeAnythingIsMade) {
  enable("mariadb");
  enable("postgres");
  auto first = agent->provisionApp(request("blog", "wordpress"));
  ASSERT_TRUE(first) << first.error().message();
  maria_->roles["news_wp"] = "made-by-hand";
  maria_->databases["shop_wp"] = "their rows";
  pg->roles["crm_app"] = "made-by-hand";
  struct Case {
    std::string name, tmpl, want;
  } cases[] = {
      {"BLOG", "wordpress", "site \"blog\" already goes by the database name \"blog_wp\" (choose another site name)"},
      {"Blog", "wordpress", "site \"blog\" already goes by the database name \"blog_wp\" (choose another site name)"},
      {"news", "wordpress", "database user \"news_wp\" already exists on mariadb (choose another site name)"},
      {"shop", "wordpress", "database \"shop_wp\" already exists on mariadb (choose another site name)"},
      {"crm", "laravel", "database user \"crm_app\" already exists on postgres (choose another site name)"},
  };
  const auto rolesBefore = maria_->roles;
  const auto databasesBefore = maria_->databases;
  const auto pgRolesBefore = pg->roles;
  const auto audited = actions();
  maria_->calls.clear();
  pg->calls.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent->provisionApp(request(c.name, c.tmpl, "postgres"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Exists));
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(hasSite(c.name));
    EXPECT_FALSE(fs::exists(www() / c.name));
  }
  EXPECT_EQ(maria_->roles, rolesBefore);  // blog's password too
  EXPECT_EQ(maria_->databases, databasesBefore);
  EXPECT_EQ(pg->roles, pgRolesBefore);
  EXPECT_TRUE(maria_->calls.empty()) << join(maria_->calls, ", ");
  EXPECT_TRUE(pg->calls.empty()) << join(pg->calls, ", ");
  EXPECT_EQ(actions(), audited);
  EXPECT_TRUE(hasSite("blog"));
}

// Names taken while the site was being added (or while the server was
// still down) are found once the server is up: the site is taken out
// again and nothing on the engine is touched.
TEST_F(Provision, NamesTakenOnceTheServerIsUpUndoOnlyTheSite) {
  enable("mariadb");
  maria_->listError = Error("mariadb: connection refused");
  stack_->beforeUp = [this] {
    std::lock_guard lock(maria_->mu);
    maria_->listError.reset();
    maria_->roles["blog_wp"] = "made-by-hand";
  };
  auto r = agent->provisionApp(request("blog", "wordpress"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "provision wordpress: database user \"blog_wp\" already exists on mariadb (choose another site name) "
            "(the site was removed again)");
  EXPECT_EQ(maria_->roles["blog_wp"], "made-by-hand");
  EXPECT_FALSE(hasSite("blog"));
}

TEST_F(Provision, AMissingPackageFailsBeforeAnythingIsMade) {
  enable("mariadb");
  const auto before = actions();
  struct Case {
    std::string tmpl;
    Agent::AppPackages packages;
    std::string want;
  } cases[] = {
      {"wordpress",
       {.wordpressTree = "/nonexistent/wordpress", .wordpressPackage = "wordpress"},
       "WordPress is not installed on this server (/nonexistent/wordpress is missing): run `apt-get install "
       "wordpress`"},
      {"laravel",
       {.composer = "/nonexistent/composer", .composerPackage = "composer"},
       "Composer is not installed on this server (/nonexistent/composer is missing): run `apt-get install composer`"},
  };
  for (const auto& c : cases) {
    agent->setAppPackages(c.packages);
    auto r = agent->provisionApp(request("blog", c.tmpl, "mariadb"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(hasSite("blog"));
    EXPECT_FALSE(fs::exists(www() / "blog"));
    EXPECT_EQ(actions(), before);
    EXPECT_TRUE(maria_->roles.empty());
  }
}

TEST_F(Provision, ADigestMismatchInstallsNothingAndUndoesTheDatabase) {
  enable("mariadb");
  agent->setAppPackages({});  // the manifest's archive, as where no package exists
  stack_->builds[0].SHA256 = std::string(64, 'b');
  auto r = agent->provisionApp(request("blog", "wordpress"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("SHA-256 mismatch"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("(the site, its database and its database user were removed again)"))
      << r.error().message();
  EXPECT_FALSE(fs::exists(www() / "blog"));
  EXPECT_FALSE(fs::exists(cache() / "wordpress-latest.zip"));
  EXPECT_FALSE(fs::exists(cache() / "wordpress-latest.zip.part"));
  EXPECT_EQ(maria_->databases.count("blog_wp"), 0u);
  EXPECT_FALSE(hasSite("blog"));
}

TEST_F(Provision, AFailedInstallerReportsItsOutputAndIsUndone) {
  enable("mariadb");
  ::setenv("STANDIN_FAIL", "1", 1);
  auto r = agent->provisionApp(request("blog", "wordpress"));
  ::unsetenv("STANDIN_FAIL");
  ASSERT_FALSE(r);
  // WordPress's own stop (exit status 0) still fails the install.
  EXPECT_TRUE(r.error().message().starts_with("provision wordpress: wp core install: exit status 1\n"))
      << r.error().message();
  EXPECT_NE(r.error().message().find("Error establishing a database connection"), std::string::npos);
  EXPECT_NE(r.error().message().find("Error: WordPress stopped the install"), std::string::npos);
  EXPECT_FALSE(fs::exists(www() / "blog"));
  EXPECT_EQ(maria_->databases.count("blog_wp"), 0u);
  EXPECT_TRUE(agent->snapshot().Cron.empty());
}

TEST_F(Provision, StackThatNeverComesUp) {
  enable("mariadb");
  stack_->upError = Error("nginx did not become healthy");
  auto r = agent->provisionApp(request("blog", "wordpress"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "provision wordpress: bring stack up: nginx did not become healthy (the site was removed again)");
  EXPECT_TRUE(maria_->roles.empty());
}

TEST_F(Provision, LaravelOnPostgres) {
  enable("postgres");
  auto r = agent->provisionApp(request("2shop", "laravel"));
  ASSERT_TRUE(r) << r.error().message();
  const fs::path project = www() / "2shop";
  EXPECT_EQ(r->root, (project / "public").string());
  EXPECT_EQ(r->dbName, "app_2shop_app");
  EXPECT_EQ(r->adminUrl, "");
  EXPECT_EQ(r->adminPassword, "");
  EXPECT_EQ(r->notes, std::vector<std::string>{"Laravel installed at " + project.string() +
                                               " (docroot: public/). The scheduler cron is wired."});
  EXPECT_EQ(sites::Get(agent->snapshot(), "2shop")->DBEngine, "postgres");
  std::string env = readText(project / ".env") + "\n";
  for (const std::string& line : std::vector<std::string>{
           "APP_KEY=base64:standin", "APP_URL=http://2shop.local", "DB_CONNECTION=pgsql", "DB_HOST=127.0.0.1",
           "DB_DATABASE=app_2shop_app", "DB_USERNAME=app_2shop_app", "DB_PASSWORD=" + pg->roles["app_2shop_app"]}) {
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line << " in " << env;
  }
  EXPECT_NE(env.find("\nDB_PORT="), std::string::npos);
  EXPECT_TRUE(fs::exists(project / "migrated"));
  auto cron = agent->snapshot().Cron;
  ASSERT_EQ(cron.size(), 1u);
  EXPECT_EQ(cron[0].Name, "2shop-schedule");
  EXPECT_EQ(cron[0].Command, (std::vector<std::string>{"php", "artisan", "schedule:run"}));
  EXPECT_EQ(cron[0].Dir, project.string());
  EXPECT_EQ(cron[0].Runtime, "php");
  EXPECT_EQ(cron[0].Site, "");
}

TEST_F(Provision, LaravelEngineChecks) {
  struct Case {
    std::string enabled, engine, want;
  } cases[] = {
      {"", "",
       "provision laravel: enable a database first: `qova db enable` (postgres) or `qova db enable --engine mariadb`"},
      {"postgres", " MariaDB",
       "provision laravel: database engine \"mariadb\" is not enabled \u2014 run `qova db enable --engine mariadb` "
       "first"},
  };
  for (const auto& c : cases) {
    if (!c.enabled.empty()) enable(c.enabled);
    auto r = agent->provisionApp(request("shop", "laravel", c.engine));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want + " (the site was removed again)");
    EXPECT_FALSE(hasSite("shop"));
  }
}

TEST_F(Provision, FailedMigrationIsANote) {
  enable("mariadb");
  // The project's own folder exists before composer runs only when made
  // by the step; plant the marker through a second stand-in run instead.
  writeText(sources / "composer-1.0.phar", std::string(kComposerStandIn) + "touch(end($argv) . '/fail-migrate');\n");
  auto r = agent->provisionApp(request("shop", "laravel", "mariadb"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->notes.size(), 2u);
  EXPECT_EQ(r->notes[0], "artisan migrate failed (run it manually): SQLSTATE: connection refused");
  EXPECT_TRUE(r->notes[1].starts_with("Laravel installed at "));
  EXPECT_NE(readText(www() / "shop/.env").find("\nDB_CONNECTION=mysql\n"), std::string::npos);
}

}  // namespace
}  // namespace qova::agent::testing
