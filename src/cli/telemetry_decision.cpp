// The first-run decision on the usage report, taken by `serve` and
// `service install` before the daemon starts: a word given on the command
// line decides, else an interactive console is asked once; without either
// nothing is decided and the question comes again at the next start.
#include <array>
#include <iostream>
#include <optional>
#include <string>

#include "base/text.h"
#include "cli/daemon.h"
#include "config/config.h"
#include "platform/platform.h"

namespace qova::cli {
namespace {

constexpr std::string_view kNotice =
    "Optional: QOVA can send ANONYMOUS usage stats (engine/db/version mix + counts;\n"
    "NO domains, IPs, paths, secrets, or site data) to help improve it. Off by default.\n"
    "Preview the exact payload anytime with `qova telemetry preview`.";
constexpr std::string_view kQuestion = "Share anonymous usage stats to help improve QOVA? [y/N]: ";
constexpr std::string_view kYes =
    "Anonymous telemetry enabled \u2014 thank you. Inspect it anytime with `qova telemetry preview`; opt out with "
    "`qova telemetry disable`.";
constexpr std::string_view kNo = "Telemetry left OFF. You can opt in later with `qova telemetry enable`.";

constexpr std::array<std::string_view, 5> kYesWords = {"1", "on", "yes", "true", "enable"};
constexpr std::array<std::string_view, 5> kNoWords = {"0", "no", "off", "false", "disable"};

std::optional<bool> decidedBy(std::string_view word) {
  const std::string w = toLower(trimSpace(word));
  for (auto y : kYesWords) {
    if (w == y) return true;
  }
  for (auto n : kNoWords) {
    if (w == n) return false;
  }
  return std::nullopt;
}

}  // namespace

bool isInteractiveStdin() { return platform::stdinIsTerminal(); }

void ensureTelemetryDecision(const std::string& word, const platform::Paths& paths) {
  if (!paths.EnsureDirs()) return;
  auto cfg = config::LoadOrInit(paths.ConfigFile());
  if (!cfg) return;
  if (cfg->Telemetry.Prompted) return;
  std::optional<bool> yes = decidedBy(word);
  if (!yes) {
    if (!isInteractiveStdin()) return;
    std::cerr << kNotice << '\n' << kQuestion << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    const std::string a = toLower(trimSpace(answer));
    yes = a == "y" || a == "yes";
  }
  cfg->Telemetry.Enabled = *yes;
  cfg->Telemetry.Prompted = true;
  if (!config::Save(paths.ConfigFile(), *cfg)) return;
  std::cerr << (*yes ? kYes : kNo) << '\n';
}

}  // namespace qova::cli
