// The redis and mail commands: switch the managed Redis server and the dev
// mail catcher on or off and show how to reach them, through the daemon.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// One switch of a service: its subcommand name, the value it sends and
// what it prints after the daemon took it.
struct Toggle {
  // Serves both as the subcommand and as the first word of its help, so it has to be a verb that
  // reads well once capitalised.
  std::string_view name;
  bool value;
  // Held without a line break; the handlers add it.
  std::string_view done;
};

// The views point at string literals, which live as long as the program, so the handlers can keep
// plain copies of a row.
constexpr Toggle kRedisToggles[] = {
    {"enable", true, "Redis enabled. Run `qova up` (or it restarts if already running), then `qova redis info`."},
    {"disable", false, "Redis disabled."},
};
// Same shape as the Redis table, but sent through SetMail. Each enable text names the info command
// of its own group, so renaming that command means changing the text too.
constexpr Toggle kMailToggles[] = {
    {"enable", true, "Mail catcher enabled. Run `qova up` (or it restarts if already running), then `qova mail info`."},
    {"disable", false, "Mail catcher disabled."},
};

// The short help "Enable the ..." from the subcommand name.
std::string toggleHelp(std::string_view name, std::string_view what) {
  std::string verb(name);
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char. "enable" with "the managed Redis server" becomes "Enable the
  // managed Redis server".
  verb[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(verb[0])));
  return fmt::format("{} {}", verb, what);
}

// Called once per table row. The row is captured by value and the globals by reference, so the
// handler sees the globals as they stand when the command runs, not as they were at registration.
void newRedisToggleCmd(Commands& cmds, CLI::App* group, const Toggle& t) {
  Globals& g = cmds.globals();
  cmds.add(group, std::string(t.name), toggleHelp(t.name, "the managed Redis server"), {},
           [&g, t](const std::vector<std::string>&) -> Status {
             // The client is made inside the handler, so registering the commands sends nothing.
             // On an error the confirmation is skipped and the status goes back unchanged.
             if (auto ok = newClient(g).SetRedis(t.value); !ok) return ok;
             std::cout << t.done << "\n";
             return {};
           });
}

// Twin of newRedisToggleCmd; a change to how one reports success or failure usually belongs in
// both.
void newMailToggleCmd(Commands& cmds, CLI::App* group, const Toggle& t) {
  Globals& g = cmds.globals();
  cmds.add(group, std::string(t.name), toggleHelp(t.name, "the dev mail catcher"), {},
           [&g, t](const std::vector<std::string>&) -> Status {
             if (auto ok = newClient(g).SetMail(t.value); !ok) return ok;
             std::cout << t.done << "\n";
             return {};
           });
}

void newRedisInfoCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  // Shared between the --json flag, which writes it during parsing, and the handler, which reads
  // it afterwards. A local bool would be gone by then.
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd =
      cmds.add(group, "info", "Show connection details (host, port, enabled)", {},
               [&g, asJson](const std::vector<std::string>&) -> Status {
                 auto r = newClient(g).RedisInfo();
                 if (!r) return fail(r.error());
                 // Returns before any text is written, so the output under --json holds nothing
                 // but the JSON document.
                 if (*asJson) return printJSON(std::cout, wire::encode(*r, wire::Form::Client));
                 std::cout << fmt::format("enabled:  {}\nhost:     {}\nport:     {}\n", r->enabled, r->host, r->port);
                 // A configured port the running server does not use yet is
                 // shown beside the one it does use.
                 const int64_t live = r->runningPort != 0 ? r->runningPort : r->port;
                 // Zero means there is no separate running port to report. With runningPort 6379
                 // and port 6380, this prints the running line for 6379 and the address below ends
                 // in :6379; with runningPort 0 the line is left out and the address ends in
                 // :6380.
                 if (r->runningPort != 0) {
                   std::cout << fmt::format("running:  port {} (the configured port {} applies at the next start)\n",
                                            r->runningPort, r->port);
                 }
                 // The connect hint appears only while Redis is enabled. When it is disabled, the
                 // lines above still show the configured host and port.
                 if (r->enabled) {
                   std::cout << fmt::format("\nConnect at {}:{} (no password; loopback-only).\n", r->host, live);
                 }
                 return {};
               });
  // Added after registration because the flag hangs on the CLI::App that add returns.
  cmd->add_flag("--json", *asJson, std::string(kJsonHelp));
}

// Follows newRedisInfoCmd, with one answer from the daemon printed as JSON or text, but has no
// second port to compare: both addresses are shown as the daemon gave them.
void newMailInfoCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd =
      cmds.add(group, "info", "Show the SMTP address (for app config) and web UI URL", {},
               [&g, asJson](const std::vector<std::string>&) -> Status {
                 auto m = newClient(g).MailInfo();
                 if (!m) return fail(m.error());
                 if (*asJson) return printJSON(std::cout, wire::encode(*m, wire::Form::Client));
                 std::cout << fmt::format("enabled:  {}\nsmtp:     {}\nweb ui:   {}\n", m->enabled, m->smtp, m->webUi);
                 // The advice to use the addresses is printed only when the catcher is enabled;
                 // the addresses themselves are listed above in both cases.
                 if (m->enabled) {
                   std::cout << fmt::format("\nPoint your app's SMTP at {} (no auth); read captured mail at {}.\n",
                                            m->smtp, m->webUi);
                 }
                 return {};
               });
  cmd->add_flag("--json", *asJson, std::string(kJsonHelp));
}

}  // namespace

// Creates the group and then fills it from the table, so a new row in kRedisToggles becomes a
// subcommand without a change here.
void addRedisCmd(Commands& cmds) {
  CLI::App* group = cmds.add(&cmds.root(), "redis", "Manage the built-in Redis server (cache / sessions / queues)",
                             "Enable and manage a QOVA-supervised Redis server (loopback-only). Useful for\n"
                             "object caching, sessions, and queue workers (e.g. Laravel `queue:work`).");
  for (const auto& t : kRedisToggles) newRedisToggleCmd(cmds, group, t);
  newRedisInfoCmd(cmds, group);
}

// Builds its group in the same order as addRedisCmd: the group, the toggles, then info.
void addMailCmd(Commands& cmds) {
  CLI::App* group =
      cmds.add(&cmds.root(), "mail", "Manage the dev mail catcher (Mailpit: capture outgoing mail + web UI)",
               "Enable a QOVA-supervised Mailpit: a loopback SMTP server that CAPTURES\n"
               "outgoing email instead of delivering it, plus a web UI to read it. In the dev\n"
               "profile, PHP mail() is auto-pointed at it; apps can also send via its SMTP.\n"
               "For testing only \u2014 QOVA does not deliver real mail.");
  for (const auto& t : kMailToggles) newMailToggleCmd(cmds, group, t);
  newMailInfoCmd(cmds, group);
}

}  // namespace qova::cli
