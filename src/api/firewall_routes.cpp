// Routes of the host firewall: its state, and opening and closing the
// public ports. A change answers the state read afresh after it.
#include "api/routes.h"

namespace qova::api::detail {
namespace {

void firewallStatus(Api& api, Request&, Response& res) { writeJSON(res, 200, wire::encode(api.deps.FirewallStatus())); }

void changeFirewall(Api& api, Response& res, const qova::Status& result) {
  if (!result) return writeErr(res, 500, result.error());
  writeJSON(res, 200, wire::encode(api.deps.FirewallStatus()));
}

void firewallApply(Api& api, Request&, Response& res) { changeFirewall(api, res, api.deps.FirewallApply()); }

void firewallClose(Api& api, Request&, Response& res) { changeFirewall(api, res, api.deps.FirewallClose()); }

bool offersStatusAnd(const Deps& d, bool change) { return change && static_cast<bool>(d.FirewallStatus); }

constexpr Route kRoutes[] = {
    {"GET", "/api/firewall", firewallStatus, needs<&Deps::FirewallStatus>},
    {"POST", "/api/firewall/apply", firewallApply,
     [](const Deps& d) { return offersStatusAnd(d, static_cast<bool>(d.FirewallApply)); }},
    {"POST", "/api/firewall/close", firewallClose,
     [](const Deps& d) { return offersStatusAnd(d, static_cast<bool>(d.FirewallClose)); }},
};

}  // namespace

std::span<const Route> firewallRoutes() { return kRoutes; }

}  // namespace qova::api::detail
