// The components commands: install, list, available, use, check, update
// and rollback.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// What an install warned of (an archive taken without a digest to check),
// on the error output: the command itself still succeeded.
void printWarnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) std::cerr << "warning: " << w << '\n';
}

void addComponentsCheckCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd =
      cmds.add(group, "check", "Show the active vs latest available version of each component", {},
               [&g, asJson](const std::vector<std::string>&) -> Status {
                 auto updates = newClient(g).CheckUpdates();
                 if (!updates) return fail(updates.error());
                 if (*asJson) {
                   // The bare list, not the reply object; no list at all prints null.
                   if (!updates->has_value()) return printJSON(std::cout, client::Json(nullptr));
                   client::Json list = client::Json::array();
                   for (const auto& u : **updates) list.push_back(wire::encode(u, wire::Form::Client));
                   return printJSON(std::cout, list);
                 }
                 constexpr auto kRow = "{:<10} {:<12} {:<12} {:<10} {}\n";
                 std::cout << fmt::format(kRow, "COMPONENT", "ACTIVE", "LATEST", "LTS", "UPDATE?");
                 for (const auto& u : updates->value_or(std::vector<client::ComponentUpdate>{})) {
                   std::string verdict = u.UpdateAvailable ? "UPDATE -> " + u.Latest : "up to date";
                   std::cout << fmt::format(kRow, u.Component, dash(u.Active), dash(u.Latest), dash(u.LTS), verdict);
                 }
                 std::cout << "\nUpdate:  qova components update <component> [--channel latest|lts]\n";
                 return {};
               });
  cmd->add_flag("--json", *asJson, std::string(kJsonHelp));
}

void addComponentsUpdateCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto channel = std::make_shared<std::string>("latest");
  CLI::App* cmd = cmds.add(
      group, "update <component>", "Install + switch a component to a newer version (auto-rolls-back on failure)",
      "Resolves the target version from the channel (default: latest), installs it,\n"
      "switches to it, and restarts the stack to validate. If the new version fails\n"
      "to start, QOVA automatically rolls back to the previous version.",
      [&g, channel](const std::vector<std::string>& args) -> Status {
        // A switch back is a success whose message says so.
        auto report = newClient(g).UpdateComponent(args[0], *channel);
        if (!report) return fail(report.error());
        printWarnings(report->warnings);
        std::cout << report->message << '\n';
        return {};
      },
      ArgRule::exact(1));
  cmd->add_option("--channel", *channel, "target channel (latest|lts) or an exact version");
}

}  // namespace

void addComponentsCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  CLI::App* group =
      cmds.add(&cmds.root(), "components", "Manage bundled stack components (nginx, apache, php, postgresql)");
  group->alias("comp");

  cmds.add(group, "install", "Download and install the components the current config needs", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto c = newClient(g);
             std::cout << "Installing components (downloading verified binaries)\u2026" << std::endl;
             auto report = c.InstallComponents();
             if (!report) return fail(report.error());
             printWarnings(report->warnings);
             std::cout << "Components installed.\n";
             return printStatus(std::cout, c);
           });

  cmds.add(group, "list", "Show component install and runtime state", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto s = newClient(g).Status();
             if (!s) return fail(s.error());
             constexpr auto kRow = "{:<10} {:<10} {:<9} {}\n";
             std::cout << fmt::format(kRow, "COMPONENT", "INSTALLED", "STATE", "VERSION");
             for (const auto& c : s->components.value_or(std::vector<client::ComponentReport>{})) {
               std::cout << fmt::format(kRow, c.Name, c.Installed ? "yes" : "no", c.State, c.Version);
             }
             return {};
           });

  cmds.add(group, "available", "List available component versions (and channels) you can install/use", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto catalog = newClient(g).Catalog();
             if (!catalog) return fail(catalog.error());
             for (const auto& comp : catalog->value_or(std::vector<client::ComponentCatalog>{})) {
               std::cout << comp.component << ":\n";
               if (comp.versions.empty()) std::cout << "  (no builds for this platform)\n";
               for (const auto& v : comp.versions) {
                 std::string channels = v.channels.empty() ? "" : " [" + join(v.channels, ",") + "]";
                 std::cout << "  " << (v.installed ? "*" : " ") << ' ' << v.version << channels << '\n';
               }
             }
             std::cout << "\n(* = installed)  Use:  qova components use <component> <version|channel>\n";
             return {};
           });

  cmds.add(
      group, "use <component> <version|channel>",
      "Select the active version of a component (php|nginx|apache|postgres)",
      "Set which version/channel a component runs. For PHP this changes the\n"
      "default; individual sites can still pin their own with `site add --php`.\n"
      "If the stack is running it is restarted to apply the change.",
      [&g](const std::vector<std::string>& args) -> Status {
        if (auto ok = newClient(g).UseVersion(args[0], args[1]); !ok) return ok;
        std::cout << fmt::format("Set {} to {}.\n", args[0], quote(args[1]));
        return {};
      },
      ArgRule::exact(2));

  addComponentsCheckCmd(cmds, group);
  addComponentsUpdateCmd(cmds, group);

  cmds.add(
      group, "rollback <component>", "Revert a component to the version it had before the last update", {},
      [&g](const std::vector<std::string>& args) -> Status {
        auto report = newClient(g).RollbackComponent(args[0]);
        if (!report) return fail(report.error());
        std::cout << report->message << '\n';
        return {};
      },
      ArgRule::exact(1));
}

}  // namespace qova::cli
