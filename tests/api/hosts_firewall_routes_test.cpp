// The hosts and firewall routes over a real server with fake operations:
// status codes, bodies, and what reaches the operations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fixture.h"

namespace qova::api::testing {
namespace {

using nlohmann::json;

class ApiHostsFirewall : public ::testing::Test {
 protected:
  std::vector<std::string> calls;
  std::string failure;
  qova::Status outcome() {
    if (failure.empty()) return {};
    return fail("{}", failure);
  }
  TestServer srv{[this](Deps& d) {
    d.HostsList = [this]() -> Result<List<std::string>> {
      calls.push_back("HostsList");
      if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
      return List<std::string>{{"a.test", "b.test"}};
    };
    d.HostsAdd = [this](std::vector<std::string> n) { return calls.push_back("HostsAdd" + list_text(n)), outcome(); };
    d.HostsRemove = [this](std::vector<std::string> n) {
      return calls.push_back("HostsRemove" + list_text(n)), outcome();
    };
    d.FirewallStatus = [this] {
      calls.push_back("FirewallStatus");
      return FirewallStatus{"nftables", true, "table inet qova: no rules"};
    };
    d.FirewallApply = [this] { return calls.push_back("FirewallApply"), outcome(); };
    d.FirewallClose = [this] { return calls.push_back("FirewallClose"), outcome(); };
  }};
};

TEST_F(ApiHostsFirewall, HostsRoutes) {
  auto list = srv.call_token("GET", "/api/hosts");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body), json::parse(R"({"hosts":["a.test","b.test"]})"));

  auto add = srv.call_token("POST", "/api/hosts/add", R"({"domains":["b.test"," A.test"]})");
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(json::parse(add.body), json::parse(R"({"ok":true})"));
  auto remove = srv.call_token("POST", "/api/hosts/remove", R"({"domains":["b.test"]})");
  EXPECT_EQ(remove.status, 200);
  EXPECT_EQ(calls, (std::vector<std::string>{"HostsList", "HostsAdd[b.test  A.test]", "HostsRemove[b.test]"}));

  failure = "write hosts file (need admin/root): open /etc/hosts: permission denied";
  for (const char* route : {"/api/hosts/add", "/api/hosts/remove"}) {
    auto r = srv.call_token("POST", route, R"({"domains":["a.test"]})");
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(json::parse(r.body)["error"], failure);
  }
  auto r = srv.call_token("GET", "/api/hosts");
  EXPECT_EQ(r.status, 400);
}

TEST_F(ApiHostsFirewall, HostileNamesAreRefusedBeforeTheOperation) {
  for (const char* body : {R"({"domains":["a.test\n127.0.0.1 bank.example"]})", R"({"domains":["a b"]})",
                           R"({"domains":["# <<< QOVA Dezuv (managed) <<<"]})", R"({"domains":"a.test"})", "{"}) {
    for (const char* route : {"/api/hosts/add", "/api/hosts/remove"}) {
      auto r = srv.call_token("POST", route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body;
      EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
    }
  }
  EXPECT_EQ(calls, std::vector<std::string>{});
}

TEST_F(ApiHostsFirewall, FirewallRoutesAnswerTheStatusReadAfterTheChange) {
  const json status = json::parse(R"({"backend":"nftables","available":true,"detail":"table inet qova: no rules"})");
  auto s = srv.call_token("GET", "/api/firewall");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(json::parse(s.body), status);
  for (const char* route : {"/api/firewall/apply", "/api/firewall/close"}) {
    auto r = srv.call_token("POST", route);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(json::parse(r.body), status);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"FirewallStatus", "FirewallApply", "FirewallStatus", "FirewallClose",
                                             "FirewallStatus"}));

  calls.clear();
  failure = "no supported firewall tool found on this host";
  for (const char* route : {"/api/firewall/apply", "/api/firewall/close"}) {
    auto r = srv.call_token("POST", route);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(json::parse(r.body)["error"], failure);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"FirewallApply", "FirewallClose"}));
}

}  // namespace
}  // namespace qova::api::testing
