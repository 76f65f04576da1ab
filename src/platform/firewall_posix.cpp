#include "platform/firewall.h"

#include <chrono>

#include "base/context.h"
#include "base/text.h"
#include "platform/process.h"

namespace qova::platform {

namespace {

// A probe that hangs must not hold a status request forever.
constexpr std::chrono::seconds kProbeLimit{20};

// The probe's whole output, trimmed, when it ran and exited 0.
std::string probe(std::string_view program, std::vector<std::string> args) {
  if (!lookPath(std::string(program))) return "";
  auto r = run(Context::background().withTimeout(kProbeLimit),
               Command{.program = std::string(program), .args = std::move(args), .capture = true});
  if (!r || !r->status.success()) return "";
  return std::string(trimSpace(r->output));
}

bool ufwActive() {
  // "Status: active" heads the report; "Status: inactive" when ufw is off.
  std::string out = probe(kUfwProgram, {"status"});
  std::string_view first = out;
  first = first.substr(0, first.find('\n'));
  return trimSpace(first) == "Status: active";
}

bool firewalldRunning() { return probe(kFirewallCmdProgram, {"--state"}) == "running"; }

}  // namespace

std::string firewallBackend() {
  if (ufwActive()) return std::string(kFirewallUfw);
  if (firewalldRunning()) return std::string(kFirewallFirewalld);
  if (lookPath(std::string(kNftProgram))) return std::string(kFirewallNftables);
  return std::string(kFirewallNone);
}

}  // namespace qova::platform
