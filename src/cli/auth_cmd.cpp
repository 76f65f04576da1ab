// The auth commands: the panel's login accounts. The command line itself is
// signed in through the local API token; these manage browser accounts.
#include <iostream>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
namespace {

constexpr std::string_view kUserPasswordRequired = "--user and --password are required";

struct AccountFlags {
  std::string user, password;
};

std::string ternary(bool flag, std::string a, std::string b) { return flag ? a : b; }

// `setup` and `reset`: both flags must be given before anything is sent.
void addAccountCmd(Commands& cmds, CLI::App* group, const std::string& name, const std::string& help,
                   const std::string& userHelp, const std::string& passwordHelp,
                   qova::Status (client::Client::*op)(const std::string&, const std::string&) const,
                   std::string_view done) {
  Globals& g = cmds.globals();
  auto f = std::make_shared<AccountFlags>();
  CLI::App* cmd = cmds.add(group, name, help, {}, [&g, f, op, done](const std::vector<std::string>&) -> Status {
    if (auto ok = (newClient(g).*op)(f->user, f->password); !ok) return ok;
    std::cout << fmt::format(fmt::runtime(done), quote(f->user)) << '\n';
    return {};
  });
  cmds.flagCheck(cmd, [f](const std::vector<std::string>&) -> Status {
    if (f->user.empty() || f->password.empty()) return fail(ErrorKind::Invalid, "{}", kUserPasswordRequired);
    return {};
  });
  cmd->add_option("--user", f->user, userHelp);
  cmd->add_option("--password", f->password, passwordHelp);
}

}  // namespace

void addAuthCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "auth", "Manage control-panel authentication",
                             "The local CLI is authenticated automatically via the API token file in\n"
                             "the QOVA home. These commands manage browser/panel login accounts.");
  cmds.add(group, "status", "Show panel auth status (whether first-run setup is needed)", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto s = newClient(g).AuthStatus();
             if (!s) return fail(s.error());
             std::cout << fmt::format("setup required: {}\n", s->setupRequired);
             std::cout << fmt::format("authenticated:  {}{}\n", s->authenticated,
                                      ternary(!s->user.empty(), " (" + s->user + ")", ""));
             if (s->authenticated && s->user != "local")
               std::cout << fmt::format("2FA enabled:    {}\n", s->totpEnabled);
             return {};
           });
  addAccountCmd(cmds, group, "setup", "Create the first panel admin (only before any user exists)", "admin username",
                "admin password (min 8 chars)", &client::Client::AuthSetup,
                "Created panel admin {}. Log in at the panel.");
  addAccountCmd(cmds, group, "reset", "Set a panel user's password (local CLI only; bootstrap/recovery)",
                "username (created if absent)", "new password (min 8 chars)", &client::Client::AuthReset,
                "Set password for panel user {}.");
}

}  // namespace qova::cli
