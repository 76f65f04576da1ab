// Routes of the components: install, catalogue, version selection, the
// update check, update and rollback.
#include "api/routes.h"

namespace qova::api::detail {
namespace {

void catalog(Api& api, Request&, Response& res) {
  writeJSON(res, 200, sortedObject({{"components", wire::encode(api.deps.Catalog())}}));
}

void useVersion(Api& api, Request&, Response& res, UseVersionRequest& r) {
  statusAfter(api, res, api.deps.UseVersion(r.component, r.version), 400);
}

void checkUpdates(Api& api, Request&, Response& res) {
  writeJSON(res, 200, sortedObject({{"updates", wire::encode(api.deps.CheckUpdates())}}));
}

void updateComponent(Api& api, Request&, Response& res, UpdateRequest& r) {
  auto report = api.deps.UpdateComponent(r.component, r.channel);
  if (!report) return writeErr(res, 400, report.error());
  writeJSON(res, 200, wire::encode(*report));
}

void rollbackComponent(Api& api, Request&, Response& res, UpdateRequest& r) {
  auto report = api.deps.RollbackComponent(r.component);
  if (!report) return writeErr(res, 400, report.error());
  writeJSON(res, 200, wire::encode(*report));
}

// Runs to completion whatever the client does meanwhile, as a stack start;
// the reply is a stack start's unless the install has warnings to pass on.
void install(Api& api, Request&, Response& res) {
  auto report = runDetachedFor(api.deps.InstallComponents);
  if (!report) return writeErr(res, 500, report.error());
  if (report->warnings.empty()) return writeDetachedOK(res);
  writeJSON(res, 200, wire::encode(*report));
}

constexpr Route kRoutes[] = {
    {"POST", "/api/components/install", install, needs<&Deps::InstallComponents>},
    {"GET", "/api/components", catalog, needs<&Deps::Catalog>},
    {"POST", "/api/components/use", body<UseVersionRequest, useVersion>, needs<&Deps::UseVersion>},
    {"GET", "/api/components/updates", checkUpdates, needs<&Deps::CheckUpdates>},
    {"POST", "/api/components/update", body<UpdateRequest, updateComponent>, needs<&Deps::UpdateComponent>},
    {"POST", "/api/components/rollback", body<UpdateRequest, rollbackComponent>, needs<&Deps::RollbackComponent>},
};

}  // namespace

std::span<const Route> componentRoutes() { return kRoutes; }

}  // namespace qova::api::detail
