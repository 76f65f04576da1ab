// The `fleet` group: rollouts over every node, the peer controllers, the
// leader status and the desired configuration, each through the daemon.
#include <iostream>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "cli/apiclient.h"
#include "cli/fleet.h"

namespace qova::cli {
namespace {

// Shared by `peers list` and `sync`. Having no peers is an answer, not an error, so both print
// this line and end with success.
constexpr std::string_view kNoPeers = "(no peers registered)";
// The reply to `config apply` carries no rows in either case, so the line has to name both
// reasons.
constexpr std::string_view kNoReconcileRows = "(no nodes, or no desired config set)";
// Controllers elect with a majority of all of them: with two, either one
// down leaves the other without one.
constexpr std::string_view kStandbyNote =
    "note: a controller takes over only with a majority of all controllers; with two, either one down stops "
    "the fleet. A standby needs three controllers (at least two peers).\n";
// The comparison is strict: 10000 entries print no note, 10001 do.
constexpr int64_t kCompactionNoteAbove = 10000;
// Said after a proposal that ended without its commit: its entry stays in
// the leader's log and a later commit may still apply it.
constexpr std::string_view kMayStillApply =
    "hint: the change stays in the log and may still take effect once a quorum commits it";

// The hint line for a failed proposal's error, "" for other errors.
std::string_view proposalHint(std::string_view message) {
  // The error arrives here only as text, so it is recognised by how it starts; whatever follows,
  // such as the index, is ignored. These strings must match the wording of the errors exactly, or
  // the hint is silently lost and the error is reported like any other.
  for (std::string_view start : {"timed out waiting for a quorum to commit index", "leadership lost before index"}) {
    if (message.starts_with(start)) return kMayStillApply;
  }
  // Callers test for the empty view to tell an ordinary error from a proposal that may still
  // commit.
  return "";
}

// The token of `nodes add` and `fleet peers add`: the file, trimmed, when
// one is named (a read failure is the file system's error as it is), else
// the flag unchanged.
Result<std::string> tokenOf(const std::string& token, const std::string& tokenFile) {
  // The file wins when both flags are given. Only the file's text is trimmed, which drops the
  // newline that editors leave at the end; a token typed as a flag goes through as it is. A blank
  // file gives an empty token, not an error.
  if (tokenFile.empty()) return token;
  auto text = readFile(tokenFile);
  if (!text) return std::unexpected(text.error());
  return std::string(trimSpace(*text));
}

}  // namespace

void printFleet(std::ostream& out, const client::List<client::FleetResult>& rows) {
  // An absent list prints nothing, so callers that want a line for "no rows" must check before
  // calling, as sync and `config apply` do. The rollout commands rely on the silence.
  if (!rows) return;
  // The widths are minimums: a node name over 14 characters is printed whole and pushes the rest
  // of its row to the right.
  for (const auto& r : *rows) out << fmt::format("  {:<14} {:<5} {}\n", r.node, r.ok ? "ok" : "FAIL", r.message);
}

void addFleetPeersCmd(Commands& cmds, CLI::App* fleet) {
  Globals& g = cmds.globals();
  CLI::App* peers = cmds.add(fleet, "peers", "Manage peer controllers (warm-standby HA)");

  struct AddFlags {
    std::string token, tokenFile;
  };
  // CLI11 writes the flag values into this struct while parsing, long after this function has
  // returned. The handler's copy of the pointer keeps the struct alive until then; a local struct
  // would leave the options with dangling references.
  auto f = std::make_shared<AddFlags>();
  CLI::App* add = cmds.add(
      peers, "add <name> <url>", "Register a peer controller (the registry is mirrored to it)", {},
      [&g, f](const std::vector<std::string>& args) -> Status {
        // The token is settled before the daemon is called, so an unreadable file ends the command
        // with nothing registered.
        auto token = tokenOf(f->token, f->tokenFile);
        if (!token) return fail(token.error());
        auto c = newClient(g);
        // From here on the peer is registered. The two queries below only add advice, so their
        // failures are ignored and do not turn a completed registration into an error.
        if (auto st = c.AddPeer(args[0], args[1], *token); !st) return st;
        std::cout << fmt::format("Registered peer {} at {} (registry mirrored).\n", quote(args[0]), args[1]);
        auto all = c.ListPeers();
        // The list leaves out this controller: one peer means two controllers, whose majority is
        // 2, so losing either one blocks an election. Two peers make three controllers, the
        // majority is still 2, and one may be down. An absent list counts as fewer than two.
        if (all && (!*all || (*all)->size() < 2)) std::cout << kStandbyNote;
        // Two controllers with one id cannot elect: say so now, not at the
        // first election that never comes.
        if (auto s = c.Leader(); s && !s->warning.empty()) std::cout << fmt::format("warning: {}\n", s->warning);
        return {};
      },
      ArgRule::exact(2));
  add->add_option("--token", f->token, "the peer's API token");
  add->add_option("--token-file", f->tokenFile, "read the peer's API token from a file");

  cmds.add(peers, "list", "List peer controllers", {}, [&g](const std::vector<std::string>&) -> Status {
    auto rows = newClient(g).ListPeers();
    if (!rows) return fail(rows.error());
    // There are two layers to check: the outer result says whether the call worked, the inner
    // optional whether a list came back. The double dereference in the loop below is valid only
    // after both checks.
    if (!*rows || (*rows)->empty()) {
      std::cout << kNoPeers << "\n";
      return {};
    }
    for (const auto& p : **rows) std::cout << fmt::format("  {:<14} {}\n", p.name, p.url);
    return {};
  });

  cmds.add(
      peers, "remove <name>", "Unregister a peer controller", {},
      [&g](const std::vector<std::string>& args) -> Status {
        if (auto st = newClient(g).RemovePeer(args[0]); !st) return st;
        std::cout << fmt::format("Removed peer {}.\n", quote(args[0]));
        return {};
      },
      ArgRule::exact(1));
}

void addFleetSyncCmd(Commands& cmds, CLI::App* fleet) {
  Globals& g = cmds.globals();
  cmds.add(fleet, "sync", "Push the node registry to all peer controllers (HA)", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto rows = newClient(g).SyncPeers();
             if (!rows) return fail(rows.error());
             if (!*rows || (*rows)->empty()) {
               std::cout << kNoPeers << "\n";
               return {};
             }
             // A FAIL row does not fail the command. The exit status says only that the daemon
             // answered, so a script has to read the rows to learn whether each peer was reached.
             printFleet(std::cout, *rows);
             return {};
           });
}

void addFleetLeaderCmd(Commands& cmds, CLI::App* fleet) {
  Globals& g = cmds.globals();
  // Held by shared pointer because the flag is bound to the bool itself and the handler reads it
  // after this function has returned.
  auto asJson = std::make_shared<bool>(false);
  CLI::App* leader = cmds.add(
      fleet, "leader", "Show the elected controller leader and member health", {},
      [&g, asJson](const std::vector<std::string>&) -> Status {
        auto s = newClient(g).Leader();
        if (!s) return fail(s.error());
        // Returns before any of the text below, so the output stays one JSON document with no
        // notes or table mixed in.
        if (*asJson) return printJSON(std::cout, wire::encode(*s, wire::Form::Client));
        std::cout << fmt::format("This controller: {} (priority {})\n", s->id, s->priority);
        std::cout << fmt::format("Role: {}   Term: {}   Leader: {}\n", s->role, s->term, s->leaderId);
        std::cout << fmt::format("Log: last index {}   committed {}   entries {}   oldest {}\n", s->lastLogIndex,
                                 s->commitIndex, s->logEntries, s->logFirstIndex);
        if (s->logEntries > kCompactionNoteAbove) {
          std::cout << fmt::format(
              "  note: {} log entries retained \u2014 consider compaction (not implemented yet; see roadmap)\n",
              s->logEntries);
        }
        if (!s->warning.empty()) std::cout << fmt::format("  warning: {}\n", s->warning);
        // The last column has no title; it holds the (self) and (leader) marks.
        std::cout << "\n"
                  << fmt::format("{:<26} {:<9} {:<6} {:<9} {}\n", "MEMBER", "PRIORITY", "ALIVE", "MATCH-IDX", "");
        // An absent member list leaves just the header. The copy that value_or returns lives as
        // long as the loop does.
        for (const auto& m : s->members.value_or(std::vector<wire::MemberInfo>{})) {
          // Each mark brings its own leading blank, which is why the row format has none before
          // its last field. A controller that leads shows both: " (self) (leader)".
          std::string marks = m.self ? " (self)" : "";
          // The leader id may be empty when no leader is known; the first test keeps an empty id
          // from matching a member.
          if (!s->leaderId.empty() && m.id == s->leaderId) marks += " (leader)";
          // The match index is shown for the other members only; this controller's own row gets
          // "-" in that column.
          std::cout << fmt::format("{:<26} {:<9} {:<6} {:<9}{}\n", m.id, m.priority, m.alive ? "up" : "down",
                                   m.self ? std::string("-") : std::to_string(m.matchIndex), marks);
        }
        return {};
      });
  leader->add_flag("--json", *asJson, std::string(kJsonHelp));
}

void addFleetConfigCmd(Commands& cmds, CLI::App* fleet) {
  Globals& g = cmds.globals();
  CLI::App* config = cmds.add(fleet, "config", "Declarative desired config the controller enforces on all nodes",
                              "Define a desired state (profile/WAF/PHP) centrally; the controller pushes\n"
                              "it to every node and keeps them converged (drift is corrected on `apply`\n"
                              "and periodically while this controller is the leader).\n\n"
                              "A base policy applies to every node; per-group templates (`--group`) override\n"
                              "it for nodes in that group (assign a node's group with `qova nodes add --group`).");

  // The option pointers tell a flag that was not given from one given an empty value, since the
  // string is empty in both cases. They are filled in after the handler is created, which works
  // because the handler reads them through the shared struct when the command runs. CLI11 owns the
  // options; the struct only points to them.
  struct SetFlags {
    std::string profile, waf, php, group;
    CLI::Option* profileOpt = nullptr;
    CLI::Option* wafOpt = nullptr;
    CLI::Option* phpOpt = nullptr;
  };
  auto f = std::make_shared<SetFlags>();
  CLI::App* set = cmds.add(config, "set", "Set desired config for the base or a group (only the flags you pass change)",
                           {}, [&cmds, &g, f](const std::vector<std::string>&) -> Status {
                             // The daemon stores the record it is sent whole: fetch the
                             // group's record, change the flags given (an empty value
                             // clears that setting) and send the result.
                             auto c = newClient(g);
                             // An empty group means the base policy, here and in the store below,
                             // so both calls must get the same group.
                             auto desired = c.GetFleetConfig(f->group);
                             if (!desired) return fail(desired.error());
                             // Example: the record holds profile prod and WAF detect, and the
                             // command is `set --waf block`. The profile count is 0, so prod
                             // stays; the WAF count is 1, so block replaces detect; the record
                             // sent back is prod and block.
                             if (f->profileOpt->count() > 0) desired->profile = f->profile;
                             if (f->wafOpt->count() > 0) desired->waf = f->waf;
                             if (f->phpOpt->count() > 0) desired->phpVersion = f->php;
                             if (auto st = c.SetFleetConfig(f->group, *desired); !st) {
                               // Only a failed proposal takes the special path: the hint must
                               // follow the error line, so both are printed here.
                               const std::string_view hint = proposalHint(st.error().message());
                               if (hint.empty()) return st;
                               std::cerr << "error: " << st.error().message() << "\n" << hint << "\n";
                               // The error is already on standard error, so the handler returns
                               // success to avoid having it reported again and sets the failing
                               // status by hand. Without this call the command would end with 0.
                               cmds.exitStatus(1);
                               return {};
                             }
                             const std::string what = f->group.empty()
                                                          ? std::string("base fleet config")
                                                          : fmt::format("config for group {}", quote(f->group));
                             // Saving changes the stored policy only, so the line tells the
                             // operator which command pushes it at once.
                             std::cout << fmt::format("Saved {}. Run `qova fleet config apply` to push now.\n", what);
                             return {};
                           });
  f->profileOpt = set->add_option("--profile", f->profile, "desired profile (dev|prod)");
  f->wafOpt = set->add_option("--waf", f->waf, "desired WAF mode (off|detect|block|modsecurity)");
  f->phpOpt = set->add_option("--php", f->php, "desired default PHP version/channel");
  set->add_option("--group", f->group, "config group to set (default: base policy for all nodes)");

  cmds.add(
      config, "show", "Show the base config and every group's effective policy", {},
      [&g](const std::vector<std::string>&) -> Status {
        auto groups = newClient(g).FleetGroups();
        if (!groups) return fail(groups.error());
        std::cout << "Effective desired config per group (base applies to all; groups override):\n";
        std::cout << fmt::format("\n{:<14} {:<6} {:<8} {:<10} {:<12}\n", "GROUP", "NODES", "PROFILE", "WAF", "PHP");
        // The headings are already out by now, so an absent list gives an empty table instead of
        // an error.
        for (const auto& r : groups->value_or(std::vector<client::FleetGroupInfo>{})) {
          // The row with an empty group name is the base policy.
          std::cout << fmt::format("{:<14} {:<6} {:<8} {:<10} {:<12}\n", r.group.empty() ? "(base)" : r.group, r.nodes,
                                   dash(r.effective.profile), dash(r.effective.waf), dash(r.effective.phpVersion));
        }
        return {};
      });

  cmds.add(config, "apply", "Push each node its effective config now (correct drift)", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto rows = newClient(g).ApplyFleetConfig();
             if (!rows) return fail(rows.error());
             // Checked before printing because printFleet shows nothing for an empty list, and the
             // operator would see no answer at all.
             if (!*rows || (*rows)->empty()) {
               std::cout << kNoReconcileRows << "\n";
               return {};
             }
             printFleet(std::cout, *rows);
             return {};
           });
}

void addFleetCmd(Commands& cmds) {
  // The group has to exist first: each builder below hangs its subcommands on this pointer.
  CLI::App* fleet = cmds.add(&cmds.root(), "fleet", "Fleet-wide rollouts across all nodes + controller HA (peer sync)",
                             "Apply an action to this node and every registered node, one at a time\n"
                             "(fail-fast unless --continue). Peers mirror the node registry so a standby\n"
                             "controller can take over. (See `qova nodes status` for the fleet view.)");
  // Subcommands in their fixed order.
  addFleetRolloutCmds(cmds, fleet);
  // The order of these calls is visible to users: the handbook's command reference lists
  // subcommands in the order they were added.
  addFleetPeersCmd(cmds, fleet);
  addFleetSyncCmd(cmds, fleet);
  addFleetLeaderCmd(cmds, fleet);
  addFleetConfigCmd(cmds, fleet);
}

}  // namespace qova::cli
