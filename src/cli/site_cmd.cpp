// The site commands: add, list and rm, each one request to the daemon.
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// The TLS mode of a --local site whose --tls was not given.
constexpr std::string_view kLocalTLS = "selfsigned";

// The flag values as typed. An empty string or a zero port stands for a flag that was not given,
// and most of them travel to the daemon in that form, which leaves the defaults to it.
struct SiteAddFlags {
  std::vector<std::string> domains;
  std::string root, engine, php, dbEngine, tls, tlsEmail, app;
  std::string appCommand, appDir, appRuntime, appRequirements, appPython;
  int64_t appPort = 0;
  bool local = false;
};

// A folder as the daemon must see it: the daemon runs elsewhere, so a
// relative folder is resolved here, against this command's folder.
std::string absoluteDir(const std::string& dir) {
  // An empty folder means the flag was not given. It must stay empty, or the request would carry a
  // folder the user never chose.
  if (dir.empty()) return dir;
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  // The error_code overload reports failure without throwing; the folder is then sent as typed.
  if (ec) return dir;
  return cleanPath(abs.string());
}

// Every --domain value may hold several names separated by commas.
std::vector<std::string> splitDomains(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    // The order of the flags is kept: "--domain a.test,b.test --domain c.test" gives a.test,
    // b.test, c.test. The parts belong to a temporary list, so they can be moved out.
    for (auto& part : split(v, ",")) out.push_back(std::move(part));
  }
  return out;
}

// Turns the flags into the request for a plain site. Only the two folders, the domains, the TLS
// mode and the app command are changed on the way; the other values are copied as typed.
wire::AddOptions siteRequest(const std::string& name, const SiteAddFlags& f) {
  wire::AddOptions r;
  r.Name = name;
  r.Domains = splitDomains(f.domains);
  r.Root = absoluteDir(f.root);
  r.Engine = f.engine;
  r.PHPVersion = f.php;
  r.DBEngine = f.dbEngine;
  // A local development site defaults to a self-signed certificate.
  r.TLS = f.local && f.tls.empty() ? std::string(kLocalTLS) : f.tls;
  r.TLSEmail = f.tlsEmail;
  // Sent as a list of words, not as one command line.
  r.AppCommand = fields(f.appCommand);
  r.AppPort = f.appPort;
  r.AppDir = absoluteDir(f.appDir);
  r.AppRuntime = f.appRuntime;
  r.AppRequirements = f.appRequirements;
  r.AppPython = f.appPython;
  return r;
}

// Maps a --local site's domains in the hosts file. A failure is a note, not
// an error: the site exists either way.
void mapLocal(const client::Client& c, const client::SiteStatus& site, const std::string& tls) {
  // Uses the domains from the daemon's answer rather than the flags, so a name the daemon filled
  // in itself is mapped as well.
  if (auto ok = c.HostsAdd(site.domains); !ok) {
    std::cout << fmt::format("note: could not map hostnames (run the daemon as admin/root, or `qova hosts add`): {}\n",
                             ok.error().message());
    // Leaves early so that "Mapped" is not printed after a failure.
    return;
  }
  // Only "off" gives an http address. With --local and no --tls the mode passed in is
  // "selfsigned", so the address starts with https. The empty check is needed because front() on
  // an empty vector is undefined.
  std::cout << fmt::format("Mapped {} \u2192 127.0.0.1. After `qova up`, open {}://{}\n", listText(site.domains),
                           tls == "off" ? "http" : "https", site.domains.empty() ? "" : site.domains.front());
}

// The app path: the daemon adds the site, installs the app and, for a
// local app, maps its hostnames itself; only the app's own fields are sent.
Status provisionApp(const client::Client& c, const std::string& name, const SiteAddFlags& f) {
  // Printed before the request, because the answer comes only once the installer has finished.
  std::cout << fmt::format(
      "Provisioning {} app {} (downloads source + runs the installer; this can take a minute)\u2026\n", f.app,
      quote(name));
  // The values of --root, --engine, --tls and the --app-* flags are not part of this request; they
  // matter only on the plain path through siteRequest.
  wire::ProvisionRequest request;
  request.name = name;
  request.templateName = f.app;
  request.domains = splitDomains(f.domains);
  request.phpVersion = f.php;
  request.dbEngine = f.dbEngine;
  request.local = f.local;
  auto result = c.ProvisionApp(request);
  if (!result) return fail(result.error());
  std::string title = f.app;
  // Only for display: "wordpress" prints as "Wordpress", while the request above carries the name
  // as typed. The empty check keeps the index valid.
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  std::cout << fmt::format("\n{} provisioned: {} at {}\n", title, quote(result->name), listText(result->domains));
  std::cout << fmt::format("  URL:      {}\n", result->url);
  // The operator who asked for the app gets its administrator password
  // here, and nowhere else.
  if (!result->adminUrl.empty()) {
    std::cout << fmt::format("  Admin:    {}  (user: {}  password: {})\n", result->adminUrl, result->adminUser,
                             result->adminPassword);
  }
  // Shown only if the answer names a database; the notes after it are printed one to a line, and
  // an empty list prints nothing.
  if (!result->dbName.empty()) std::cout << fmt::format("  Database: {} (user {})\n", result->dbName, result->dbUser);
  for (const auto& note : result->notes) std::cout << fmt::format("  note: {}\n", note);
  return {};
}

void addSiteAdd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  // The options below write into this object during parsing and the handler reads it later, so
  // both need it to outlive this function.
  auto f = std::make_shared<SiteAddFlags>();
  CLI::App* cmd = cmds.add(
      group, "add <name>", "Add a site and scaffold its document root", {},
      [&g, f](const std::vector<std::string>& args) -> Status {
        auto c = newClient(g);
        // A non-empty --app leaves the plain path entirely, including the mapping of hostnames
        // further down. Reading args[0] unchecked relies on the rule of exactly one argument given
        // at the end of this call.
        if (!f->app.empty()) return provisionApp(c, args[0], *f);
        // Kept in a variable because mapLocal needs the final TLS mode, after the --local default
        // was applied, and not the raw flag.
        const wire::AddOptions request = siteRequest(args[0], *f);
        auto site = c.AddSite(request);
        if (!site) return fail(site.error());
        std::cout << fmt::format("Created site {} [{}] for {}\n", quote(site->name), site->engine,
                                 listText(site->domains));
        // Runs only once the site exists. mapLocal returns nothing, so a failed mapping cannot
        // turn the command into an error.
        if (f->local) mapLocal(c, *site, request.TLS);
        std::cout << "Run `qova up` (or `qova reload` if already running) to serve it.\n";
        return {};
      },
      ArgRule::exact(1));
  // A vector option in CLI11 would otherwise take the words that follow it as well. With one value
  // per flag, "site add --domain a.test blog" keeps blog as the site name, and TakeAll collects
  // the repeated flags.
  cmd->add_option("--domain", f->domains, "domain(s) for the site (repeatable); default <name>.local")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  cmd->add_option("--root", f->root, "document root (default: QOVA-managed www dir)");
  cmd->add_option("--engine", f->engine,
                  "engine mode: hybrid (nginx\u2192apache), lean (nginx\u2192php-fpm), or proxy (nginx\u2192your app); "
                  "default hybrid");
  cmd->add_option("--php", f->php, "PHP version override (default: server default)");
  cmd->add_option("--db-engine", f->dbEngine,
                  "database engine this site's app uses: postgres | mariadb (with --app: WordPress forces mariadb)");
  // No list of allowed values is attached here, so a mistyped mode is not stopped by the parser
  // and goes into the request as it is.
  cmd->add_option("--tls", f->tls, "tls mode: off | selfsigned | acme (default off)");
  cmd->add_option("--tls-email", f->tlsEmail, "ACME contact email (required for tls=acme)");
  cmd->add_flag("--local", f->local,
                "dev: map the domain(s) to 127.0.0.1 in the hosts file + default to self-signed TLS");
  cmd->add_option("--app", f->app,
                  "provision a full app from a template: wordpress | laravel (DB + config + installer + cron)");
  cmd->add_option("--app-command", f->appCommand,
                  "engine=proxy: command to run the app server, e.g. 'uvicorn app:app --port 9001'");
  cmd->add_option("--app-port", f->appPort, "engine=proxy: loopback port the app listens on (nginx proxies here)");
  cmd->add_option("--app-dir", f->appDir, "engine=proxy: app working directory (default: site root)");
  cmd->add_option("--app-runtime", f->appRuntime,
                  "engine=proxy: managed runtime \u2014 '' (raw), 'python' (venv+pip), 'node' (npm), or 'ruby' "
                  "(bundle)");
  cmd->add_option("--app-requirements", f->appRequirements,
                  "engine=proxy python: pip requirements file (relative to app dir)");
  cmd->add_option("--app-python", f->appPython,
                  "engine=proxy: runtime version selector (python/node/ruby; default latest)");
}

}  // namespace

void addSiteCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "site", "Manage sites (vhosts)");
  addSiteAdd(cmds, group);

  cmds.add(group, "list", "List configured sites", {}, [&g](const std::vector<std::string>&) -> Status {
    auto sites = newClient(g).ListSites();
    if (!sites) return fail(sites.error());
    // There are two layers: the outer result tells whether the request worked, the inner value may
    // be absent. An absent list is treated like an empty one.
    const auto rows = sites->value_or(std::vector<client::SiteStatus>{});
    if (rows.empty()) {
      std::cout << "No sites yet. Add one with `qova site add <name>`.\n";
      return {};
    }
    // Shared by the heading and the rows so the columns line up. The widths are minimums: a name
    // of 20 characters is printed whole and pushes the rest of its row to the right. The domains
    // come last, without a width, because their length varies most.
    constexpr auto kRow = "{:<16} {:<7} {:<9} {:<6} {}\n";
    std::cout << fmt::format(kRow, "NAME", "ENGINE", "DB", "TLS", "DOMAINS");
    for (const auto& s : rows) {
      std::cout << fmt::format(kRow, s.name, s.engine, dash(s.dbEngine), s.tls, listText(s.domains));
    }
    return {};
  });

  CLI::App* rm = cmds.add(
      group, "rm <name>", "Remove a site (its files are left on disk)", {},
      [&g](const std::vector<std::string>& args) -> Status {
        // On failure the status is returned and "Removed" is not printed. As with add, args[0]
        // relies on the rule of exactly one argument.
        if (auto ok = newClient(g).RemoveSite(args[0]); !ok) return ok;
        std::cout << fmt::format("Removed site {}\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));
  // Makes "site remove <name>" reach the same handler.
  rm->alias("remove");
}

}  // namespace qova::cli
