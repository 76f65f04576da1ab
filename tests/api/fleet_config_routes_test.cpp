// The desired-configuration routes: what reaches the operations (the group
// query, which keys a change names) and the shapes of the replies.
#include <gtest/gtest.h>

#include "fixture.h"

namespace qova::api::testing {
namespace {

// What the operations were called with, in call order.
struct Seen {
  std::vector<std::string> calls;
};

std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }

TEST(FleetConfigRoutes, RepliesHaveTheirShapesAndChangesNameOnlyTheirKeys) {
  auto seen = std::make_shared<Seen>();
  TestServer srv([seen](Deps& d) {
    d.ApplyConfig = [](DesiredConfig c) -> Result<List<std::string>> {
      if (c.profile == "staging") return fail(ErrorKind::Invalid, "invalid profile \"staging\"");
      if (c.profile.empty()) return List<std::string>();
      return List<std::string>(std::vector<std::string>{"profile", "waf"});
    };
    d.GetFleetConfig = [](std::string group) {
      return group == "eu" ? DesiredConfig{"", "detect", ""} : DesiredConfig{};
    };
    d.SetFleetConfig = [seen](std::string group, DesiredConfigPatch p) -> qova::Status {
      seen->calls.push_back(fmt::format("{}|{}|{}|{}", group, opt(p.profile), opt(p.waf), opt(p.phpVersion)));
      if (group == "down")
        return fail("this controller is not the leader and no leader is currently reachable; try again shortly");
      return {};
    };
    d.FleetGroups = [] { return List<FleetGroupInfo>(std::vector<FleetGroupInfo>{}); };
    d.ReconcileFleet = []() -> Result<List<FleetResult>> { return List<FleetResult>(); };
  });
  expectReplies(
      srv, {
               RouteCase{"POST", "/api/config/apply", R"({"profile":"prod","waf":"block"})", 200,
                         "{\n  \"changed\": [\n    \"profile\",\n    \"waf\"\n  ]\n}"},
               RouteCase{"POST", "/api/config/apply", "{}", 200, "{\n  \"changed\": null\n}"},
               RouteCase{"POST", "/api/config/apply", R"({"profile":"staging"})", 400,
                         "{\n  \"error\": \"invalid profile \\\"staging\\\"\"\n}"},
               RouteCase{"POST", "/api/config/apply", R"({"profile":7})", 400, nullptr},
               RouteCase{"GET", "/api/fleet/config", "", 200, "{}"},
               RouteCase{"GET", "/api/fleet/config?group=eu", "", 200, "{\n  \"waf\": \"detect\"\n}"},
               RouteCase{"POST", "/api/fleet/config?group=eu", R"({"waf":""})", 200, "{\n  \"waf\": \"detect\"\n}"},
               RouteCase{"POST", "/api/fleet/config", R"({"profile":"prod","php_version":null})", 200, "{}"},
               RouteCase{"POST", "/api/fleet/config?group=down", "{}", 400, nullptr},
               RouteCase{"GET", "/api/fleet/groups", "", 200, "{\n  \"groups\": []\n}"},
               RouteCase{"POST", "/api/fleet/config/apply", "", 200, "{\n  \"results\": null\n}"},
           });
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"eu|-|\"\"|-", "|\"prod\"|-|-", "down|-|-|-"}))
      << "a key given empty clears, a key absent or null keeps";
}

}  // namespace
}  // namespace qova::api::testing
