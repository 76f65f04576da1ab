// The nodes and fleet commands against real daemons: a controller, a node
// that answers and one where nothing listens.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <tuple>

#include "capture.h"
#include "daemon_fixture.h"
#include "wire/codec.h"

namespace qova::cli::testing {
namespace {

// Runs the commands in-process against child daemons on temporary homes, then asks those daemons
// over HTTP what really changed. FleetReal starts a controller and one live node, and its tests
// register the rows they need. FleetPair starts two controllers whose ids each test chooses before
// they are made peers. State that settles later, such as the election, is polled through waitFor,
// while the other checks expect the result as soon as the command returns.
class FleetReal : public ::testing::Test {
 protected:
  // config() picks the port that serve() then polls for health, so it has to come first. The
  // assertion wrapper is needed because a fatal failure inside serve() returns only from serve().
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    for (Daemon* d : {&controller, &nodeB_}) {
      ASSERT_NO_FATAL_FAILURE(d->serve(d->config()));
    }
    // Nothing listens there: the kernel refuses at once.
    unreachable_ = fmt::format("http://127.0.0.1:{}", qova::testing::freePort());
    // Valid only after the loop above: nodeB_.port is 0 until config() has chosen one.
    urlB_ = fmt::format("http://127.0.0.1:{}", nodeB_.port);
  }

  // A node's profile as its own API reports it.
  std::string profileOf(Daemon& d) {
    // Gives "?" when the request fails, is refused or lacks the field, so a comparison with a real
    // profile fails with a readable value.
    auto r = d.client().Get("/api/status", d.auth());
    if (!r || r->status != 200) return "?";
    return wire::Json::parse(r->body).value("profile", "?");
  }

  // Registers "a", where nothing listens, and "b", the live node, both without a group. The names
  // also fix the order in which a rollout visits them after the controller itself.
  void addNodes() {
    // Registering succeeds although the address refuses connections, so an unreachable node shows
    // up only when it is used.
    auto r = controller.run({"nodes", "add", "a", unreachable_, "--token", "nobody-checks-this"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The command runs on the same machine as nodeB_, so it can read the token file in that
    // daemon's data folder.
    r = controller.run({"nodes", "add", "b", urlB_, "--token-file",
                        (std::filesystem::path(nodeB_.paths.Data) / "api-token").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Registered node \"b\" at {}.\n", urlB_));
  }

  Daemon controller;
  Daemon nodeB_;
  std::string unreachable_;
  std::string urlB_;
};

TEST_F(FleetReal, StatusShowsEveryNodeAndWhyOneDoesNotAnswer) {
  auto r = controller.run({"nodes", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto only = wire::Json::parse(r.out);
  // With nothing registered the controller still lists itself, which is why later row numbers
  // start at 1 for registered nodes.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["name"], "local");
  EXPECT_EQ(only[0]["url"], "(this node)");
  EXPECT_EQ(only[0]["local"], true);
  EXPECT_EQ(only[0]["waf"], "off");

  addNodes();
  // A node whose stored token is wrong answers, but refuses.
  r = controller.run({"nodes", "add", "c", urlB_, "--token", "wrong", "--group", "eu"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Registered node \"c\" at {} in group \"eu\".\n", urlB_));

  r = controller.run({"nodes", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = wire::Json::parse(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(rows[1]["name"], "a");
  EXPECT_EQ(rows[1]["reachable"], false);
  EXPECT_TRUE(rows[1]["error"].get<std::string>().starts_with("cannot reach QOVA daemon")) << rows[1];
  EXPECT_EQ(rows[2]["name"], "b");
  EXPECT_EQ(rows[2]["reachable"], true);
  // Reachable is about the daemon and running about its stack: b answers, but no test here has
  // started its stack.
  EXPECT_EQ(rows[2]["running"], false);
  EXPECT_EQ(rows[2]["profile"], profileOf(nodeB_));
  EXPECT_FALSE(rows[2].contains("error"));
  EXPECT_EQ(rows[3]["name"], "c");
  EXPECT_EQ(rows[3]["group"], "eu");
  // The daemon behind c is the one that serves b, yet a refused token counts as unreachable. Only
  // the error text tells this case from a's failed connection.
  EXPECT_EQ(rows[3]["reachable"], false);
  EXPECT_NE(rows[3]["error"].get<std::string>().find("authentication required"), std::string::npos) << rows[3];

  r = controller.run({"nodes", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Columns are padded to 12, 12, 26 and 9 characters. A URL with a five-digit port has 22, so
  // four spaces follow it; "unreachable" has 11 and overruns its column unpadded, while "stopped"
  // gets two spaces.
  EXPECT_NE(r.out.find(fmt::format("{:<12} {:<12} {:<26} {:<9}", "a", "-", unreachable_, "unreachable")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("{:<12} {:<12} {:<26} {:<9}", "b", "-", urlB_, "stopped")), std::string::npos)
      << r.out;
}

// Taking down a stopped stack succeeds, but reloading one is an error. "local" appears in the
// status table and is still unknown here, as these actions take registered names only.
TEST_F(FleetReal, NodeActionsReachTheNodeOrSayWhyNot) {
  addNodes();
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // a prefix of the error line
  };
  for (const Row& row : {
           Row{{"nodes", "down", "b"}, 0, "b: stack down\n", ""},
           Row{{"nodes", "reload", "b"}, 1, "", "error: dezuv is not running"},
           Row{{"nodes", "up", "ghost"}, 1, "", "error: unknown node \"ghost\""},
           Row{{"nodes", "down", "local"}, 1, "", "error: unknown node \"local\""},
           Row{{"nodes", "down", "a"}, 1, "", "error: cannot reach QOVA daemon"},
       }) {
    auto r = controller.run(row.args);
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_EQ(r.out, row.out);
    // The prefix of the successful row is empty and matches any text, so that row checks only the
    // exit code and the output.
    EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
  }
  // Any other action, by the API itself.
  auto res = controller.client().Post("/api/nodes/b/restart", controller.auth(), "", "application/json");
  // The result is empty when no response came, so it must be tested before it is dereferenced.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(wire::Json::parse(res->body)["error"], "unsupported action \"restart\" (want up|down|reload)");
}

// The order is local, a, b. Since a cannot be reached, b shows whether the rollout stopped or went
// on.
TEST_F(FleetReal, RolloutStopsAtTheFirstFailureUnlessToldToGoOn) {
  addNodes();
  const std::string before = profileOf(nodeB_);
  ASSERT_EQ(before, "dev");

  auto r = controller.run({"fleet", "profile", "prod"});
  // The command exits 0 although a node failed: failures are told in the rows, so a caller has to
  // read them.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("  local          ok    profile=prod\n  a              FAIL  cannot reach QOVA daemon"))
      << r.out;
  // Two line ends mean rows for local and a alone; b is not even listed as skipped.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_EQ(profileOf(controller), "prod");
  EXPECT_EQ(profileOf(nodeB_), "dev");

  r = controller.run({"fleet", "profile", "prod", "--continue"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  b              ok    profile=prod\n"), std::string::npos) << r.out;
  EXPECT_EQ(profileOf(nodeB_), "prod");

  // A refused value is each node's own FAIL row.
  r = controller.run({"fleet", "waf", "bogus", "--continue"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  local          FAIL "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  b              FAIL "), std::string::npos) << r.out;

  // This daemon's stack is stopped: its reload fails and no node is called.
  r = controller.run({"fleet", "reload"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  local          FAIL  dezuv is not running\n");

  // An action outside the table fails on every node alike.
  auto res = controller.client().Post("/api/fleet/rollout", controller.auth(),
                                      R"({"action":"restart","continue_on_error":true})", "application/json");
  ASSERT_TRUE(res);
  // The request itself succeeds with 200, and the failures are inside the results.
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string why = "unknown fleet action \"restart\" (want up|down|reload|waf|profile|update|rollback)";
  auto rows = wire::Json::parse(res->body)["results"];
  ASSERT_EQ(rows.size(), 3u);
  // Even a, where nothing listens, gives this message and not a connection error, so the action is
  // refused before the node is contacted.
  for (const auto& row : rows) {
    EXPECT_EQ(row["ok"], false);
    EXPECT_EQ(row["message"], why);
  }
}

// The leader status of a daemon, as its API reports it.
wire::Json leaderOf(Daemon& d) {
  // A failed request gives an empty object, whose role and leader id read as empty strings, so a
  // polling caller simply tries again.
  auto r = d.client().Get("/api/fleet/leader", d.auth());
  if (!r || r->status != 200) return wire::Json::object();
  return wire::Json::parse(r->body);
}

// Waits (20 s at most) until `pred` holds; false when it never did.
bool waitFor(const std::function<bool()>& pred) {
  // 200 tries with a pause of 100 ms make the 20 s. The condition is tested before the first
  // pause, so one that already holds costs no wait.
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string wafOf(Daemon& d) {
  auto r = d.client().Get("/api/status", d.auth());
  if (!r || r->status != 200) return "?";
  return wire::Json::parse(r->body).value("waf", "?");
}

TEST_F(FleetReal, ConfigApplyGoesOnPastANodeThatRefuses) {
  // The controller takes the leader role some time after its API first answers, so the role is
  // polled and not asserted at once.
  ASSERT_TRUE(waitFor([&] { return leaderOf(controller).value("role", "") == "leader"; }));
  const std::string tokenFile = (std::filesystem::path(nodeB_.paths.Data) / "api-token").string();
  // Two rows for the same daemon: a1's group asks for a value it refuses,
  // b2 (after it in name order) gets the base.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"nodes", "add", "a1", urlB_, "--token-file", tokenFile, "--group", "strict"},
           {"nodes", "add", "b2", urlB_, "--token-file", tokenFile},
           {"fleet", "config", "set", "--waf", "detect"},
           {"fleet", "config", "set", "--group", "strict", "--waf", "bogus"},
       }) {
    auto r = controller.run(args);
    // The bogus value must be stored without complaint too: set does not judge it, and the refusal
    // comes from the node at apply.
    ASSERT_EQ(r.code, 0) << r.err;
  }
  auto r = controller.run({"fleet", "config", "apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("  a1             FAIL  security.waf: invalid value \"bogus\"")) << r.out;
  EXPECT_NE(r.out.find("\n  b2             ok    applied waf\n"), std::string::npos) << r.out;
  // Both rows lead to this one daemon, so "detect" shows that b2's apply took effect after a1's
  // was refused.
  EXPECT_EQ(wafOf(nodeB_), "detect");
}

TEST_F(FleetReal, ASetStoresTheWholeRecordAndTheCommandChangesOnlyItsFlags) {
  ASSERT_TRUE(waitFor([&] { return leaderOf(controller).value("role", "") == "leader"; }));
  // Compares the record as exact text, so field order matters: waf stays ahead of php_version, as
  // the daemon sends them. Fields that are not set are absent.
  auto stored = [&] {
    auto res = controller.client().Get("/api/fleet/config", controller.auth());
    return res ? wire::Json::parse(res->body).dump() : std::string("?");
  };
  auto r = controller.run({"fleet", "config", "set", "--profile", "prod", "--waf", "block"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved base fleet config. Run `qova fleet config apply` to push now.\n");
  EXPECT_EQ(stored(), R"({"profile":"prod","waf":"block"})");

  // The route stores what it is sent, whole: a field left out is cleared.
  auto res =
      controller.client().Post("/api/fleet/config", controller.auth(), R"({"waf":"detect"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(wire::Json::parse(res->body).dump(), R"({"waf":"detect"})");
  EXPECT_EQ(stored(), R"({"waf":"detect"})");

  // The command fetches the record and changes only the flags given.
  r = controller.run({"fleet", "config", "set", "--php", "8.3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(stored(), R"({"waf":"detect","php_version":"8.3"})");
  // A flag with nothing after the equals sign still counts as given: it removes waf and leaves
  // php_version alone.
  r = controller.run({"fleet", "config", "set", "--waf="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(stored(), R"({"php_version":"8.3"})");
}

// Two controllers that know each other as peers.
class FleetPair : public ::testing::Test {
 protected:
  // Both daemons get the same id; an empty one lets each fall back to its own listen address.
  void start(const std::string& id) {
    QOVA_REQUIRE_ROOT();
    for (Daemon* d : {&a_, &b_}) {
      config::Config cfg = d->config();
      cfg.Controller.ID = id;
      ASSERT_NO_FATAL_FAILURE(d->serve(cfg));
    }
  }
  // Registers one direction only, so a pair needs two calls. The other daemon must already be
  // serving, because its port and token are read here.
  Outcome peer(Daemon& on, const std::string& name, Daemon& other) {
    return on.run(
        {"fleet", "peers", "add", name, fmt::format("http://127.0.0.1:{}", other.port), "--token", other.token()});
  }

  Daemon a_, b_;
};

TEST_F(FleetPair, TwoControllersWithoutAnIDElectALeader) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  for (auto [on, name, other] : {std::tuple{&a_, "b", &b_}, std::tuple{&b_, "a", &a_}}) {
    auto r = peer(*on, name, *other);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
  }
  // Each one's id is its own listen address: one leads, the other follows it.
  const bool elected = waitFor([&] {
    // Both must name the same leader and exactly one must claim the role; comparing the two
    // booleans with != is an exclusive or. Without the test for an empty id, two failed requests
    // would agree on "".
    wire::Json x = leaderOf(a_), y = leaderOf(b_);
    const std::string lx = x.value("leader_id", ""), ly = y.value("leader_id", "");
    return !lx.empty() && lx == ly && (x.value("role", "") == "leader") != (y.value("role", "") == "leader");
  });
  EXPECT_TRUE(elected) << leaderOf(a_).dump() << "\n" << leaderOf(b_).dump();
  EXPECT_EQ(leaderOf(a_).value("id", ""), fmt::format("127.0.0.1:{}", a_.port));
}

// The clash is reported as soon as the peer is added, yet the add succeeds. The leader command
// then repeats the warning, indented by two spaces.
TEST_F(FleetPair, TwoControllersWithOneIDAreToldSoAndRunNoElection) {
  ASSERT_NO_FATAL_FAILURE(start("ctl"));
  const std::string urlB = fmt::format("http://127.0.0.1:{}", b_.port);
  const std::string warning = fmt::format(
      "warning: this controller and peer \"b\" ({}) both have the controller id \"ctl\"; set controller.id on one "
      "of them to a name unique in the fleet\n",
      urlB);
  auto r = peer(a_, "b", b_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
  r = peer(b_, "a", a_);
  ASSERT_EQ(r.code, 0) << r.err;
  r = a_.run({"fleet", "leader"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  " + warning), std::string::npos) << r.out;
  EXPECT_NE(leaderOf(a_).value("role", ""), "leader");
}

}  // namespace
}  // namespace qova::cli::testing
