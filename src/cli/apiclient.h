// How a command reaches the local daemon and prints what it answers: the
// daemon's address from panel.listen, the local API token, a fresh client
// per run, JSON output, and the stack status text shared by several
// commands. Also the builders of the stack, site, component and tool
// commands.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "client/client.h"
#include "platform/paths.h"

namespace qova::cli {

// The help of every --json switch.
inline constexpr std::string_view kJsonHelp = "output as JSON (machine-readable)";

// The address used when the configuration cannot tell.
inline constexpr std::string_view kDefaultPanelURL = "http://127.0.0.1:9444";

// The daemon's base address from `panel.listen` of the installation's
// qova.yaml: a wildcard or empty host becomes 127.0.0.1, an IPv6 host is
// bracketed. Without a qova.yaml, kDefaultPanelURL. A file that exists but
// does not load (unreadable, bad YAML, a failed check, a newer schema) is
// that load error: guessing the default address would hand this home's
// token to whatever listens there.
Result<std::string> panelBaseURL(const platform::Paths& paths);

// The trimmed content of the data directory's api-token file, or empty
// when it cannot be read (the daemon then refuses the request itself).
std::string localToken(const platform::Paths& paths);

// A new client for the installation that the global options choose; when
// panelBaseURL fails, a client that answers every operation with that
// error, so the command fails with it (exit status 1) and sends nothing.
client::Client newClient(const Globals& g);

// Writes the value as JSON indented by two blanks, with a line break, to
// `out`. An encoding failure is returned and nothing is printed.
Status printJSON(std::ostream& out, const client::Json& value);

// One status request and the status text; on a request failure nothing is
// printed and the client's error is returned.
Status printStatus(std::ostream& out, const client::Client& c);
// The status text of one reply.
void writeStatus(std::ostream& out, const client::StatusReply& s);

// "-" for an empty table cell, else the text.
std::string dash(std::string_view s);
// The items with the separator between them ("" for none).
using qova::join;

// Builders of the commands this file family provides, each attached to the
// root in the root's order.
void addUpCmd(Commands& cmds);
void addDownCmd(Commands& cmds);
void addReloadCmd(Commands& cmds);
void addStatusCmd(Commands& cmds);
void addSiteCmd(Commands& cmds);
void addComponentsCmd(Commands& cmds);
void addToolsCmd(Commands& cmds);
void addProfileCmd(Commands& cmds);
void addDBCmd(Commands& cmds);
void addRedisCmd(Commands& cmds);
void addMailCmd(Commands& cmds);
void addHostsCmd(Commands& cmds);
void addTLSCmd(Commands& cmds);
void addBackupCmd(Commands& cmds);
void addAuthCmd(Commands& cmds);
void addFirewallCmd(Commands& cmds);
void addLogsCmd(Commands& cmds);
void addTuneCmd(Commands& cmds);
void addSecurityCmd(Commands& cmds);
void addTelemetryCmd(Commands& cmds);
void addWorkerCmd(Commands& cmds);
void addCronCmd(Commands& cmds);
void addAuditCmd(Commands& cmds);
void addNodesCmd(Commands& cmds);

}  // namespace qova::cli
