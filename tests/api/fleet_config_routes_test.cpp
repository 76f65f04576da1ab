// The desired-configuration routes: what reaches the operations (the group
// query, the whole posted record) and the shapes of the replies.
#include <gtest/gtest.h>

#include "fixture.h"

namespace qova::api::testing {
namespace {

// What the operations were called with, in call order.
struct Seen {
  // SetFleetConfig alone writes here, one entry per call in the form group|profile|waf|phpVersion,
  // so an empty field shows as nothing between two bars.
  std::vector<std::string> calls;
};

TEST(FleetConfigRoutes, RepliesHaveTheirShapesAndASetPassesTheWholeRecord) {
  auto seen = std::make_shared<Seen>();
  TestServer srv([seen](Deps& d) {
    // The profile alone picks the outcome: "staging" is an error, an empty one gives a
    // default-built list, which the reply shows as null, and the rest give two changed names.
    d.ApplyConfig = [](DesiredConfig c) -> Result<List<std::string>> {
      if (c.profile == "staging") return fail(ErrorKind::Invalid, "invalid profile \"staging\"");
      if (c.profile.empty()) return List<std::string>();
      return List<std::string>(std::vector<std::string>{"profile", "waf"});
    };
    // The answer depends on the group alone, never on what was set. That is why the POST for "eu"
    // with an empty waf still replies "detect": the reply is read through this operation.
    d.GetFleetConfig = [](std::string group) {
      return group == "eu" ? DesiredConfig{"", "detect", ""} : DesiredConfig{};
    };
    d.SetFleetConfig = [seen](std::string group, DesiredConfig c) -> qova::Status {
      // Recorded before the failure below, so the refused "down" call is in the list too.
      seen->calls.push_back(fmt::format("{}|{}|{}|{}", group, c.profile, c.waf, c.phpVersion));
      if (group == "down")
        return fail("this controller is not the leader and no leader is currently reachable; try again shortly");
      return {};
    };
    // A list built from an empty vector is written as [], unlike the default-built list of
    // ReconcileFleet, which is written as null.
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
               RouteCase{"POST", "/api/fleet/config", R"({"profile":"prod","php_version":"8.2"})", 200, "{}"},
               RouteCase{"POST", "/api/fleet/config?group=down", "{}", 400, nullptr},
               RouteCase{"GET", "/api/fleet/groups", "", 200, "{\n  \"groups\": []\n}"},
               RouteCase{"POST", "/api/fleet/config/apply", "", 200, "{\n  \"results\": null\n}"},
           });
  // The second entry has no group in its query and no waf in its body, hence "|prod||8.2". The
  // apply requests leave no entry because ApplyConfig does not record.
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"eu|||", "|prod||8.2", "down|||"}))
      << "the posted record arrives whole; a field left out is empty";
}

}  // namespace
}  // namespace qova::api::testing
