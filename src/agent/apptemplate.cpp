// App templates: a WordPress or Laravel site in one request. The site is
// added under `mu`; the stack start, the database, the downloads and the
// installers run without it, so other configuration operations go on
// meanwhile. Installers run with the stack's own PHP as the account that
// site code runs as, never as root.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "agent/appfiles.h"
#include "base/text.h"
#include "components/manager.h"
#include "platform/account.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/fsidentity.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/runas.h"

namespace qova::agent {
namespace {

namespace pfs = platform::fs;

constexpr std::string_view kWordPress = "wordpress";
constexpr std::string_view kLaravel = "laravel";
constexpr std::string_view kMariaDB = "mariadb";
constexpr std::string_view kPostgres = "postgres";

// The manifest's installers where the system has no package, with their
// names in the cache.
struct Installer {
  std::string_view component;
  std::string_view file;
};
constexpr Installer kWordPressArchive{"wordpress", "wordpress-latest.zip"};
constexpr Installer kComposer{"composer", "composer.phar"};

// WordPress's "core install" through its own installer functions, run with
// the stack's PHP as the site's account: --url, --title, --admin_user,
// --admin_email and --path as arguments, the administrator password as the
// first line of standard input (an argument would be readable by every
// local user while it runs). WordPress ends a failure with wp_die, whose
// exit status is 0 on the command line: the shutdown hook turns every end
// but the last line's into a failure.
constexpr std::string_view kWPInstallProgram = R"php(
$opts = [];
foreach (array_slice($argv, 1) as $a) {
  if (preg_match('/^--([a-z_]+)=(.*)$/s', $a, $m)) { $opts[$m[1]] = $m[2]; }
}
foreach (['url', 'title', 'admin_user', 'admin_email', 'path'] as $k) {
  if (!isset($opts[$k])) { fwrite(STDERR, "Error: --$k is missing
"); exit(2); }
}
if (!extension_loaded('mysqli')) {
  fwrite(STDERR, 'Error: PHP ' . PHP_MAJOR_VERSION . '.' . PHP_MINOR_VERSION . ' has no MySQL extension: run `apt-get install php' . PHP_MAJOR_VERSION . '.' . PHP_MINOR_VERSION . "-mysql`
");
  exit(1);
}
$password = rtrim((string) fgets(STDIN), "
");
if ($password === '') { fwrite(STDERR, "Error: no administrator password on standard input
"); exit(2); }
$done = false;
register_shutdown_function(function () use (&$done) { if (!$done) { fwrite(STDERR, "Error: WordPress stopped the install
"); exit(1); } });
$u = parse_url($opts['url']);
$_SERVER['HTTP_HOST'] = $u['host'] . (isset($u['port']) ? ':' . $u['port'] : '');
$_SERVER['SERVER_NAME'] = $u['host'];
$_SERVER['REQUEST_URI'] = '/';
$_SERVER['HTTPS'] = ($u['scheme'] ?? '') === 'https' ? 'on' : '';
define('WP_INSTALLING', true);
require rtrim($opts['path'], '/') . '/wp-load.php';
// No e-mail to the administrator: the operator gets the password back.
function wp_new_blog_notification($blog_title, $blog_url, $user_id, $password) {}
require_once ABSPATH . 'wp-admin/includes/upgrade.php';
if (is_blog_installed()) { fwrite(STDERR, "Error: WordPress is already installed in this database
"); exit(1); }
$r = wp_install($opts['title'], $opts['admin_user'], $opts['admin_email'], true, '', wp_slash($password));
if (is_wp_error($r)) { fwrite(STDERR, 'Error: ' . $r->get_error_message() . "
"); exit(1); }
$done = true;
echo "Success: WordPress installed successfully.
";
)php";

// Composer's words when it cannot reach a package repository.
bool unreachableRepository(std::string_view output) {
  for (std::string_view sign : {"could not be downloaded", "getaddrinfo", "Could not resolve host", "curl error",
                                "Connection refused", "Network is unreachable", "timed out"}) {
    if (output.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::string_view kWPPrefix = "wordpress/";
constexpr std::string_view kWPAdmin = "admin";
constexpr std::string_view kEveryMinute = "@every 1m";
constexpr auto kUpRetryAfter = std::chrono::seconds(3);
constexpr auto kDBReadyLimit = std::chrono::seconds(30);

constexpr std::string_view kHostsNote = "could not map hostnames (run the daemon as admin/root): ";
constexpr std::string_view kWPCronNote = "wp-cron not scheduled: ";
constexpr std::string_view kSchedulerNote = "scheduler not scheduled: ";
constexpr std::string_view kMigrateNote = "artisan migrate failed (run it manually): ";
constexpr std::string_view kWPDone =
    "Run `qova up` (or it's already up); WordPress is installed and wp-cron is scheduled.";

std::string normalised(std::string_view text) { return toLower(trimSpace(text)); }

// The name of an app's database, its user and the database's owner.
std::string appIdent(std::string_view tmpl, std::string_view site) {
  return sqlIdent(site) + (tmpl == kWordPress ? "_wp" : "_app");
}

// The engine a request's app uses.
std::string appEngine(std::string_view tmpl, const std::string& requested, const config::Config& cfg) {
  if (tmpl == kWordPress) return std::string(kMariaDB);
  std::string engine = normalised(requested);
  return engine.empty() ? cfg.Database.DefaultEngine() : engine;
}

// Another configured site whose name folds to the same database and user
// names: the two apps would share (and one's undo would drop) them.
Status checkNoFoldedTwin(const config::Config& cfg, std::string_view tmpl, const std::string& name) {
  const std::string ident = appIdent(tmpl, name);
  for (const auto& other : cfg.Sites) {
    if (other.Name != name && appIdent(tmpl, other.Name) == ident) {
      return fail(ErrorKind::Exists, "site {} already goes by the database name {} (choose another site name)",
                  quote(other.Name), quote(ident));
    }
  }
  return {};
}

// The app's database and user must be new on the engine, whoever made what
// is there: a provisioning takes nothing over (an existing user would get
// a new password) and its undo drops nothing that was not its own.
// Errors: Exists "database \"x\" already exists on <engine> (...)",
// Exists "database user \"x\" ...", and the listings' failures.
Status checkNamesFree(database::DB& db, const std::string& ident) {
  auto databases = db.ListDatabases();
  if (!databases) return std::unexpected(databases.error());
  if (std::find(databases->begin(), databases->end(), ident) != databases->end()) {
    return fail(ErrorKind::Exists, "database {} already exists on {} (choose another site name)", quote(ident),
                db.Engine());
  }
  auto roles = db.ListRoles();
  if (!roles) return std::unexpected(roles.error());
  if (std::find(roles->begin(), roles->end(), ident) != roles->end()) {
    return fail(ErrorKind::Exists, "database user {} already exists on {} (choose another site name)", quote(ident),
                db.Engine());
  }
  return {};
}

// The address the app is reached at: the scheme of the site's TLS mode, its
// first domain, and the port of nginx's listener for that scheme when it is
// not the scheme's default (links the app writes must reach it).
std::string appURL(const config::Site& site, const config::ServerConfig& server) {
  const bool plain = site.TLS.Mode == config::kTlsOff;
  const std::string domain = site.Domains.empty() ? std::string() : site.Domains.front();
  const int64_t port = portOf(plain ? server.Listen : server.HTTPSListen);
  const int64_t standard = plain ? 80 : 443;
  std::string url = fmt::format("{}://{}", plain ? "http" : "https", domain);
  if (port > 0 && port != standard) url += fmt::format(":{}", port);
  return url;
}

}  // namespace

Agent::AppPackages Agent::systemAppPackages() {
  // Like the servers, the installers come from Debian's packages on Linux.
  if (platform::kOS != "linux") return {};
  return {.wordpressTree = "/usr/share/wordpress",
          .wordpressConfig = "/etc/wordpress",
          .wordpressPackage = "wordpress",
          .composer = "/usr/bin/composer",
          .composerPackage = "composer"};
}

Status Agent::checkAppPackages(std::string_view tmpl) const {
  const AppPackages& p = appPackages_;
  std::error_code ec;
  if (tmpl == kWordPress && !p.wordpressTree.empty() &&
      !std::filesystem::is_regular_file(platform::joinPath(p.wordpressTree, "wp-settings.php"), ec)) {
    return fail(ErrorKind::NotFound,
                "WordPress is not installed on this server ({} is missing): run `apt-get install {}`", p.wordpressTree,
                p.wordpressPackage);
  }
  if (tmpl == kLaravel && !p.composer.empty() && !std::filesystem::is_regular_file(p.composer, ec)) {
    return fail(ErrorKind::NotFound,
                "Composer is not installed on this server ({} is missing): run `apt-get install {}`", p.composer,
                p.composerPackage);
  }
  return {};
}

std::string Agent::cacheDir() const {
  std::string dir = platform::joinPath(paths_.Data, "cache");
  (void)pfs::makeDirs(dir, 0755);
  return dir;
}

Result<std::string> Agent::fetchInstaller(const std::string& component, const std::string& file) {
  auto entry = orch_->resolveComponent(component, "");
  if (!entry) return fail(ErrorKind::NotFound, "no {} entry in the component manifest", component);
  const std::string sources = components::resolveSourcesDir(paths_);
  DownloadSource source{.url = entry->URL, .sha256 = entry->SHA256};
  if (!sources.empty() && !entry->Source.empty()) source.localFile = platform::joinPath(sources, entry->Source);
  const std::string dest = platform::joinPath(cacheDir(), file);
  if (auto st = download(Context::background(), source, dest); !st) return std::unexpected(st.error());
  return dest;
}

std::string Agent::phpAccount(const std::string& dir) {
  return orch_->ResolveLaunch({"php"}, dir, {}, "php", "").as.user;
}

Agent::PHPRun Agent::runPHP(const std::string& dir, const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> command = {"php", "-d", "memory_limit=512M"};
  command.insert(command.end(), args.begin(), args.end());
  dezuv::Launch l = orch_->ResolveLaunch(command, dir, {}, "php", "");
  platform::Command cmd{.program = l.Exe, .args = l.Args, .dir = l.Dir, .env = l.Env, .capture = true};
  if (!input.empty()) cmd.stdinText = input;
  platform::applyRunAs(cmd, l.as);
  auto r = platform::run(Context::background(), cmd);
  if (!r) return {"", std::unexpected(r.error())};
  if (!r->status.success()) return {r->output, fail("{}", platform::exitText(r->status))};
  return {r->output, {}};
}

Status Agent::ensureDezuvAndDB(const std::string& engine) {
  auto st = up(Context::background());
  if (!st) {
    log_.warn("app provisioning: stack did not come up, trying once more", {{"err", st.error().message()}});
    std::this_thread::sleep_for(kUpRetryAfter);
    st = up(Context::background());
    if (!st) return wrap(st.error(), "bring stack up");
  }
  // A start waits for its databases, but a stack that was already running
  // may have a database server that its supervisor is starting again after
  // a crash: it would fail the next step with its own error, which waiting
  // here saves.
  if (auto db = orch_->DBManager(engine); db) (void)(*db)->WaitReady(kDBReadyLimit);
  return {};
}

Status Agent::createAppDatabase(const std::string& engine, const std::string& ident, const std::string& password,
                                AppMade& made) {
  made.engine = engine;
  made.ident = ident;
  // Checked again with the server surely up: the check before the site was
  // added found it down, or the names were taken since.
  auto db = orch_->DBManager(engine);
  if (!db) return wrap(db.error(), "create db user");
  if (auto st = checkNamesFree(**db, ident); !st) {
    if (st.error().is(ErrorKind::Exists)) return st;
    return wrap(st.error(), "check db names");
  }
  if (auto pw = dbUserAdd(engine, ident, password); !pw) return wrap(pw.error(), "create db user");
  made.user = true;
  if (auto st = dbCreate(engine, ident, ident); !st) return wrap(st.error(), "create database");
  made.database = true;
  return {};
}

Result<wire::ProvisionResult> Agent::provisionApp(const wire::ProvisionRequest& request) {
  const std::string tmpl = normalised(request.templateName);
  if (tmpl != kWordPress && tmpl != kLaravel) {
    return fail(ErrorKind::Invalid, "unknown app template {} (want wordpress|laravel)", quote(request.templateName));
  }
  if (auto st = checkAppPackages(tmpl); !st) return std::unexpected(st.error());
  const std::string siteDir = platform::joinPath(paths_.WWWDir(), request.name);
  std::error_code ec;
  const bool dirExisted = std::filesystem::exists(siteDir, ec);

  // The app's names are checked before anything is made. The server may
  // still be down here; the install checks them again once it is up.
  {
    const config::Config current = snapshot();
    if (auto st = checkNoFoldedTwin(current, tmpl, request.name); !st) return std::unexpected(st.error());
    if (auto db = orch_->DBManager(appEngine(tmpl, request.dbEngine, current)); db) {
      auto st = checkNamesFree(**db, appIdent(tmpl, request.name));
      if (!st && st.error().is(ErrorKind::Exists)) return std::unexpected(st.error());
    }
  }

  config::Site site;
  std::string engine;
  config::DatabaseConfig dbSection;
  config::ServerConfig server;
  {
    std::lock_guard lock(mu_);
    if (auto st = syncFromFileLocked(); !st) return std::unexpected(st.error());
    engine = appEngine(tmpl, request.dbEngine, cfg_);
    // Under the same lock as the addition: two requests cannot both pass.
    if (auto st = checkNoFoldedTwin(cfg_, tmpl, request.name); !st) return std::unexpected(st.error());
    sites::AddOptions options;
    options.Name = request.name;
    options.Domains = request.domains;
    options.Engine = config::kEngineLean;
    options.PHPVersion = request.phpVersion;
    options.DBEngine = engine;
    // Laravel serves its public folder; artisan and .env stay above it.
    if (tmpl == kLaravel) options.Root = platform::joinPath(siteDir, "public");
    if (request.local) options.TLS = config::kTlsSelfSigned;
    auto before = cfg_.Sites;
    auto added = sites::Add(cfg_, paths_.WWWDir(), options);
    if (!added) return std::unexpected(added.error());
    // The app's files are written as root into this folder.
    if (auto st = checkSiteRoot(added->Root); !st) {
      cfg_.Sites = std::move(before);
      return std::unexpected(st.error());
    }
    if (auto st = persistLocked(); !st) {
      cfg_.Sites = std::move(before);
      return std::unexpected(st.error());
    }
    site = *added;
    orch_->SetConfig(cfg_);
    dbSection = cfg_.Database;
    server = cfg_.Server;
  }
  audit("app.provision", fmt::format("{} {} (db={})", request.name, tmpl, engine));

  wire::ProvisionResult result;
  result.name = site.Name;
  result.templateName = tmpl;
  result.domains = site.Domains;
  result.root = site.Root;
  result.url = appURL(site, server);
  AppMade made;
  const int64_t mariadbPort = server.MariaDBPort > 0 ? server.MariaDBPort : config::kDefaultMariaDBPort;
  Status st = tmpl == kWordPress
                  ? provisionWordPress(dbSection, site, mariadbPort, result, made)
                  : provisionLaravel(dbSection, engine, site, mariadbPort, server.PostgresPort, result, made);
  if (!st) {
    const std::string cause = st.error().message();
    log_.error("app provisioning failed", {{"site", site.Name}, {"err", cause}});
    std::string undone = undoApp(site.Name, siteDir, !dirExisted, made);
    return fail(Error(fmt::format("provision {}: {} ({})", tmpl, cause, undone), st.error().kind()));
  }

  if (request.local) {
    if (auto mapped = hostsAdd(site.Domains); !mapped) {
      result.notes.push_back(std::string(kHostsNote) + mapped.error().message());
    }
  }
  return result;
}

std::string Agent::undoApp(const std::string& site, const std::string& siteDir, bool removeDir, const AppMade& made) {
  std::vector<std::string> failures;
  if (made.user || made.database) {
    auto db = orch_->DBManager(made.engine);
    if (!db) {
      failures.push_back("database server: " + db.error().message());
    } else {
      if (made.database) {
        if (auto st = (*db)->DropDatabase(made.ident); !st)
          failures.push_back("drop database: " + st.error().message());
      }
      if (made.user) {
        if (auto st = (*db)->DropRole(made.ident); !st) failures.push_back("drop db user: " + st.error().message());
      }
    }
  }
  if (auto st = removeSite(site); !st) failures.push_back("remove site: " + st.error().message());
  if (removeDir) {
    // The site's folder holds what the web account wrote: removed beneath
    // its parent's descriptor, links removed as themselves.
    auto parent = pfs::RootFolder::open(pfs::parentDir(siteDir));
    Status removed = parent ? parent->removeTree(std::filesystem::path(siteDir).filename().string())
                            : Status(std::unexpected(parent.error()));
    if (!removed && !removed.error().is(ErrorKind::NotFound)) {
      failures.push_back("remove folder: " + removed.error().message());
    }
  }
  if (!failures.empty()) return "undo incomplete: " + join(failures, "; ");
  std::string what = "the site";
  if (made.database) {
    what += ", its database and its database user were";
  } else if (made.user) {
    what += " and its database user were";
  } else {
    what += " was";
  }
  return what + " removed again";
}

Status Agent::provisionWordPress(const config::DatabaseConfig& db, const config::Site& site, int64_t mariadbPort,
                                 wire::ProvisionResult& result, AppMade& made) {
  if (!db.EngineEnabled(kMariaDB)) {
    return fail(ErrorKind::Invalid, "WordPress needs MariaDB \u2014 run `qova db enable --engine mariadb` first");
  }
  // The stack checks every document root on its way up: the site's must
  // exist before WordPress is unpacked into it. It is opened once; every
  // file below goes in beneath that descriptor.
  auto root = pfs::RootFolder::open(site.Root, true, 0755);
  if (!root) return std::unexpected(root.error());
  if (auto st = ensureDezuvAndDB(std::string(kMariaDB)); !st) return st;
  const std::string ident = appIdent(kWordPress, site.Name);
  auto password = genPassword();
  if (!password) return std::unexpected(password.error());
  if (auto st = createAppDatabase(std::string(kMariaDB), ident, *password, made); !st) return st;

  if (!appPackages_.wordpressTree.empty()) {
    // The package's own wp-config.php reads its configuration folder; ours
    // replaces it.
    if (auto st = copyPackageTree(appPackages_.wordpressTree, *root, {"wp-config.php"}, appPackages_.wordpressConfig);
        !st) {
      return wrap(st.error(), "copy WordPress");
    }
  } else {
    auto archive = fetchInstaller(std::string(kWordPressArchive.component), std::string(kWordPressArchive.file));
    if (!archive) return std::unexpected(archive.error());
    if (auto st = unzipStrip(*archive, *root, kWPPrefix); !st) return wrap(st.error(), "extract WordPress");
  }

  // The web server's PHP reads wp-config.php through its group; it holds
  // the database password, so nobody else may.
  const std::string account = phpAccount(site.Root);
  std::optional<platform::Account> web;
  if (!account.empty()) {
    auto acc = platform::lookupAccount(account);
    if (!acc) return std::unexpected(acc.error());
    web = *acc;
  }
  const pfs::Owner configOwner = web ? pfs::Owner{.gid = web->gid} : pfs::Owner{};
  if (auto st = writeWPConfig(*root, ident, ident, *password, mariadbPort, result.url, configOwner); !st) return st;
  if (web) {
    // Media uploads are written by the site's PHP: that one folder is its
    // account's, while the code stays the daemon's. Made (or taken over)
    // on its own descriptor: whatever stands there already is never
    // followed.
    pfs::pausePoint("wordpress-uploads");
    if (auto st = root->makeFolders("wp-content/uploads", 0755, {.uid = web->uid, .gid = web->gid}); !st) {
      return wrap(st.error(), "give the uploads folder to {}", account);
    }
  }

  auto adminPassword = genPassword();
  if (!adminPassword) return std::unexpected(adminPassword.error());
  const std::string domain = site.Domains.empty() ? std::string() : site.Domains.front();
  // The password goes in on standard input: an argument would be readable
  // by every local user while the installer runs.
  PHPRun install =
      runPHP(site.Root,
             {"-r", std::string(kWPInstallProgram), "--", "--url=" + result.url, "--title=" + site.Name,
              "--admin_user=" + std::string(kWPAdmin), "--admin_email=admin@" + domain, "--path=" + site.Root},
             *adminPassword + "\n");
  if (!install.status) {
    return fail(Error(fmt::format("wp core install: {}\n{}", install.status.error().message(), install.output)));
  }

  if (auto st =
          addCron(site.Name + "-wpcron", {"php", "wp-cron.php"}, std::string(kEveryMinute), "", {}, "", site.Name);
      !st) {
    result.notes.push_back(std::string(kWPCronNote) + st.error().message());
  }
  result.adminUrl = result.url + "/wp-admin/";
  result.adminUser = kWPAdmin;
  result.adminPassword = *adminPassword;
  result.dbName = ident;
  result.dbUser = ident;
  result.notes.push_back(std::string(kWPDone));
  return {};
}

Status Agent::provisionLaravel(const config::DatabaseConfig& db, const std::string& engine, const config::Site& site,
                               int64_t mariadbPort, int64_t postgresPort, wire::ProvisionResult& result,
                               AppMade& made) {
  if (!db.Enabled) {
    return fail(ErrorKind::Invalid,
                "enable a database first: `qova db enable` (postgres) or `qova db enable --engine mariadb`");
  }
  if (!db.EngineEnabled(engine)) {
    return fail(ErrorKind::Invalid, "database engine {} is not enabled \u2014 run `qova db enable --engine {}` first",
                quote(engine), engine);
  }
  const std::string project = pfs::parentDir(site.Root);
  const std::string www = pfs::parentDir(project);
  const std::string name = std::filesystem::path(project).filename().string();
  // The document root must exist while the stack comes up; the empty
  // folders give way to the project Composer makes.
  if (auto docRoot = pfs::RootFolder::open(site.Root, true, 0755); !docRoot) return std::unexpected(docRoot.error());
  auto wwwRoot = pfs::RootFolder::open(www);
  if (!wwwRoot) return std::unexpected(wwwRoot.error());
  const std::string account = phpAccount(www);
  std::optional<platform::Account> web;
  if (!account.empty()) {
    auto acc = platform::lookupAccount(account);
    if (!acc) return std::unexpected(acc.error());
    web = *acc;
  }
  if (auto st = ensureDezuvAndDB(engine); !st) return st;
  const std::string ident = appIdent(kLaravel, site.Name);
  auto password = genPassword();
  if (!password) return std::unexpected(password.error());
  if (auto st = createAppDatabase(engine, ident, *password, made); !st) return st;

  auto composer = !appPackages_.composer.empty()
                      ? Result<std::string>(appPackages_.composer)
                      : fetchInstaller(std::string(kComposer.component), std::string(kComposer.file));
  if (!composer) return std::unexpected(composer.error());
  // Composer replaces the project folder it creates, which the site
  // account may not do in the daemon's www folder: it works in a folder of
  // that account's own beside it, and the finished project is moved in.
  auto staging = pfs::makeTempDir(www, ".create-");
  if (!staging) return std::unexpected(staging.error());
  const std::string stagingName = std::filesystem::path(*staging).filename().string();
  // What the web account left there is removed beneath the www folder's
  // descriptor, never through a link it planted.
  struct Cleanup {
    const pfs::RootFolder& www;
    std::string name;
    ~Cleanup() { (void)www.removeTree(name); }
  } cleanup{*wwwRoot, stagingName};
  if (web) {
    if (auto st = wwwRoot->setOwner(stagingName, {.uid = web->uid, .gid = web->gid}); !st) return st;
  }
  PHPRun created = runPHP(*staging, {*composer, "create-project", "--no-interaction", "laravel/laravel", name});
  if (!created.status) {
    std::string cause = created.status.error().message();
    if (unreachableRepository(created.output)) {
      // Composer runs with the daemon's environment: its configuration is
      // changed where the daemon is started, not here.
      const std::string who = account.empty() ? std::string("the daemon's account") : account;
      cause += fmt::format(
          "; Composer cannot connect to the package repository (is this server offline?). Composer reads "
          "COMPOSER_HOME from the daemon's environment (for the service, from its unit): it must be a folder {} "
          "can write, and its config.json must name a repository this server can reach",
          who);
    }
    return fail(Error(fmt::format("composer create-project: {}\n{}", cause, created.output)));
  }
  // Only the empty folders made above stand in the project's place.
  (void)wwwRoot->remove(name + "/" + std::filesystem::path(site.Root).filename().string());
  (void)wwwRoot->remove(name);
  if (auto st = wwwRoot->rename(stagingName + "/" + name, name); !st) {
    return wrap(st.error(), "move the new project to {}", project);
  }
  // The web account made what was moved: a link in its place would lead
  // elsewhere, so only a real folder is taken.
  auto projectRoot = wwwRoot->openFolder(name);
  if (!projectRoot) {
    (void)wwwRoot->remove(name);
    return wrap(projectRoot.error(), "move the new project to {}", project);
  }

  // .env is the web account's (artisan rewrites it: key:generate), so it is
  // patched with that account's own file access: a link there leads only
  // where the account could go itself, and the file stays its own with no
  // hand-over. Nobody else may read the password in it.
  const bool postgres = engine == kPostgres;
  auto patch = [&]() -> Status {
    pfs::pausePoint("laravel-env");
    return patchLaravelEnv(*projectRoot, result.url, postgres ? "pgsql" : "mysql",
                           postgres ? postgresPort : mariadbPort, ident, ident, *password);
  };
  if (auto st = web ? platform::withFileIdentity(*web, patch) : patch(); !st) return st;

  const std::string artisan = platform::joinPath(project, "artisan");
  PHPRun key = runPHP(project, {artisan, "key:generate", "--force"});
  if (!key.status) {
    return fail(Error(fmt::format("artisan key:generate: {}\n{}", key.status.error().message(), key.output)));
  }
  PHPRun migrate = runPHP(project, {artisan, "migrate", "--force"});
  if (!migrate.status) result.notes.push_back(std::string(kMigrateNote) + std::string(trimSpace(migrate.output)));

  if (auto st = addCron(site.Name + "-schedule", {"php", "artisan", "schedule:run"}, std::string(kEveryMinute), project,
                        {}, "php", "");
      !st) {
    result.notes.push_back(std::string(kSchedulerNote) + st.error().message());
  }
  result.dbName = ident;
  result.dbUser = ident;
  result.notes.push_back(
      fmt::format("Laravel installed at {} (docroot: public/). The scheduler cron is wired.", project));
  return {};
}

}  // namespace qova::agent
