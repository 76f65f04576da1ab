// The security commands: the WAF mode, the daemon's audit (optionally a gate
// for scripts) and its automatic hardening with a dry-run preview.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// The exit status of `security audit --strict` when a finding is high.
constexpr int kHighFindingStatus = 3;

// Registers the mode command. The word goes to the daemon unchecked, so an unknown mode can only
// come back as an error from SetWAF. ArgRule::exact(1) is what lets the handler read args[0]
// without checking the size.
void newSecurityWAFCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  cmds.add(
      group, "waf <off|detect|block|modsecurity>", "Set the web application firewall mode",
      "off: disabled. detect: flag suspicious requests in the logs but serve\n"
      "them. block: return 403 for SQLi/XSS/traversal patterns and known scanners\n"
      "(built-in, cross-platform). modsecurity: ModSecurity + OWASP CRS (Linux;\n"
      "requires the nginx ModSecurity module + CRS \u2014 falls back to block if absent).",
      [&g](const std::vector<std::string>& args) -> Status {
        // Sent as typed: the daemon knows which modes exist.
        client::StatusReply status;
        // The reply is written through the pointer. On an error the handler returns here, before
        // any success line is printed.
        if (auto ok = newClient(g).SetWAF(args[0], &status); !ok) return ok;
        std::cout << fmt::format("WAF set to {}.\n", quote(args[0]));
        // The daemon knows which mode is in force; a fallback is said, not
        // only logged.
        if (!status.wafEffective.empty()) {
          // This wording is fixed for any non-empty wafEffective, so it fits only while the daemon
          // fills that field for a ModSecurity fallback alone.
          std::cout << fmt::format(
              "The ModSecurity module is not available on this host: the built-in rules are in force ({}).\n",
              status.wafEffective);
        }
        return {};
      },
      ArgRule::exact(1));
}

// Fetches the findings, counts the high ones, prints them as JSON or text, and only then settles
// the exit status. High findings are not an error: the handler still returns success, and the
// status for scripts is set separately through cmds.
void newSecurityAuditCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  struct Flags {
    bool json = false;
    bool strict = false;
  };
  // Shared because the flags are bound by reference and filled at parse time, after this function
  // has returned. The copy of the pointer in the handler keeps them alive until it runs.
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = cmds.add(group, "audit", "Report risky configuration & secret-file permissions (with fixes)",
                           "Checks the running server for operator-controllable risks: an exposed/cleartext\n"
                           "control panel, a disabled WAF, the dev profile in production, sites served\n"
                           "without TLS, world-readable secret files, and fleet transport exposure.\n"
                           "Read-only. Use --json for tooling, --strict to exit non-zero on high findings.",
                           [&g, &cmds, f](const std::vector<std::string>&) -> Status {
                             auto findings = newClient(g).SecurityAudit();
                             if (!findings) return fail(findings.error());
                             // The reply has two layers: the outer one holds a failed call, the
                             // inner one may hold no list at all. An absent list becomes an empty
                             // one here, so the count and the loops need no special case.
                             const auto list = findings->value_or(std::vector<client::SecurityFinding>{});
                             int high = 0;
                             // The match is exact and in lower case; toUpper below serves display
                             // only. Severities high, low, high give 2.
                             for (const auto& x : list) high += x.severity == "high" ? 1 : 0;
                             if (f->json) {
                               // Keeps an absent list apart from an empty one for tooling: the
                               // first prints null, the second [].
                               if (!findings->has_value()) {
                                 if (auto st = printJSON(std::cout, client::Json(nullptr)); !st) return st;
                               } else {
                                 client::Json arr = client::Json::array();
                                 for (const auto& x : list) arr.push_back(wire::encode(x, wire::Form::Client));
                                 if (auto st = printJSON(std::cout, arr); !st) return st;
                               }
                             } else {
                               for (const auto& x : list) {
                                 std::cout << fmt::format("[{}] {}\n", toUpper(x.severity), x.title);
                                 std::cout << fmt::format("     {}\n", x.detail);
                                 if (!x.fix.empty()) std::cout << fmt::format("     fix: {}\n", x.fix);
                               }
                               // Printed in the text form only, so that --json output stays a
                               // single JSON document.
                               if (high > 0) std::cout << fmt::format("\n{} high-severity finding(s).\n", high);
                             }
                             // Runs after both output forms, so --strict never cuts the report
                             // short. If printing the JSON failed, the handler has already
                             // returned that error and this status is not set.
                             if (f->strict && high > 0) cmds.exitStatus(kHighFindingStatus);
                             return {};
                           });
  cmd->add_flag("--json", f->json, std::string(kJsonHelp));
  // The 3 in this help text is typed by hand and has to change together with kHighFindingStatus.
  cmd->add_flag("--strict", f->strict, "exit non-zero (3) if any high-severity finding");
  cmds.declareExit(cmd, kHighFindingStatus, "with --strict: the audit found a high-severity risk");
}

// The daemon decides and applies the changes; this command passes on the dry-run flag and prints
// the reply.
void newSecurityHardenCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  struct Flags {
    bool dryRun = false;
    bool json = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = cmds.add(
      group, "harden", "Apply the safe security fixes (WAF\u2192block, profile\u2192prod, tighten secret perms)",
      "Applies the auto-fixable findings from `security audit`: enables the WAF\n"
      "(block), switches to the prod profile, and (Linux) restricts world/group-\n"
      "readable secret files. It does NOT change the panel binding or enable per-site\n"
      "TLS \u2014 those need a human decision and are reported as manual follow-ups.\n"
      "Restarts the stack. Use --dry-run to preview.",
      [&g, f](const std::vector<std::string>&) -> Status {
        auto r = newClient(g).SecurityHarden(f->dryRun);
        if (!r) return fail(r.error());
        // Prints the whole reply, manual follow-ups included, and skips the text below.
        if (f->json) return printJSON(std::cout, wire::encode(*r, wire::Form::Client));
        const auto applied = r->applied.value_or(std::vector<std::string>{});
        if (!applied.empty()) {
          // The wording follows the dryRun of the reply, not the local flag, so it reports what
          // the daemon says it did.
          std::cout << (r->dryRun ? "Would apply:\n" : "Applied:\n");
          for (const auto& a : applied) std::cout << "  - " << a << '\n';
        } else {
          std::cout << "Nothing to harden \u2014 the auto-fixable settings are already secure.\n";
        }
        // Independent of the applied list: follow-ups are shown even when there was nothing to
        // harden.
        if (!r->manual.empty()) {
          std::cout << "\nStill needs your decision (not auto-fixed):\n";
          for (const auto& m : r->manual) {
            std::cout << fmt::format("  [{}] {}\n", toUpper(m.severity), m.title);
            std::cout << fmt::format("        fix: {}\n", m.fix);
          }
        }
        if (r->dryRun) std::cout << "\n(dry run \u2014 nothing was changed; re-run without --dry-run to apply)\n";
        return {};
      });
  cmd->add_flag("--dry-run", f->dryRun, "preview the changes without applying them");
  cmd->add_flag("--json", f->json, std::string(kJsonHelp));
}

}  // namespace

// The group has to exist first, as the three commands attach to it. Their handlers keep references
// into cmds, which must therefore outlive parsing and dispatch.
void addSecurityCmd(Commands& cmds) {
  CLI::App* group = cmds.add(&cmds.root(), "security", "Manage security settings (WAF) and audit the configuration");
  newSecurityWAFCmd(cmds, group);
  newSecurityAuditCmd(cmds, group);
  newSecurityHardenCmd(cmds, group);
}

}  // namespace qova::cli
