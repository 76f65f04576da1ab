// The fleet routes: who may call the consensus and node-list routes, the
// shapes of their replies, and how failures answer.
#include <gtest/gtest.h>

#include "fixture.h"

namespace qova::api::testing {
namespace {

void fleetDeps(Deps& d) {
  d.RemoveNode = [](std::string name) -> qova::Status {
    if (name.starts_with("bad")) return fail("store is busy");
    return {};
  };
  d.ExportNodes = []() -> Result<List<NodeRef>> { return List<NodeRef>(std::vector<NodeRef>{{"web1", "http://w1", "t1", ""}}); };
  d.ImportNodes = [](std::vector<NodeRef>) -> qova::Status { return {}; };
  d.SyncPeers = []() -> Result<List<FleetResult>> { return List<FleetResult>(); };
  d.ListPeers = [] { return List<PeerInfo>(std::vector<PeerInfo>{}); };
  d.AddPeer = [](std::string name, std::string url, std::string) -> qova::Status {
    if (name.empty() || url.empty()) return fail("peer name and url are required");
    return {};
  };
  d.RemovePeer = [](std::string) -> qova::Status { return {}; };
  d.Identity = [] { return wire::Identity{"c1", 2, ""}; };
  d.LeaderStatus = [] { return wire::LeaderStatus{}; };
  d.RequestVote = [](VoteRequest r) { return VoteResult{r.term + 1, r.lastLogIndex == 5}; };
  d.AppendEntries = [](AppendRequest r) {
    return AppendResult{r.term, r.entries.empty(), r.prevLogIndex, 0};
  };
}

TEST(FleetRoutes, ConsensusAndNodeListRoutesTakeTheTokenOnly) {
  TestServer srv(fleetDeps);
  std::string cookie = "Cookie: qova_session=" + srv.session();
  struct Row {
    const char* method;
    const char* path;
    const char* body;
  };
  for (Row r : {Row{"GET", "/api/fleet/export", ""}, Row{"POST", "/api/fleet/import", R"({"nodes":[]})"},
                Row{"POST", "/api/fleet/vote", R"({"term":1})"}, Row{"POST", "/api/fleet/append", R"({"term":1})"},
                Row{"GET", "/api/fleet/ping", ""}}) {
    Reply bySession = srv.call(r.method, r.path, r.body, {cookie, "Content-Type: application/json"});
    EXPECT_EQ(bySession.status, 403) << r.path;
    EXPECT_NE(bySession.body.find("API token only"), std::string::npos) << bySession.body;
    EXPECT_EQ(srv.callToken(r.method, r.path, r.body).status, 200) << r.path;
  }
  // The operator's routes stay open to a signed-in panel user.
  EXPECT_EQ(srv.call("GET", "/api/fleet/peers", "", {cookie}).status, 200);
  EXPECT_EQ(srv.call("GET", "/api/fleet/leader", "", {cookie}).status, 200);
}

TEST(FleetRoutes, RepliesHaveTheirShapes) {
  TestServer srv(fleetDeps);
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;
  };
  for (Row r : {
           Row{"POST", "/api/fleet/vote", R"({"term":4,"candidate":"c2","last_log_index":5,"last_log_term":3})", 200,
               "{\n  \"granted\": true,\n  \"term\": 5\n}"},
           Row{"POST", "/api/fleet/vote", "not json", 400, nullptr},
           Row{"POST", "/api/fleet/append", R"({"term":3,"leader":"c1","prev_log_index":7,"prev_log_term":2,"leader_commit":9})",
               200, "{\n  \"term\": 3,\n  \"success\": true,\n  \"match_index\": 7\n}"},
           Row{"GET", "/api/fleet/ping", "", 200, "{\n  \"id\": \"c1\",\n  \"priority\": 2\n}"},
           Row{"GET", "/api/fleet/export", "", 200,
               "{\n  \"nodes\": [\n    {\n      \"name\": \"web1\",\n      \"url\": \"http://w1\",\n      \"token\": \"t1\"\n    }\n  ]\n}"},
           Row{"POST", "/api/fleet/import", R"({"nodes":[{"name":"a","url":"u"},{"name":"b","url":"v"}]})", 200,
               "{\n  \"imported\": 2\n}"},
           Row{"POST", "/api/fleet/import", R"({"nodes":[]})", 200, "{\n  \"imported\": 0\n}"},
           Row{"POST", "/api/fleet/sync", "", 200, "{\n  \"results\": null\n}"},
           Row{"GET", "/api/fleet/peers", "", 200, "{\n  \"peers\": []\n}"},
           Row{"POST", "/api/fleet/peers", R"({"Name":"c2","URL":"http://c2","Token":"x"})", 200, "{\n  \"peers\": []\n}"},
           Row{"POST", "/api/fleet/peers", R"({"name":"c2"})", 400, "{\n  \"error\": \"peer name and url are required\"\n}"},
           Row{"DELETE", "/api/fleet/peers/nobody", "", 200, "{\n  \"ok\": true\n}"},
           Row{"DELETE", "/api/nodes/nobody", "", 200, "{\n  \"ok\": true\n}"},
           Row{"DELETE", "/api/nodes/bad", "", 400, "{\n  \"error\": \"store is busy\"\n}"},
       }) {
    Reply got = srv.callToken(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.path << ": " << got.body;
    if (r.reply) {
      EXPECT_EQ(got.body, std::string(r.reply) + "\n") << r.method << " " << r.path;
    }
  }
}

TEST(FleetRoutes, AnUnreadableNodeTableAnswers500) {
  TestServer srv([](Deps& d) {
    fleetDeps(d);
    d.ExportNodes = []() -> Result<List<NodeRef>> { return fail("read nodes: database is closed"); };
  });
  Reply got = srv.callToken("GET", "/api/fleet/export");
  EXPECT_EQ(got.status, 500);
  EXPECT_NE(got.body.find("database is closed"), std::string::npos);
}

}  // namespace
}  // namespace qova::api::testing
