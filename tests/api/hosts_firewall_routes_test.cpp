// The hosts and firewall routes over a real server with fake operations:
// status codes, bodies, and what reaches the operations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fixture.h"

namespace qova::api::testing {
namespace {

using nlohmann::json;

// Each test gets its own server and its own empty call list. The fakes write their name and
// arguments to the list and then return outcome(), so a test turns success into failure between
// two requests by setting failure_.
class ApiHostsFirewall : public ::testing::Test {
 protected:
  // This and failure_ stand before srv_, whose operations use them through this: they are built
  // before the server and destroyed after it.
  std::vector<std::string> calls_;
  // Empty means success; other text becomes the error of the operations that ask outcome().
  std::string failure_;
  qova::Status outcome() {
    if (failure_.empty()) return {};
    // The text is passed as an argument and not as the format, so braces in it would stay as they
    // are.
    return fail("{}", failure_);
  }
  TestServer srv_{[this](Deps& d) {
    d.HostsList = [this]() -> Result<List<std::string>> {
      calls_.push_back("HostsList");
      // The call is already recorded here, so a failed read is in the list as well.
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return List<std::string>{{"a.test", "b.test"}};
    };
    // The comma runs the recording first and then returns the outcome.
    d.HostsAdd = [this](std::vector<std::string> n) { return calls_.push_back("HostsAdd" + listText(n)), outcome(); };
    d.HostsRemove = [this](std::vector<std::string> n) {
      return calls_.push_back("HostsRemove" + listText(n)), outcome();
    };
    // Does not look at failure_, so the status can be read even while the changes fail.
    d.FirewallStatus = [this] {
      calls_.push_back("FirewallStatus");
      return FirewallStatus{"nftables", true, "table inet qova: no rules"};
    };
    d.FirewallApply = [this] { return calls_.push_back("FirewallApply"), outcome(); };
    d.FirewallClose = [this] { return calls_.push_back("FirewallClose"), outcome(); };
  }};
};

TEST_F(ApiHostsFirewall, HostsRoutes) {
  auto list = srv_.callToken("GET", "/api/hosts");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body), json::parse(R"({"hosts":["a.test","b.test"]})"));

  auto add = srv_.callToken("POST", "/api/hosts/add", R"({"domains":["b.test"," A.test"]})");
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(json::parse(add.body), json::parse(R"({"ok":true})"));
  auto remove = srv_.callToken("POST", "/api/hosts/remove", R"({"domains":["b.test"]})");
  EXPECT_EQ(remove.status, 200);
  // The names arrive as sent: the second space in "[b.test  A.test]" is the one that " A.test"
  // starts with, and its capital is kept.
  EXPECT_EQ(calls_, (std::vector<std::string>{"HostsList", "HostsAdd[b.test  A.test]", "HostsRemove[b.test]"}));

  // From here on reading and changing both fail, and the routes answer 400 with this text.
  failure_ = "write hosts file (need admin/root): open /etc/hosts: permission denied";
  for (const char* route : {"/api/hosts/add", "/api/hosts/remove"}) {
    auto r = srv_.callToken("POST", route, R"({"domains":["a.test"]})");
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(json::parse(r.body)["error"], failure_);
  }
  auto r = srv_.callToken("GET", "/api/hosts");
  EXPECT_EQ(r.status, 400);
}

// A name in the block resolves to this machine: a session that could add
// one could point a node's address at a listener of its own. Changing the
// block takes the API token; reading it does not.
TEST_F(ApiHostsFirewall, ChangesToTheBlockTakeTheTokenOnly) {
  const std::string cookie = "Cookie: qova_session=" + srv_.session();
  for (const char* route : {"/api/hosts/add", "/api/hosts/remove"}) {
    // Sent as JSON, so the refusal is the token-only rule and not the content type.
    auto bySession =
        srv_.call("POST", route, R"({"domains":["node1.example"]})", {cookie, "Content-Type: application/json"});
    EXPECT_EQ(bySession.status, 403) << route;
    EXPECT_EQ(json::parse(bySession.body)["error"], "this route accepts the daemon's API token only") << route;
  }
  // Checked before the read below, which adds an entry of its own.
  EXPECT_EQ(calls_, std::vector<std::string>{});
  EXPECT_EQ(srv_.call("GET", "/api/hosts", "", {cookie}).status, 200);
  for (const char* route : {"/api/hosts/add", "/api/hosts/remove"}) {
    EXPECT_EQ(srv_.callToken("POST", route, R"({"domains":["a.test"]})").status, 200) << route;
  }
  EXPECT_EQ(calls_, (std::vector<std::string>{"HostsList", "HostsAdd[a.test]", "HostsRemove[a.test]"}));
}

TEST_F(ApiHostsFirewall, HostileNamesAreRefusedBeforeTheOperation) {
  // A name with a line break, one with a space, one shaped like a marker line, a string in place
  // of the list, and a body that is not complete JSON. The \n is a JSON escape, so it becomes a
  // real line break only when the body is parsed.
  for (const char* body : {R"({"domains":["a.test\n127.0.0.1 bank.example"]})", R"({"domains":["a b"]})",
                           R"({"domains":["# <<< QOVA Dezuv (managed) <<<"]})", R"({"domains":"a.test"})", "{"}) {
    for (const char* route : {"/api/hosts/add", "/api/hosts/remove"}) {
      auto r = srv_.callToken("POST", route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body;
      EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
    }
  }
  // Ten requests and no call: names are checked before the operation runs.
  EXPECT_EQ(calls_, std::vector<std::string>{});
}

TEST_F(ApiHostsFirewall, FirewallRoutesAnswerTheStatusReadAfterTheChange) {
  const json status = json::parse(R"({"backend":"nftables","available":true,"detail":"table inet qova: no rules"})");
  auto s = srv_.callToken("GET", "/api/firewall");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(json::parse(s.body), status);
  for (const char* route : {"/api/firewall/apply", "/api/firewall/close"}) {
    auto r = srv_.callToken("POST", route);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(json::parse(r.body), status);
  }
  // A read gives one entry and each change gives two, the change and then the status that its
  // reply shows.
  EXPECT_EQ(calls_, (std::vector<std::string>{"FirewallStatus", "FirewallApply", "FirewallStatus", "FirewallClose",
                                              "FirewallStatus"}));

  // Leaves only the failing calls for the last check.
  calls_.clear();
  failure_ = "no supported firewall tool found on this host";
  for (const char* route : {"/api/firewall/apply", "/api/firewall/close"}) {
    auto r = srv_.callToken("POST", route);
    // A failed firewall change is a 500, where a failed hosts change is a 400.
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(json::parse(r.body)["error"], failure_);
  }
  // No FirewallStatus here: after a failed change the status is not read.
  EXPECT_EQ(calls_, (std::vector<std::string>{"FirewallApply", "FirewallClose"}));
}

}  // namespace
}  // namespace qova::api::testing
