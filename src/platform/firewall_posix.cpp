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
  if (!look_path(std::string(program))) return "";
  auto r = run(Context::background().with_timeout(kProbeLimit),
               Command{.program = std::string(program), .args = std::move(args), .capture = true});
  if (!r || !r->status.success()) return "";
  return std::string(trim_space(r->output));
}

bool ufw_active() {
  // "Status: active" heads the report; "Status: inactive" when ufw is off.
  std::string out = probe(kUfwProgram, {"status"});
  std::string_view first = out;
  first = first.substr(0, first.find('\n'));
  return trim_space(first) == "Status: active";
}

bool firewalld_running() { return probe(kFirewallCmdProgram, {"--state"}) == "running"; }

}  // namespace

std::string firewall_backend() {
  if (ufw_active()) return std::string(kFirewallUfw);
  if (firewalld_running()) return std::string(kFirewallFirewalld);
  if (look_path(std::string(kNftProgram))) return std::string(kFirewallNftables);
  return std::string(kFirewallNone);
}

}  // namespace qova::platform
