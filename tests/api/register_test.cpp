// Registration: every route of the full order, in that order and in a form
// the router can tell apart; what the daemon leaves out; the private copy of
// the operations.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api.h"

namespace qova::api {
namespace {

// The published order, written out on its own: it decides matches such as
// /api/logs/search before /api/logs/{name}, so a row moved in the tables or
// in the order shows here. An order entry without a table row, or a row the
// registration skips, leaves a gap; a row missing from the order stops the
// program.
TEST(ApiRegister, RegistersEveryRouteInThePublishedOrder) {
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
  EXPECT_EQ(routeOrder(), want);
}

// Every route is "METHOD /api/...", in the clean form the router matches,
// with placeholders as whole segments; no two routes of a method have the
// same shape, since the later one could never be reached.
TEST(ApiRegister, RoutesAreWellFormedAndDistinct) {
  std::set<std::string> shapes;
  for (const auto& route : routeOrder()) {
    SCOPED_TRACE(route);
    const auto space = route.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string method = route.substr(0, space);
    const std::string path = route.substr(space + 1);
    EXPECT_TRUE(method == "GET" || method == "POST" || method == "DELETE");
    EXPECT_TRUE(path.starts_with("/api/"));
    EXPECT_EQ(cleanRequestPath(path), path);
    EXPECT_FALSE(path.ends_with("/"));
    std::string shape = method + " ";
    for (size_t at = 1; at <= path.size();) {
      size_t end = std::min(path.find('/', at), path.size());
      std::string segment = path.substr(at, end - at);
      const bool placeholder = segment.starts_with("{") && segment.ends_with("}");
      EXPECT_EQ(placeholder, segment.find_first_of("{}") != std::string::npos) << segment;
      shape += "/" + (placeholder ? std::string("{}") : segment);
      at = end + 1;
    }
    EXPECT_TRUE(shapes.insert(shape).second) << "same shape as an earlier route: " << shape;
  }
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
