// The fleet routes: who may call the consensus and node-list routes, the
// shapes of their replies, and how failures answer.
#include <gtest/gtest.h>

#include "fixture.h"

namespace qova::api::testing {
namespace {

// The common base of fakes for this file. Nothing is stored, so a reply depends only on the
// request and the fixed answers here. A test that needs another answer calls this first and then
// assigns the operation again, since the later assignment wins.
void fleetDeps(Deps& d) {
  d.RemoveNode = [](std::string name) -> qova::Status {
    // Names that start with "bad" fail and the rest succeed, so deleting "nobody" answers ok just
    // as deleting a known node would.
    if (name.starts_with("bad")) return fail("store is busy");
    return {};
  };
  // The fields are name, URL and token, and a fourth that is left empty and does not appear in the
  // exported JSON.
  d.ExportNodes = []() -> Result<List<NodeRef>> {
    return List<NodeRef>(std::vector<NodeRef>{{"web1", "http://w1", "t1", ""}});
  };
  d.ImportNodes = [](std::vector<NodeRef>) -> qova::Status { return {}; };
  // Default-built here and built from an empty vector in ListPeers, so the replies cover both
  // forms of an empty list: null and [].
  d.SyncPeers = []() -> Result<List<FleetResult>> { return List<FleetResult>(); };
  d.ListPeers = [] { return List<PeerInfo>(std::vector<PeerInfo>{}); };
  // An accepted peer is not kept, so the list in the reply to a successful POST is still empty.
  d.AddPeer = [](std::string name, std::string url, std::string) -> qova::Status {
    if (name.empty() || url.empty()) return fail("peer name and url are required");
    return {};
  };
  d.RemovePeer = [](std::string) -> qova::Status { return {}; };
  d.Identity = [] { return wire::Identity{"c1", 2, ""}; };
  d.LeaderStatus = [] { return wire::LeaderStatus{}; };
  // The answer is computed from the request, to show that its fields were parsed: term 4 comes
  // back as 5, and the vote is granted only when the last log index is 5.
  d.RequestVote = [](VoteRequest r) { return VoteResult{r.term + 1, r.lastLogIndex == 5, ""}; };
  // Term and previous index are echoed, so term 3 and index 7 return as term 3 and match_index 7.
  // Success means that no entries were sent.
  d.AppendEntries = [](AppendRequest r) { return AppendResult{r.term, r.entries.empty(), r.prevLogIndex, 0}; };
}

// A session that could add or re-point a peer would receive every node's
// token with the next push of the node list.
TEST(FleetRoutes, ConsensusNodeListAndPeerChangesTakeTheTokenOnly) {
  TestServer srv(fleetDeps);
  std::string cookie = "Cookie: qova_session=" + srv.session();
  struct Row {
    const char* method;
    const char* path;
    const char* body;
  };
  // Each body is one its route accepts, so the same request can be sent twice and the credentials
  // are the only thing that decides between 403 and 200.
  for (Row r : {Row{"GET", "/api/fleet/export", ""}, Row{"POST", "/api/fleet/import", R"({"nodes":[]})"},
                Row{"POST", "/api/fleet/vote", R"({"term":1})"}, Row{"POST", "/api/fleet/append", R"({"term":1})"},
                Row{"GET", "/api/fleet/ping", ""},
                Row{"POST", "/api/fleet/peers", R"({"name":"c2","url":"http://attacker.example","token":"x"})"}}) {
    // A POST with a cookie needs the JSON content type. Without it the gate would answer 415 and
    // the token-only rule would not be the one tested.
    Reply bySession = srv.call(r.method, r.path, r.body, {cookie, "Content-Type: application/json"});
    EXPECT_EQ(bySession.status, 403) << r.path;
    // The text tells this refusal from the gate's other 403, the one for a foreign origin.
    EXPECT_NE(bySession.body.find("API token only"), std::string::npos) << bySession.body;
    EXPECT_EQ(srv.callToken(r.method, r.path, r.body).status, 200) << r.path;
  }
  // The operator's routes stay open to a signed-in panel user.
  EXPECT_EQ(srv.call("GET", "/api/fleet/peers", "", {cookie}).status, 200);
  EXPECT_EQ(srv.call("GET", "/api/fleet/leader", "", {cookie}).status, 200);
}

TEST(FleetRoutes, RepliesHaveTheirShapes) {
  TestServer srv(fleetDeps);
  // The import count can only come from the posted list, since the fake returns a bare status: two
  // nodes give "imported": 2. The peer keys "Name", "URL" and "Token" are accepted as well as the
  // lower-case ones. The text of a parse error is not pinned, so that case has a null reply.
  expectReplies(
      srv,
      {
          RouteCase{"POST", "/api/fleet/vote", R"({"term":4,"candidate":"c2","last_log_index":5,"last_log_term":3})",
                    200, "{\n  \"granted\": true,\n  \"term\": 5\n}"},
          RouteCase{"POST", "/api/fleet/vote", "not json", 400, nullptr},
          RouteCase{"POST", "/api/fleet/append",
                    R"({"term":3,"leader":"c1","prev_log_index":7,"prev_log_term":2,"leader_commit":9})", 200,
                    "{\n  \"term\": 3,\n  \"success\": true,\n  \"match_index\": 7\n}"},
          RouteCase{"GET", "/api/fleet/ping", "", 200, "{\n  \"id\": \"c1\",\n  \"priority\": 2\n}"},
          RouteCase{
              "GET", "/api/fleet/export", "", 200,
              "{\n  \"nodes\": [\n    {\n      \"name\": \"web1\",\n      \"url\": \"http://w1\",\n      \"token\": "
              "\"t1\"\n    }\n  ]\n}"},
          RouteCase{"POST", "/api/fleet/import", R"({"nodes":[{"name":"a","url":"u"},{"name":"b","url":"v"}]})", 200,
                    "{\n  \"imported\": 2\n}"},
          RouteCase{"POST", "/api/fleet/import", R"({"nodes":[]})", 200, "{\n  \"imported\": 0\n}"},
          RouteCase{"POST", "/api/fleet/sync", "", 200, "{\n  \"results\": null\n}"},
          RouteCase{"GET", "/api/fleet/peers", "", 200, "{\n  \"peers\": []\n}"},
          RouteCase{"POST", "/api/fleet/peers", R"({"Name":"c2","URL":"http://c2","Token":"x"})", 200,
                    "{\n  \"peers\": []\n}"},
          RouteCase{"POST", "/api/fleet/peers", R"({"name":"c2"})", 400,
                    "{\n  \"error\": \"peer name and url are required\"\n}"},
          RouteCase{"DELETE", "/api/fleet/peers/nobody", "", 200, "{\n  \"ok\": true\n}"},
          RouteCase{"DELETE", "/api/nodes/nobody", "", 200, "{\n  \"ok\": true\n}"},
          RouteCase{"DELETE", "/api/nodes/bad", "", 400, "{\n  \"error\": \"store is busy\"\n}"},
      });
}

TEST(FleetRoutes, AnUnreadableNodeTableAnswers500) {
  TestServer srv([](Deps& d) {
    fleetDeps(d);
    // Assigned after fleetDeps, which would otherwise put the working export back.
    d.ExportNodes = []() -> Result<List<NodeRef>> { return fail("read nodes: database is closed"); };
  });
  Reply got = srv.callToken("GET", "/api/fleet/export");
  // A failed export is a 500, while a failed removal or peer change in the test above is a 400.
  EXPECT_EQ(got.status, 500);
  EXPECT_NE(got.body.find("database is closed"), std::string::npos);
}

// Adds the node operations to fleetDeps. Their answers repeat or check the arguments, so a field
// lost between the JSON body and the operation changes the reply.
void nodeDeps(Deps& d) {
  fleetDeps(d);
  d.Nodes = [] {
    // The running flag and the site count keep their defaults and are still written to the reply,
    // as false and 0.
    NodeSummary local;
    local.name = "local";
    local.url = "(this node)";
    local.local = true;
    local.reachable = true;
    local.waf = "off";
    local.components = "0/0 up";
    return List<NodeSummary>(std::vector<NodeSummary>{local});
  };
  d.AddNode = [](std::string name, std::string url, std::string token, std::string group) -> qova::Status {
    // Checked before the other fields, so the reserved name gets its own message even when the
    // rest of the record is good.
    if (name == "local") return fail("\"local\" is reserved for this node");
    // Success needs exactly token "t1", group "eu" and some URL, so a 200 shows that all of them
    // arrived, also from the capitalised keys.
    if (token != "t1" || group != "eu" || url.empty()) return fail("node name and url are required");
    return {};
  };
  d.NodeAction = [](std::string name, std::string action) -> Result<std::string> {
    // The name is checked before the action. "ghost" with the valid action "up" reports the node,
    // and "web1" with "restart" reports the action.
    if (name != "web1") return fail(Error("unknown node \"" + name + "\""));
    if (action != "up") return fail(Error("unsupported action \"" + action + "\" (want up|down|reload)"));
    return name + ": stack up";
  };
  d.FleetRollout = [](RolloutRequest r) -> Result<List<FleetResult>> {
    if (r.action == "broken") return fail("read nodes: database is closed");
    // The request is packed into the one result: the ok flag carries continueOnError, and the
    // message joins action and value, as in "waf=block".
    return List<FleetResult>(std::vector<FleetResult>{{"local", r.continueOnError, r.action + "=" + r.value}});
  };
}

// A node's or peer's address on a name of the hosts file's block would
// resolve to this machine, and every call would carry its token there.
TEST(FleetRoutes, AddressesOnANameOfTheHostsBlockAreRefused) {
  // Declared before the server because the operations hold a reference to it; the server is
  // destroyed first.
  std::vector<std::string> added;
  TestServer srv([&added](Deps& d) {
    nodeDeps(d);
    // The names that the routes compare an address with. They are matched as whole host names.
    d.HostsList = []() -> Result<List<std::string>> { return List<std::string>({"blog.test", "node1.example"}); };
    // Replaces the stricter fake of nodeDeps, so that a request the route lets through is accepted
    // and leaves exactly one entry.
    d.AddNode = [&added](std::string name, std::string, std::string, std::string) -> qova::Status {
      added.push_back("node " + name);
      return {};
    };
    d.AddPeer = [&added](std::string name, std::string, std::string) -> qova::Status {
      added.push_back("peer " + name);
      return {};
    };
  });
  struct Case {
    const char* path;
    const char* url;
    bool refused;
  } cases[] = {
      {"/api/nodes", "http://node1.example:9444", true},
      {"/api/nodes", "https://NODE1.Example./", true},
      {"/api/nodes", "http://blog.test", true},
      {"/api/nodes", "http://x:y@blog.test:80/", true},
      {"/api/fleet/peers", "http://blog.test:9444", true},
      {"/api/fleet/peers", "http://node1.example", true},
      {"/api/nodes", "http://node2.example:9444", false},
      {"/api/nodes", "http://sub.blog.test", false},
      {"/api/fleet/peers", "http://c2.example:9444", false},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the size checks below count this request alone.
    added.clear();
    // The doubled braces are literal ones for the formatter; only the single pair takes the URL.
    // One body serves both routes.
    const std::string body = fmt::format(R"({{"name":"n","url":"{}","token":"t","group":"eu"}})", c.url);
    Reply r = srv.callToken("POST", c.path, body);
    if (!c.refused) {
      EXPECT_EQ(r.status, 200) << c.path << " " << c.url << ": " << r.body;
      EXPECT_EQ(added.size(), 1u) << c.url;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.path << " " << c.url;
    EXPECT_NE(r.body.find("is in the hosts file's managed block"), std::string::npos) << r.body;
    // The refusal has to come before the operation, so that no node or peer is added.
    EXPECT_TRUE(added.empty()) << c.url;
  }
}

TEST(FleetRoutes, NodeStatusActionsAndRollout) {
  TestServer srv(nodeDeps);
  // Compared as JSON, so the order of members and the spacing do not matter. The reply to an added
  // node shows web1, which comes from ExportNodes, and not the local node that Nodes would give.
  // Failure codes differ by route: 400 for adding a node and for a rollout, 502 for a node action.
  expectJsonReplies(
      srv,
      {
          RouteCase{"GET", "/api/nodes", "", 200,
                    R"j({"nodes":[{"name":"local","url":"(this node)","local":true,"reachable":true,"running":false,)j"
                    R"j("waf":"off","sites":0,"components":"0/0 up"}]})j"},
          // The reply lists what is stored without asking the nodes; no token in it.
          RouteCase{"POST", "/api/nodes", R"j({"Name":"web1","URL":"http://w1","Token":"t1","Group":"eu"})j", 200,
                    R"j({"nodes":[{"name":"web1","url":"http://w1","reachable":false,"running":false,"sites":0}]})j"},
          RouteCase{"POST", "/api/nodes", R"j({"name":"local","url":"http://x","token":"t1","group":"eu"})j", 400,
                    R"j({"error":"\"local\" is reserved for this node"})j"},
          RouteCase{"POST", "/api/nodes", R"j({"name":7})j", 400, nullptr},
          RouteCase{"POST", "/api/nodes/web1/up", "", 200, R"j({"message":"web1: stack up"})j"},
          RouteCase{"POST", "/api/nodes/web1/restart", "", 502,
                    R"j({"error":"unsupported action \"restart\" (want up|down|reload)"})j"},
          RouteCase{"POST", "/api/nodes/ghost/up", "", 502, R"j({"error":"unknown node \"ghost\""})j"},
          RouteCase{"POST", "/api/fleet/rollout", R"j({"action":"waf","value":"block","continue_on_error":true})j", 200,
                    R"j({"results":[{"node":"local","ok":true,"message":"waf=block"}]})j"},
          RouteCase{"POST", "/api/fleet/rollout", R"j({"action":"broken"})j", 400,
                    R"j({"error":"read nodes: database is closed"})j"},
          RouteCase{"POST", "/api/fleet/rollout", R"j({"continue_on_error":"yes"})j", 400, nullptr},
      });
}

}  // namespace
}  // namespace qova::api::testing
