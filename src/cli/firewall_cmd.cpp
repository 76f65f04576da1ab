// The firewall commands: show the host firewall's state and open or close
// the public nginx ports, through the daemon.
#include <iostream>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {

// Adds the `firewall` group. Its three commands each make a new client and send a single request,
// so the rules are changed with the daemon's rights and not the caller's: running `firewall apply`
// as root does not help while the daemon itself lacks them.
void addFirewallCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "firewall", "Open/close the public nginx ports on the host firewall",
                             "Manage host firewall rules for the public nginx ports (backends stay\n"
                             "loopback-bound). Detects netsh (Windows) / ufw / firewalld. Applying rules\n"
                             "is privileged \u2014 run the daemon with admin/root for `apply`/`close`.");

  cmds.add(group, "status", "Show the detected firewall backend and state (read-only)", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto s = newClient(g).FirewallStatus();
             if (!s) return fail(s.error());
             // Shows the backend and its availability as reported, so an unavailable firewall is
             // still a successful answer. The detail line appears only when there is text for it.
             std::cout << fmt::format("backend:   {} (available: {})\n", s->backend, s->available);
             if (!s->detail.empty()) std::cout << fmt::format("detail:    {}\n", s->detail);
             return {};
           });

  cmds.add(group, "apply", "Open the public HTTP/HTTPS ports", {}, [&g](const std::vector<std::string>&) -> Status {
    // Takes no ports: which ones to open is left to the daemon. A refusal returns here, before the
    // success message.
    if (auto ok = newClient(g).FirewallApply(); !ok) return ok;
    std::cout << "Opened public ports on the host firewall.\n";
    return {};
  });

  cmds.add(group, "close", "Remove the QOVA firewall rules", {}, [&g](const std::vector<std::string>&) -> Status {
    if (auto ok = newClient(g).FirewallClose(); !ok) return ok;
    std::cout << "Removed QOVA firewall rules.\n";
    return {};
  });
}

}  // namespace qova::cli
