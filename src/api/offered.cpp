// Which routes need which operation of `Deps`: a route is offered only when
// its operation is set. Routes that answer alone (health, version, status,
// sign-in) are always offered.
#include <array>
#include <functional>
#include <string_view>

#include "api/api.h"

namespace qova::api {
namespace {

// Pairs a route with the test that decides whether it is kept. The tests take the `Deps` as an
// argument, so the table holds no state and can be built at compile time.
struct Needs {
  // Method, one space and the path pattern with its placeholders, as in "DELETE /api/cron/{name}",
  // not a path from a request.
  std::string_view route;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  bool (*has)(const Deps&);
};

// One row per route that calls an operation, in the table's order.
constexpr std::array<Needs, 29> kNeeds = {{
    {"POST /api/dezuv/up", [](const Deps& d) { return bool(d.Up); }},
    {"POST /api/dezuv/down", [](const Deps& d) { return bool(d.Down); }},
    {"POST /api/dezuv/reload", [](const Deps& d) { return bool(d.Reload); }},
    {"POST /api/components/install", [](const Deps& d) { return bool(d.InstallComponents); }},
    {"GET /api/components", [](const Deps& d) { return bool(d.Catalog); }},
    {"POST /api/components/use", [](const Deps& d) { return bool(d.UseVersion); }},
    {"GET /api/components/updates", [](const Deps& d) { return bool(d.CheckUpdates); }},
    {"POST /api/components/update", [](const Deps& d) { return bool(d.UpdateComponent); }},
    {"POST /api/components/rollback", [](const Deps& d) { return bool(d.RollbackComponent); }},
    {"GET /api/workers", [](const Deps& d) { return bool(d.ListJobs); }},
    {"POST /api/workers", [](const Deps& d) { return bool(d.AddWorker); }},
    {"DELETE /api/workers/{name}", [](const Deps& d) { return bool(d.RemoveWorker); }},
    {"POST /api/cron", [](const Deps& d) { return bool(d.AddCron); }},
    {"DELETE /api/cron/{name}", [](const Deps& d) { return bool(d.RemoveCron); }},
    {"POST /api/profile", [](const Deps& d) { return bool(d.SetProfile); }},
    {"POST /api/tools/{name}/enable", [](const Deps& d) { return bool(d.EnableTool); }},
    {"POST /api/tools/{name}/disable", [](const Deps& d) { return bool(d.DisableTool); }},
    {"GET /api/sites", [](const Deps& d) { return bool(d.Snapshot); }},
    {"POST /api/sites", [](const Deps& d) { return bool(d.AddSite); }},
    {"POST /api/apps/provision", [](const Deps& d) { return bool(d.ProvisionApp); }},
    {"DELETE /api/sites/{name}", [](const Deps& d) { return bool(d.RemoveSite); }},
    {"GET /api/security/audit", [](const Deps& d) { return bool(d.SecurityAudit); }},
    {"POST /api/security/harden", [](const Deps& d) { return bool(d.SecurityHarden); }},
    {"GET /api/telemetry", [](const Deps& d) { return bool(d.TelemetryInfo); }},
    {"POST /api/telemetry", [](const Deps& d) { return bool(d.SetTelemetry); }},
    {"POST /api/telemetry/reset-id", [](const Deps& d) { return bool(d.ResetTelemetryID); }},
    {"POST /api/security/waf", [](const Deps& d) { return bool(d.SetWAF); }},
    {"GET /api/tune", [](const Deps& d) { return bool(d.Tune); }},
    {"POST /api/tls/renew", [](const Deps& d) { return bool(d.RenewTLS); }},
}};

}  // namespace

// Registers the full set of routes first, then narrows it with a predicate that looks each one up
// in `kNeeds`.
void RegisterOffered(Router& router, Deps deps) {
  // Holds `deps` by reference, so it must not be called after this function returns.
  auto offered = [&deps](const std::string& route) {
    for (const auto& n : kNeeds) {
      // Exact text comparison: with `d.Up` empty, "POST /api/dezuv/up" matches the first row and
      // gives false.
      if (n.route == route) return n.has(deps);
    }
    // A route without a row is kept, such as "GET /api/health", so a row left out never hides a
    // route.
    return true;
  };
  // `deps` is passed as a copy rather than moved, because `offered` still reads it in the next
  // step.
  Register(router, deps);
  router.retain(offered);
}

}  // namespace qova::api
