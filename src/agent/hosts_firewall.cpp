// The daemon's operations on the operating system outside the stack: the
// managed block of the hosts file and the firewall rules for the public
// ports. Hosts changes take none of the Agent's locks; the firewall
// operations hold `mu` only while copying the configuration.
#include <charconv>

#include "agent/agent.h"
#include "base/text.h"
#include "hostsfile/hostsfile.h"
#include "platform/address.h"

namespace qova::agent {

namespace {

constexpr std::string_view kHTTPLabel = "HTTP";
constexpr std::string_view kHTTPSLabel = "HTTPS";

}  // namespace

int64_t portOf(std::string_view listen) {
  auto hp = platform::splitHostPort(listen);
  if (!hp) return 0;
  int64_t port = 0;
  const std::string& p = hp->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return port;
}

Result<std::vector<std::string>> Agent::hostsList() { return hostsfile::List(); }

Status Agent::hostsAdd(const std::vector<std::string>& names) {
  if (auto st = hostsfile::Add(names); !st) return st;
  audit("hosts.add", join(names, ","));
  return {};
}

Status Agent::hostsRemove(const std::vector<std::string>& names) {
  if (auto st = hostsfile::Remove(names); !st) return st;
  audit("hosts.remove", join(names, ","));
  return {};
}

firewall::Status Agent::firewallStatus() { return firewall::ShowStatus(); }

Status Agent::firewallApply() {
  const config::Config cfg = snapshot();
  std::vector<int64_t> opened;
  for (const auto& [listen, label] :
       {std::pair{cfg.Server.Listen, kHTTPLabel}, {cfg.Server.HTTPSListen, kHTTPSLabel}}) {
    int64_t port = portOf(listen);
    if (port <= 0) continue;
    if (auto st = firewall::AllowTCP(port, label); !st) return st;
    opened.push_back(port);
  }
  // Our rules are in place, but a drop elsewhere would still keep the ports
  // shut: saying "opened" then would be untrue.
  if (auto st = firewall::checkOpen(opened); !st) return st;
  audit("firewall.apply", "");
  return {};
}

Status Agent::firewallClose() {
  const config::Config cfg = snapshot();
  Status first;
  for (const auto& [listen, label] :
       {std::pair{cfg.Server.Listen, kHTTPLabel}, {cfg.Server.HTTPSListen, kHTTPSLabel}}) {
    int64_t port = portOf(listen);
    if (port <= 0) continue;
    if (auto st = firewall::RemoveTCP(port, label); !st && first) first = st;
  }
  // Every attempt is on record; one that failed says so, since one of the
  // two rules may be gone and the other not.
  audit("firewall.close", first ? std::string() : "failed: " + first.error().message());
  return first;
}

}  // namespace qova::agent
