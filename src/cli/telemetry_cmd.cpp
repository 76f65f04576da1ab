// The usage-report commands: show the state, print the exact report, switch
// reporting on or off, and renew the anonymous install identifier.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "cli/apiclient.h"

namespace qova::cli {
namespace {

// Replaces an empty value for display, so an empty lastSent prints "never". It returns a copy, so
// the result does not depend on the lifetime of either argument.
std::string orText(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

void newTelemetryStatusCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  // Shared by the flag and the handler, since the handler runs after this function has returned.
  auto asJson = std::make_shared<bool>(false);
  CLI::App* cmd = cmds.add(
      group, "status", "Show whether reporting is on, the install id, endpoint, and last-sent time", {},
      [&g, asJson](const std::vector<std::string>&) -> Status {
        auto info = newClient(g).Telemetry();
        if (!info) return fail(info.error());
        // The JSON form carries the values as the daemon sent them. The replacement texts below
        // belong to the text form only, so a script sees the plain field and not "never".
        if (*asJson) return printJSON(std::cout, wire::encode(*info, wire::Form::Client));
        std::cout << fmt::format(
            "reporting:   {}\ninstall id:  {}\nendpoint:    {}\nlast sent:   {}\ninterval:    {}\n",
            info->enabled ? "enabled" : "disabled", orText(info->instanceId, "(none yet \u2014 created when enabled)"),
            orText(info->endpoint, "(not configured in this build \u2014 reporting inert)"),
            orText(info->lastSent, "never"), info->interval);
        std::cout << "\nSee the exact payload with `qova telemetry preview`; toggle with `qova telemetry "
                     "enable|disable`.\n";
        return {};
      });
  cmd->add_flag("--json", *asJson, "output as JSON");
}

// Uses the same request as the status command but takes only the report from the answer. It does
// not look at the enabled field, which is why the preview works while reporting is off.
void newTelemetryPreviewCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  cmds.add(group, "preview", "Print the EXACT anonymous payload that would be sent (whether on or off)", {},
           [&g](const std::vector<std::string>&) -> Status {
             auto info = newClient(g).Telemetry();
             if (!info) return fail(info.error());
             // Declared outside the try block so it is still in scope for printing.
             client::Json report;
             try {
               // The report arrives as JSON text and is parsed here only to be printed again in
               // the common layout. parse throws on malformed text; the catch turns that into a
               // failed status, so the exception does not leave the handler.
               report = client::Json::parse(info->report.text);
             } catch (const std::exception& e) {
               return fail("indent report: {}", e.what());
             }
             return printJSON(std::cout, report);
           });
}

// One row per direction of the switch, so enable and disable share a handler and differ only in
// data.
struct Switch {
  std::string_view word;
  std::string_view shortHelp;
  bool enabled;
  // Ends with its own line break, and the handler adds none. A new row without one would leave the
  // prompt on the same line.
  std::string_view done;
};
constexpr Switch kSwitches[] = {
    {"enable", "Opt in to sending anonymous usage reports", true,
     "Telemetry enabled. Anonymous reports will be sent (see `qova telemetry preview`).\n"},
    {"disable", "Opt out \u2014 stop sending usage reports (takes effect immediately, no restart)", false,
     "Telemetry disabled. No further reports will be sent.\n"},
};

// Copies the row into the handler. Its views point at string literals, so they stay valid when the
// command runs later.
void newTelemetrySwitchCmd(Commands& cmds, CLI::App* group, const Switch& s) {
  Globals& g = cmds.globals();
  cmds.add(group, std::string(s.word), std::string(s.shortHelp), {},
           [&g, s](const std::vector<std::string>&) -> Status {
             // The confirmation is printed only after the daemon has accepted the change; on an
             // error the status goes back as it is.
             if (auto ok = newClient(g).SetTelemetry(s.enabled); !ok) return ok;
             std::cout << s.done;
             return {};
           });
}

void newTelemetryResetIDCmd(Commands& cmds, CLI::App* group) {
  Globals& g = cmds.globals();
  cmds.add(group, "reset-id", "Rotate the anonymous install identifier", {},
           [&g](const std::vector<std::string>&) -> Status {
             // The answer holds the new identifier itself, so it is printed without a second
             // request.
             auto id = newClient(g).ResetTelemetryID();
             if (!id) return fail(id.error());
             std::cout << fmt::format("New install id: {}\n", *id);
             return {};
           });
}

}  // namespace

// Status and preview are registered before the switches.
void addTelemetryCmd(Commands& cmds) {
  CLI::App* group = cmds.add(&cmds.root(), "telemetry", "Inspect and control optional, anonymous usage reporting",
                             "QOVA can send anonymous usage stats (engine/db/version mix, counts) to help\n"
                             "improve it. It is OFF until you opt in, carries no domains/IPs/paths/secrets,\n"
                             "and you can see the exact payload with `qova telemetry preview`.");
  newTelemetryStatusCmd(cmds, group);
  newTelemetryPreviewCmd(cmds, group);
  for (const auto& s : kSwitches) newTelemetrySwitchCmd(cmds, group, s);
  newTelemetryResetIDCmd(cmds, group);
}

}  // namespace qova::cli
