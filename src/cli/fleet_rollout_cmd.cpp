// The fleet's rollout commands: one action on this daemon and then on every
// node in name order, through the daemon's rollout route.
#include <iostream>
#include <memory>

#include "cli/apiclient.h"
#include "cli/fleet.h"

namespace qova::cli {
namespace {

constexpr std::string_view kContinueHelp = "continue to the next node even if one fails";

// The rows are printed whatever they say: a FAIL row is output, not a
// failure of the command.
Status rollout(const Globals& g, const client::RolloutRequest& request) {
  auto rows = newClient(g).FleetRollout(request);
  if (!rows) return fail(rows.error());
  printFleet(std::cout, *rows);
  return {};
}

struct RolloutCmd {
  const char* word;
  const char* help;
  bool takesValue;     // its one argument is the request's value
  const char* values;  // what the argument may be, for the use line
};

// up, down and reload take no argument; waf and profile send theirs as
// typed, and each node's own operation refuses a wrong one.
constexpr RolloutCmd kRolloutCmds[] = {
    {"up", "Bring every node's stack up", false, ""},
    {"down", "Stop every node's stack", false, ""},
    {"reload", "Reload every node's stack", false, ""},
    {"waf", "Set the WAF mode fleet-wide", true, "<off|detect|block|modsecurity>"},
    {"profile", "Set the profile fleet-wide", true, "<dev|prod>"},
};

void newFleetActionCmds(Commands& cmds, CLI::App* fleet) {
  Globals& g = cmds.globals();
  for (const RolloutCmd& r : kRolloutCmds) {
    auto keepGoing = std::make_shared<bool>(false);
    std::string word = r.word;
    bool takesValue = r.takesValue;
    std::string use = takesValue ? word + " " + r.values : word;
    CLI::App* cmd = cmds.add(
        fleet, use, r.help, {},
        [&g, word, takesValue, keepGoing](const std::vector<std::string>& args) -> Status {
          return rollout(g, {word, takesValue ? args[0] : "", "", *keepGoing});
        },
        takesValue ? ArgRule::exact(1) : ArgRule::any());
    cmd->add_flag("--continue", *keepGoing, std::string(kContinueHelp));
  }
}

void newFleetUpdateCmd(Commands& cmds, CLI::App* fleet) {
  Globals& g = cmds.globals();
  auto keepGoing = std::make_shared<bool>(false);
  auto channel = std::make_shared<std::string>("latest");
  CLI::App* cmd = cmds.add(
      fleet, "update <component>", "Update a component fleet-wide (auto-rollback per node on failure)", {},
      [&g, keepGoing, channel](const std::vector<std::string>& args) -> Status {
        return rollout(g, {"update", args[0], *channel, *keepGoing});
      },
      ArgRule::exact(1));
  cmd->add_flag("--continue", *keepGoing, std::string(kContinueHelp));
  cmd->add_option("--channel", *channel, "target channel (latest|lts) or exact version");
}

void newFleetRollbackCmd(Commands& cmds, CLI::App* fleet) {
  Globals& g = cmds.globals();
  auto keepGoing = std::make_shared<bool>(false);
  CLI::App* cmd = cmds.add(
      fleet, "rollback <component>", "Roll a component back fleet-wide", {},
      [&g, keepGoing](const std::vector<std::string>& args) -> Status {
        return rollout(g, {"rollback", args[0], "", *keepGoing});
      },
      ArgRule::exact(1));
  cmd->add_flag("--continue", *keepGoing, std::string(kContinueHelp));
}

}  // namespace

void addFleetRolloutCmds(Commands& cmds, CLI::App* fleet) {
  newFleetActionCmds(cmds, fleet);
  newFleetUpdateCmd(cmds, fleet);
  newFleetRollbackCmd(cmds, fleet);
}

}  // namespace qova::cli
