// The route table's content and order: the sign-in routes, health, version
// and the stack, site, component, job and settings routes, nothing else.
#include <algorithm>

#include <gtest/gtest.h>

#include "api/api.h"

namespace qova::api {
namespace {

TEST(ApiRegister, RoutesInTableOrder) {
  Router router;
  Register(router, Deps{});
  const std::vector<std::string> want = {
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
  EXPECT_EQ(router.routes(), want);
}

// Whatever the build offers, the router's list keeps the relative order of
// the API's full route table, which holds every route exactly once.
TEST(ApiRegister, RouterFollowsTheFullRouteOrder) {
  auto order = routeOrder();
  ASSERT_EQ(order.size(), 90u);
  EXPECT_EQ(order.front(), "GET /api/health");
  EXPECT_EQ(order.back(), "GET /api/logs/{name}");
  auto at = [&](const std::string& r) { return std::find(order.begin(), order.end(), r) - order.begin(); };
  EXPECT_LT(at("GET /api/logs/search"), at("GET /api/logs/{name}"));
  for (const auto& r : order) EXPECT_EQ(std::count(order.begin(), order.end(), r), 1) << r;

  Router router;
  Register(router, Deps{});
  auto routes = router.routes();
  auto next = order.begin();
  for (const auto& r : routes) {
    next = std::find(next, order.end(), r);
    ASSERT_NE(next, order.end()) << r << " is out of order or not in the route table";
  }
}

// Routes whose operation the daemon does not fill are left out; the ones
// that answer alone stay.
TEST(ApiRegister, OfferedLeavesOutMissingOperations) {
  Router router;
  Deps deps;
  deps.Down = []() -> qova::Status { return {}; };
  registerOffered(router, deps);
  auto routes = router.routes();
  auto has = [&](const std::string& r) { return std::find(routes.begin(), routes.end(), r) != routes.end(); };
  EXPECT_TRUE(has("GET /api/health"));
  EXPECT_TRUE(has("GET /api/status"));
  EXPECT_TRUE(has("POST /api/auth/login"));
  EXPECT_TRUE(has("POST /api/dezuv/down"));
  EXPECT_FALSE(has("POST /api/dezuv/up"));
  EXPECT_FALSE(has("POST /api/sites"));
}

// Registration keeps its own copy: a later change to the caller's record
// does not reach the routes.
TEST(ApiRegister, KeepsPrivateCopy) {
  Router router;
  Deps deps;
  int calls = 0;
  deps.Down = [&]() -> qova::Status {
    ++calls;
    return {};
  };
  Register(router, deps);
  deps.Down = nullptr;
  Request req;
  req.method = "POST";
  req.rawPath = req.path = req.target = "/api/dezuv/down";
  Response res;
  router.serve(req, res);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(res.status, 200);
}

}  // namespace
}  // namespace qova::api
