// The hosts commands: map development host names to 127.0.0.1 in the
// managed block of the hosts file, list and remove them, through the daemon.
#include <iostream>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {

void addHostsCmd(Commands& cmds) {
  // The handlers hold this by reference and run after this function has returned, so it must
  // outlive them. They see the values it has when the command runs.
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "hosts", "Map local dev hostnames to 127.0.0.1 in the OS hosts file",
                             "QOVA manages a delimited block in the OS hosts file so that local dev hostnames\n"
                             "resolve to 127.0.0.1 without hand-editing it. The daemon needs write access to\n"
                             "the hosts file (run it as admin/root). A development convenience: don't use it\n"
                             "on production servers, where DNS serves the real domains.");

  cmds.add(
      group, "add <domain>...", "Map hostnames to 127.0.0.1", {},
      [&g](const std::vector<std::string>& args) -> Status {
        // All names travel in one call, and the line below is printed only if the daemon accepted
        // it. The argument rule guarantees at least one name.
        if (auto ok = newClient(g).HostsAdd(args); !ok) return ok;
        std::cout << fmt::format("Mapped {} \u2192 127.0.0.1\n", listText(args));
        return {};
      },
      ArgRule::atLeast(1));

  cmds.add(
      group, "remove <domain>...", "Remove hostnames from QOVA's managed block", {},
      [&g](const std::vector<std::string>& args) -> Status {
        // As with add, a refusal is returned before anything is printed, so "Removed" never
        // appears for a failed call.
        if (auto ok = newClient(g).HostsRemove(args); !ok) return ok;
        std::cout << fmt::format("Removed {}\n", listText(args));
        return {};
      },
      ArgRule::atLeast(1));

  cmds.add(group, "list", "List the hostnames QOVA maps to 127.0.0.1", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto names = newClient(g).HostsList();
             if (!names) return fail(names.error());
             // An absent list is treated as an empty one, so both print "(none)". The rows are a
             // copy that no longer depends on the reply.
             const auto rows = names->value_or(std::vector<std::string>{});
             if (rows.empty()) std::cout << "(none)\n";
             for (const auto& n : rows) std::cout << "127.0.0.1 " << n << "\n";
             return {};
           });
}

}  // namespace qova::cli
