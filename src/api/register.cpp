// Registration of the route tables in the API's one fixed order. The order
// decides matches between patterns that overlap (GET /api/logs/search
// before GET /api/logs/{name}), so every route of every table is listed
// here exactly once, and a table's own order does not matter.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "api/api.h"
#include "api/routes.h"

namespace qova::api {
namespace detail {
namespace {

inline constexpr std::string_view kNotAvailable = "operation not available";

constexpr std::array<std::string_view, 90> kRouteOrder = {
    "GET /api/health",
    "GET /api/version",
    "GET /api/status",
    "GET /api/auth/status",
    "POST /api/auth/setup",
    "POST /api/auth/login",
    "POST /api/auth/logout",
    "POST /api/auth/password",
    "POST /api/auth/totp/enroll",
    "POST /api/auth/totp/verify",
    "POST /api/auth/totp/disable",
    "POST /api/auth/reset",
    "POST /api/dezuv/up",
    "POST /api/dezuv/down",
    "POST /api/dezuv/reload",
    "POST /api/components/install",
    "GET /api/components",
    "POST /api/components/use",
    "GET /api/components/updates",
    "POST /api/components/update",
    "POST /api/components/rollback",
    "GET /api/nodes",
    "POST /api/nodes",
    "DELETE /api/nodes/{name}",
    "POST /api/nodes/{name}/{action}",
    "POST /api/fleet/rollout",
    "GET /api/fleet/export",
    "POST /api/fleet/import",
    "POST /api/fleet/sync",
    "GET /api/fleet/peers",
    "POST /api/fleet/peers",
    "DELETE /api/fleet/peers/{name}",
    "GET /api/fleet/ping",
    "GET /api/fleet/leader",
    "POST /api/fleet/vote",
    "POST /api/fleet/append",
    "POST /api/config/apply",
    "GET /api/fleet/config",
    "POST /api/fleet/config",
    "GET /api/fleet/groups",
    "POST /api/fleet/config/apply",
    "GET /api/workers",
    "POST /api/workers",
    "DELETE /api/workers/{name}",
    "POST /api/cron",
    "DELETE /api/cron/{name}",
    "POST /api/profile",
    "POST /api/tools/{name}/enable",
    "POST /api/tools/{name}/disable",
    "GET /api/sites",
    "POST /api/sites",
    "POST /api/apps/provision",
    "DELETE /api/sites/{name}",
    "GET /api/security/audit",
    "POST /api/security/harden",
    "GET /api/telemetry",
    "POST /api/telemetry",
    "POST /api/telemetry/reset-id",
    "POST /api/security/waf",
    "GET /api/tune",
    "POST /api/tls/renew",
    "POST /api/db/enable",
    "POST /api/redis/enable",
    "GET /api/redis/info",
    "POST /api/mail/enable",
    "GET /api/mail/info",
    "GET /api/hosts",
    "POST /api/hosts/add",
    "POST /api/hosts/remove",
    "GET /api/db/engines",
    "GET /api/db/info",
    "GET /api/db/users",
    "POST /api/db/users",
    "GET /api/db",
    "POST /api/db",
    "DELETE /api/db/{name}",
    "POST /api/db/{name}/backup",
    "POST /api/db/{name}/import",
    "GET /api/firewall",
    "POST /api/firewall/apply",
    "POST /api/firewall/close",
    "GET /api/backups",
    "POST /api/backups",
    "POST /api/restore",
    "POST /api/backups/schedule",
    "GET /api/logs/search",
    "GET /api/logs/request/{id}",
    "GET /api/logs",
    "GET /api/audit",
    "GET /api/logs/{name}",
};

// Every resource's table. A new resource adds its table here.
constexpr std::span<const Route> (*kTables[])() = {
    stackRoutes,    authRoutes,  componentRoutes,   jobRoutes, toolRoutes,    siteRoutes, settingsRoutes, hostsRoutes,
    firewallRoutes, fleetRoutes, fleetConfigRoutes, dbRoutes,  serviceRoutes, logRoutes,  backupRoutes,
};

std::string routeKey(const Route& r) { return std::string(r.method) + " " + std::string(r.path); }

// Every row of every table, in the fixed order. A row missing from the
// order is a programming error that no test of a route would notice, so it
// stops the program at once.
std::vector<const Route*> orderedRows() {
  std::vector<std::pair<size_t, const Route*>> rows;
  for (auto table : kTables) {
    for (const Route& r : table()) {
      auto key = routeKey(r);
      auto at = std::find(kRouteOrder.begin(), kRouteOrder.end(), key);
      if (at == kRouteOrder.end()) {
        std::fprintf(stderr, "api: route %s is missing from the route order\n", key.c_str());
        std::abort();
      }
      rows.emplace_back(static_cast<size_t>(at - kRouteOrder.begin()), &r);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Route*> out;
  for (const auto& [_, r] : rows) out.push_back(r);
  return out;
}

void registerRows(Router& router, Deps deps, bool offeredOnly) {
  auto api = std::make_shared<Api>();
  api->deps = std::move(deps);
  for (const Route* r : orderedRows()) {
    bool offered = !r->offered || r->offered(api->deps);
    if (offeredOnly && !offered) continue;
    RouteHandler handler = r->handler;
    auto check = r->offered;
    router.handle(std::string(r->method), std::string(r->path), [api, handler, check](Request& req, Response& res) {
      // An operation left empty answers an error rather than crash.
      if (check && !check(api->deps)) return writeErr(res, 500, kNotAvailable);
      handler(*api, req, res);
    });
  }
}

}  // namespace

std::span<const std::string_view> routeOrder() { return kRouteOrder; }

}  // namespace detail

void Register(Router& router, Deps deps) { detail::registerRows(router, std::move(deps), false); }

void registerOffered(Router& router, Deps deps) { detail::registerRows(router, std::move(deps), true); }

std::vector<std::string> routeOrder() {
  auto order = detail::routeOrder();
  return {order.begin(), order.end()};
}

}  // namespace qova::api
