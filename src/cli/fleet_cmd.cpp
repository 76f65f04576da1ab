// The `fleet` group: rollouts over every node, each through the daemon.
#include <iostream>

#include <fmt/format.h>

#include "cli/apiclient.h"
#include "cli/fleet.h"

namespace qova::cli {

void printFleet(std::ostream& out, const client::List<client::FleetResult>& rows) {
  if (!rows) return;
  for (const auto& r : *rows) out << fmt::format("  {:<14} {:<5} {}\n", r.node, r.ok ? "ok" : "FAIL", r.message);
}

void addFleetCmd(Commands& cmds) {
  CLI::App* fleet = cmds.add(&cmds.root(), "fleet", "Fleet-wide rollouts across all nodes + controller HA (peer sync)",
                             "Apply an action to this node and every registered node, one at a time\n"
                             "(fail-fast unless --continue). Peers mirror the node registry so a standby\n"
                             "controller can take over. (See `qova nodes status` for the fleet view.)");
  // Subcommands in their fixed order.
  addFleetRolloutCmds(cmds, fleet);
  // peers, sync, leader, config
}

}  // namespace qova::cli
