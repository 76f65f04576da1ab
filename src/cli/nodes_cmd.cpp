// The nodes commands: register and remove managed nodes, show the status of
// this daemon and every node, and start, stop or reload one node's stack.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// The token of a registration: the named file's text without surrounding
// white space (its read error as it is), else the flag unchanged.
Result<std::string> registrationToken(const std::string& token, const std::string& tokenFile) {
  // A named file wins when both flags are given, and the token flag is then ignored. A file of
  // only white space yields an empty token, not an error.
  if (tokenFile.empty()) return token;
  auto text = readFile(tokenFile);
  if (!text) return std::unexpected(text.error());
  return std::string(trimSpace(*text));
}

void printNodes(std::ostream& out, const std::vector<client::NodeSummary>& rows) {
  // The header and the rows share this format, so a changed width moves both. Widths are minimums,
  // and the last column has none because its text can be long.
  constexpr std::string_view kRow = "{:<12} {:<12} {:<26} {:<9} {:<8} {:<6} {:<7} {}\n";
  out << fmt::format(kRow, "NODE", "GROUP", "URL", "STATE", "PROFILE", "WAF", "SITES", "COMPONENTS");
  for (const auto& r : rows) {
    // Reachability is tested first, so a node that could not be reached is never shown as stopped,
    // whatever its running field holds.
    std::string state = !r.reachable ? "unreachable" : r.running ? "running" : "stopped";
    // For an unreachable node, the reason takes the components column. Without a reason, or when
    // the node is reachable, the components stay. Both choices are members of the row, so the
    // reference copies nothing and stays valid for this pass.
    const std::string& components = !r.reachable && !r.error.empty() ? r.error : r.components;
    out << fmt::format(kRow, r.name, dash(r.group), r.url, state, r.profile, r.waf, r.sites, components);
  }
}

struct AddNodeFlags {
  std::string token;
  std::string tokenFile;
  std::string group;
};

void addNodesAdd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto f = std::make_shared<AddNodeFlags>();
  CLI::App* cmd = cmds.add(
      group, "add <name> <url>", "Register a remote node (e.g. http://node.example:9444)", {},
      [&g, f](const std::vector<std::string>& args) -> Status {
        // The token is settled before the daemon is called, so an unreadable file fails without
        // registering anything.
        auto token = registrationToken(f->token, f->tokenFile);
        if (!token) return fail(token.error());
        if (auto ok = newClient(g).AddNode(args[0], args[1], *token, f->group); !ok) return ok;
        // Built only for the message: a group "edge" adds the words for it, and no group adds
        // nothing.
        std::string in = f->group.empty() ? "" : fmt::format(" in group {}", quote(f->group));
        std::cout << fmt::format("Registered node {} at {}{}.\n", quote(args[0]), args[1], in);
        return {};
      },
      ArgRule::exact(2));
  cmd->add_option("--token", f->token, "the node's API token");
  cmd->add_option("--token-file", f->tokenFile, "read the node's API token from a file (its <data>/api-token)");
  cmd->add_option("--group", f->group, "config group whose push-config template applies (default: base)");
}

void addNodesRemove(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  cmds.add(
      group, "remove <name>", "Unregister a node", {},
      [&g](const std::vector<std::string>& args) -> Status {
        // The success line is reached only after the daemon has accepted the removal. There is no
        // question to the user beforehand.
        if (auto ok = newClient(g).RemoveNode(args[0]); !ok) return ok;
        std::cout << fmt::format("Removed node {}.\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));
}

void addNodesStatus(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd = cmds.add(group, "status", "Show aggregated status of this node + all registered nodes", {},
                           [&g, asJson](const std::vector<std::string>&) -> Status {
                             auto rows = newClient(g).Nodes();
                             if (!rows) return fail(rows.error());
                             // A missing list becomes an empty one here, so the JSON and table
                             // branches both work on a plain vector.
                             auto list = rows->value_or(std::vector<client::NodeSummary>{});
                             // Returns before the table, so JSON output is not mixed with the
                             // header or rows.
                             if (*asJson) return printJSON(std::cout, wire::encode(list, wire::Form::Client));
                             printNodes(std::cout, list);
                             return {};
                           });
  cmd->alias("list");
  cmd->alias("ls");
  cmd->add_flag("--json", *asJson, std::string(kJsonHelp));
}

// One row of the table below. The word is both the subcommand's name and the action sent to the
// daemon, so renaming it changes the request as well.
struct NodeActionCmd {
  const char* word;
  const char* help;
};

constexpr NodeActionCmd kNodeActionCmds[] = {
    {"up", "Bring a node's stack up"},
    {"down", "Stop a node's stack"},
    {"reload", "Reload a node's stack"},
};

void addNodeActions(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  for (const NodeActionCmd& a : kNodeActionCmds) {
    // Each action captures its own copy of the word, since it runs long after this loop has ended.
    std::string word = a.word;
    cmds.add(
        group, word + " <node>", a.help, {},
        [&g, word](const std::vector<std::string>& args) -> Status {
          auto message = newClient(g).NodeAction(args[0], word);
          if (!message) return fail(message.error());
          // Prints the text the daemon returned, not a sentence of this program's own.
          std::cout << *message << '\n';
          return {};
        },
        ArgRule::exact(1));
  }
}

}  // namespace

// The group itself is given no action, so naming it alone prints its help. It must exist before
// the four calls below, which hang their subcommands on it.
void addNodesCmd(Commands& cmds) {
  CLI::App* group = cmds.add(&cmds.root(), "nodes", "Manage and control remote QOVA nodes (multi-node controller)",
                             "This daemon can act as a controller: register other QOVA nodes (each\n"
                             "exposes the same token-authed API) and view/aggregate their status or\n"
                             "proxy control commands to them.");
  addNodesAdd(cmds, group);
  addNodesRemove(cmds, group);
  addNodesStatus(cmds, group);
  addNodeActions(cmds, group);
}

}  // namespace qova::cli
