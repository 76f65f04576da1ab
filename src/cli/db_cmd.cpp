// The db commands: switch the managed database engines, show how to connect,
// and list, create, drop, dump and import databases and login roles, through
// the daemon. --engine picks the server; empty means the daemon's default.
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// Printed as ordinary output, not as an error: `db engines` succeeds when no engine is enabled.
constexpr std::string_view kNoEngines = "(no database engine enabled \u2014 run `qova db enable`)";

// Takes no engine pointer, unlike its neighbours: the request asks about all enabled engines, so
// --engine has no effect on it.
void addDBEnginesCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd = cmds.add(group, "engines", "List the running database engines and the default", {},
                           [&g, asJson](const std::vector<std::string>&) -> Status {
                             auto e = newClient(g).DBEngines();
                             if (!e) return fail(e.error());
                             // Comes before the check for an empty list, so a script that passes
                             // --json gets a JSON document even when no engine is enabled, never
                             // the hint text.
                             if (*asJson) return printJSON(std::cout, wire::encode(*e, wire::Form::Client));
                             const auto engines = e->enabled.value_or(std::vector<std::string>{});
                             if (engines.empty()) std::cout << kNoEngines << "\n";
                             for (const auto& name : engines) {
                               // The default is marked by comparing names. If the daemon's default
                               // is not among the enabled engines, no line carries the mark.
                               std::cout << name << (name == e->defaultEngine ? "  (default)" : "") << "\n";
                             }
                             return {};
                           });
  cmd->add_flag("--json", *asJson, std::string(kJsonHelp));
}

// Adds `db info`, which makes up to two requests: DBInfo, which must succeed, and then DBEngines
// for an extra heading in the text output. The engine pointer is shared with the whole group and
// read only when the command runs.
void addDBInfoCmd(Commands& cmds, CLI::App* group, std::shared_ptr<std::string> engine) {
  Globals& g = cmds.globals();
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd = cmds.add(
      group, "info", "Show connection details (engine, host, port, superuser, password)", {},
      [&g, engine, asJson](const std::vector<std::string>&) -> Status {
        auto info = newClient(g).DBInfo(*engine);
        if (!info) return fail(info.error());
        // Returns before the second request, so the JSON holds the facts of the one selected
        // engine and no list of engines.
        if (*asJson) return printJSON(std::cout, wire::encode(*info, wire::Form::Client));
        // Which engines run is a hint only: its failure leaves the line out.
        if (auto e = newClient(g).DBEngines(); e) {
          const auto engines = e->enabled.value_or(std::vector<std::string>{});
          // With one engine the "engine:" line below says it all. With two, the heading shows that
          // the details cover just one of them, for example "engines:   postgres, mariadb
          // (default: postgres)".
          if (engines.size() > 1) {
            std::cout << fmt::format("engines:   {} (default: {})\n\n", join(engines, ", "), e->defaultEngine);
          }
        }
        std::cout << fmt::format("engine:    {}\n", info->engine) << fmt::format("host:      {}\n", info->host)
                  << fmt::format("port:      {}\n", info->port) << fmt::format("superuser: {}\n", info->superuser)
                  << fmt::format("password:  {}\n", info->password) << fmt::format("data dir:  {}\n", info->dataDir);
        // Adminer reaches MariaDB through its MySQL driver, so "mariadb" becomes "MySQL" here;
        // every other engine name falls to "PostgreSQL".
        std::cout << fmt::format("\nConnect Adminer with system={} and the above credentials.\n",
                                 info->engine == "mariadb" ? "MySQL" : "PostgreSQL");
        return {};
      });
  cmd->add_flag("--json", *asJson, "output as JSON (includes the password \u2014 handle accordingly)");
}

void addDBCreateCmd(Commands& cmds, CLI::App* group, std::shared_ptr<std::string> engine) {
  Globals& g = cmds.globals();
  auto owner = std::make_shared<std::string>();
  CLI::App* cmd = cmds.add(
      group, "create <name>", "Create a database", {},
      [&g, engine, owner](const std::vector<std::string>& args) -> Status {
        // Without --owner an empty string is sent, which leaves the choice of owner to the daemon.
        if (auto ok = newClient(g).DBCreate(*engine, args[0], *owner); !ok) return ok;
        std::cout << fmt::format("Created database {}\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));
  cmd->add_option("--owner", *owner, "role that should own the database");
}

void addDBUserAddCmd(Commands& cmds, CLI::App* group, std::shared_ptr<std::string> engine) {
  Globals& g = cmds.globals();
  auto password = std::make_shared<std::string>();
  CLI::App* cmd = cmds.add(
      group, "user-add <name>", "Create a LOGIN role (generates a password if none given)", {},
      [&g, engine, password](const std::vector<std::string>& args) -> Status {
        // An empty password asks the daemon to generate one. The reply holds the password in
        // force, so the line below prints *pw and not the option: for a generated password the
        // option is still empty.
        auto pw = newClient(g).DBUserAdd(*engine, args[0], *password);
        if (!pw) return fail(pw.error());
        std::cout << fmt::format("Created role {} with password: {}\n", quote(args[0]), *pw);
        return {};
      },
      ArgRule::exact(1));
  cmd->add_option("--password", *password, "password (generated if omitted)");
}

// The dump path as the daemon must read it: absolute against this command's
// folder, never relative to the daemon's. A bare name that is no file here
// but one of the home's backups folder (where `db backup` writes) is that
// file, so a dump named as `db backup` printed it loads from anywhere.
Result<std::string> absoluteDump(const Globals& g, const std::string& arg) {
  // The error_code overloads keep filesystem failures from throwing. A failed is_regular_file
  // check yields false and falls through to the next step, and absolute() sets the code anew, so
  // an error left by the checks does not reach the test after it.
  std::error_code ec;
  // A file in the current folder wins over a backup of the same name. With no `shop.sql` here,
  // `shop.sql` is looked up as backups/shop.sql under the data directory, while `./shop.sql`
  // contains a slash and is never looked up there.
  if (!arg.empty() && arg.find('/') == std::string::npos && !std::filesystem::is_regular_file(arg, ec)) {
    auto kept = std::filesystem::path(resolvePaths(g).Data) / "backups" / arg;
    if (std::filesystem::is_regular_file(kept, ec)) return kept.lexically_normal().string();
  }
  // Does not check that the file exists: a missing dump still yields a path, and the import
  // request has to report it. The normal form is worked out on the text alone, so from /srv/app
  // the argument `../dumps/a.sql` becomes /srv/dumps/a.sql without following symbolic links.
  auto path = std::filesystem::absolute(arg, ec);
  if (ec) return fail(sysError(fmt::format("resolve {}", arg), ec.value()));
  return path.lexically_normal().string();
}

}  // namespace

// Builds the `db` group. The commands with options of their own are added by the helpers above,
// the others in place; the order of the calls is the order in which they are registered.
void addDBCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  // One string serves the whole group: the parser writes --engine into it and the actions read it
  // when they run. Capturing the text by value here would freeze it as empty, since nothing has
  // been parsed yet.
  auto engine = std::make_shared<std::string>();
  CLI::App* group = cmds.add(&cmds.root(), "db", "Manage the built-in databases (PostgreSQL and/or MariaDB)",
                             "Enable and manage QOVA-supervised database servers (loopback-only):\n"
                             "PostgreSQL (default) and/or MariaDB (MySQL-compatible \u2014 what WordPress & co need).\n"
                             "Both engines can run at once; use --engine to target one. Create/list/drop\n"
                             "databases and login users, view connection info, back up, and import dumps.");
  group->add_option("--engine", *engine,
                    "target database engine: postgres|mariadb (default: the configured default engine)");

  cmds.add(group, "enable", "Enable a managed database engine (additive \u2014 both can run at once)",
           "Enables a database engine. This is ADDITIVE: `--engine mariadb` adds MariaDB\n"
           "alongside any already-enabled engine (e.g. PostgreSQL) rather than switching,\n"
           "so different sites can use different engines. The first engine enabled becomes\n"
           "the default. Run `qova up` (or it restarts if running), then `qova db info`.",
           [&g, engine](const std::vector<std::string>&) -> Status {
             // The engine goes out as typed, empty included; its name is not checked on this side.
             if (auto ok = newClient(g).SetDatabase(true, *engine); !ok) return ok;
             std::cout << fmt::format(
                 "Database engine {} enabled. Run `qova up` (or it restarts if already running), then `qova db "
                 "info`.\n",
                 quote(engine->empty() ? "postgres" : *engine));
             return {};
           });

  cmds.add(group, "disable", "Disable a database engine (or all engines if --engine is omitted)", {},
           [&g, engine](const std::vector<std::string>&) -> Status {
             // An empty engine means something else here than in the commands that work on one
             // server: it turns off all engines, not just the default one. Anything that fills in
             // a default name before this call would change what a plain `db disable` does.
             if (auto ok = newClient(g).SetDatabase(false, *engine); !ok) return ok;
             if (engine->empty()) {
               std::cout << "All database engines disabled.\n";
             } else {
               std::cout << fmt::format("Database engine {} disabled.\n", quote(*engine));
             }
             return {};
           });

  addDBEnginesCmd(cmds, group);
  addDBInfoCmd(cmds, group, engine);

  cmds.add(group, "list", "List databases", {}, [&g, engine](const std::vector<std::string>&) -> Status {
    auto names = newClient(g).DBList(*engine);
    if (!names) return fail(names.error());
    // Two layers are unwrapped: a failed request has returned above, and a reply without a list
    // counts as an empty one.
    const auto rows = names->value_or(std::vector<std::string>{});
    if (rows.empty()) std::cout << "(no databases)\n";
    for (const auto& n : rows) std::cout << n << "\n";
    return {};
  });

  addDBCreateCmd(cmds, group, engine);

  cmds.add(
      group, "drop <name>", "Drop a database", {},
      [&g, engine](const std::vector<std::string>& args) -> Status {
        // Sent at once, with no prompt and no backup made by this command.
        if (auto ok = newClient(g).DBDrop(*engine, args[0]); !ok) return ok;
        std::cout << fmt::format("Dropped database {}\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));

  cmds.add(group, "users", "List login roles", {}, [&g, engine](const std::vector<std::string>&) -> Status {
    auto names = newClient(g).DBUsers(*engine);
    if (!names) return fail(names.error());
    // With no roles this prints nothing at all, where `db list` prints a placeholder line.
    for (const auto& n : names->value_or(std::vector<std::string>{})) std::cout << n << "\n";
    return {};
  });

  addDBUserAddCmd(cmds, group, engine);

  cmds.add(
      group, "backup <name>", "Dump a database to data/backups", {},
      [&g, engine](const std::vector<std::string>& args) -> Status {
        // The daemon chooses the file and returns its path, so the message shows where the dump
        // really is.
        auto path = newClient(g).DBBackup(*engine, args[0]);
        if (!path) return fail(path.error());
        std::cout << fmt::format("Backed up {} to {}\n", quote(args[0]), *path);
        return {};
      },
      ArgRule::exact(1));

  cmds.add(
      group, "import <name> <dump.sql>", "Load a SQL dump into a database (drop + recreate; safety backup first)",
      "Imports a plain SQL dump (e.g. from mysqldump/phpMyAdmin or pg_dump) into the\n"
      "named database on the selected engine (--engine), creating it if needed. An\n"
      "EXISTING database is dropped and recreated (owner preserved) \u2014 a safety backup\n"
      "is taken automatically first. The dump path must be readable by the qova daemon.",
      [&g, engine](const std::vector<std::string>& args) -> Status {
        // Resolved before any request is sent, so a path that cannot be made absolute ends the
        // command with the database untouched.
        auto path = absoluteDump(g, args[1]);
        if (!path) return fail(path.error());
        auto safety = newClient(g).DBImport(*engine, args[0], *path);
        // The reply is the path of the safety backup. An empty path prints no line, as may happen
        // when there was no earlier database to save; a failed import has no path to show and
        // returns its error next.
        if (safety && !safety->empty()) std::cout << fmt::format("Safety backup: {}\n", *safety);
        if (!safety) return fail(safety.error());
        std::cout << fmt::format("Imported {} into {}\n", *path, quote(args[0]));
        return {};
      },
      ArgRule::exact(2));
}

}  // namespace qova::cli
