// The `fleet` command group: its builder attaches the subcommands in their
// fixed order; each family of subcommands has a builder of its own.
#pragma once

#include <iosfwd>

#include "cli/command.h"
#include "client/client.h"

namespace qova::cli {

// One line "  %-14s %-5s %s" per row: node, "ok" or "FAIL", message.
void printFleet(std::ostream& out, const client::List<client::FleetResult>& rows);

// The registry of peer controllers (add, list, remove), the push of the
// node list to them (sync) and the leader status (leader).
void addFleetPeersCmd(Commands& cmds, CLI::App* fleet);
void addFleetSyncCmd(Commands& cmds, CLI::App* fleet);
void addFleetLeaderCmd(Commands& cmds, CLI::App* fleet);
// The desired configuration: config set, show, apply.
void addFleetConfigCmd(Commands& cmds, CLI::App* fleet);
// The rollouts: up, down, reload, waf, profile, update, rollback.
void addFleetRolloutCmds(Commands& cmds, CLI::App* fleet);

// The group itself, at its line of the root.
void addFleetCmd(Commands& cmds);

}  // namespace qova::cli
