// Routes of the fleet's desired configuration: a node's apply of what it is
// pushed, reading and changing the base and group configurations, the
// group listing and a reconcile pass on request.
#include "api/routes.h"

namespace qova::api::detail {
namespace {

void applyConfig(Api& api, Request&, Response& res, DesiredConfig& desired) {
  auto changed = api.deps.ApplyConfig(std::move(desired));
  if (!changed) return writeErr(res, 400, changed.error());
  writeJSON(res, 200, sortedObject({{"changed", wire::encode(*changed)}}));
}

void getFleetConfig(Api& api, Request& req, Response& res) {
  writeJSON(res, 200, wire::encode(api.deps.GetFleetConfig(req.query("group"))));
}

// The body is the group's whole configuration (a field left out is
// cleared); the reply is the group's stored configuration as this daemon
// reads it right after the change.
void setFleetConfig(Api& api, Request& req, Response& res, DesiredConfig& desired) {
  const std::string group = req.query("group");
  if (auto st = api.deps.SetFleetConfig(group, std::move(desired)); !st) return writeErr(res, 400, st.error());
  writeJSON(res, 200, wire::encode(api.deps.GetFleetConfig(group)));
}

void fleetGroups(Api& api, Request&, Response& res) {
  List<FleetGroupInfo> groups = api.deps.FleetGroups();
  if (!groups) groups = std::vector<FleetGroupInfo>{};
  writeJSON(res, 200, sortedObject({{"groups", wire::encode(groups)}}));
}

void reconcileFleet(Api& api, Request&, Response& res) {
  auto rows = api.deps.ReconcileFleet();
  if (!rows) return writeErr(res, 400, rows.error());
  writeJSON(res, 200, sortedObject({{"results", wire::encode(*rows)}}));
}

constexpr Route kRoutes[] = {
    {"POST", "/api/config/apply", body<DesiredConfig, applyConfig>, needs<&Deps::ApplyConfig>},
    {"GET", "/api/fleet/config", getFleetConfig, needs<&Deps::GetFleetConfig>},
    {"POST", "/api/fleet/config", body<DesiredConfig, setFleetConfig>, needs<&Deps::SetFleetConfig>},
    {"GET", "/api/fleet/groups", fleetGroups, needs<&Deps::FleetGroups>},
    {"POST", "/api/fleet/config/apply", reconcileFleet, needs<&Deps::ReconcileFleet>},
};

}  // namespace

std::span<const Route> fleetConfigRoutes() { return kRoutes; }

}  // namespace qova::api::detail
