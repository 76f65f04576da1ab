// The tools commands: list, enable and disable add-on web tools.
#include <iostream>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {

// Registers a command group whose handlers run later, once the command line is parsed. Each
// handler holds the shared globals by reference, so they must outlive the command tree, and builds
// its own client when it runs. Listing reads the general status reply, while the two switches send
// one request and print a confirmation only after it succeeds.
void addToolsCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group = cmds.add(&cmds.root(), "tools", "Manage add-on tools (Adminer, pgAdmin, ...)");

  cmds.add(group, "list", "List available add-on tools and their state", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto s = newClient(g).Status();
             if (!s) return fail(s.error());
             // A reply without a tools list is treated as an empty one, so both end in the same
             // message.
             const auto tools = s->tools.value_or(std::vector<client::ToolReport>{});
             if (tools.empty()) {
               std::cout << "No tools registered.\n";
               return {};
             }
             // Widths are minimums: "adminer" is padded to 10 characters, while a longer name is
             // printed whole and shifts its row.
             constexpr auto kRow = "{:<10} {:<10} {:<9} {:<8} {}\n";
             std::cout << fmt::format(kRow, "NAME", "KIND", "ENABLED", "INSTALL", "PATH");
             for (const auto& t : tools) {
               std::cout << fmt::format(kRow, t.Name, t.Kind, t.Enabled ? "yes" : "no", t.Installed ? "yes" : "no",
                                        t.Path);
             }
             std::cout << "\nEnable a tool:  qova tools enable adminer   (served on the tools port, e.g. "
                          "http://127.0.0.1:9445/adminer/)\n";
             return {};
           });

  cmds.add(
      group, "enable <name>", "Enable (and install) an add-on tool", {},
      [&g](const std::vector<std::string>& args) -> Status {
        // Reading args[0] relies on the exact(1) rule given below.
        if (auto ok = newClient(g).EnableTool(args[0]); !ok) return ok;
        std::cout << fmt::format("Enabled tool {}.\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));

  cmds.add(
      group, "disable <name>", "Disable an add-on tool", {},
      [&g](const std::vector<std::string>& args) -> Status {
        if (auto ok = newClient(g).DisableTool(args[0]); !ok) return ok;
        std::cout << fmt::format("Disabled tool {}.\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));
}

}  // namespace qova::cli
