// The desired configuration across controllers: setting through the leader,
// forwarding, whole records replacing, the overlay of groups, the reconcile pass to
// managed nodes, and what partitions do to all of them.
#include "fleet/desired.h"

#include "base/text.h"
#include "memnet.h"

namespace qova::fleet::testing {
namespace {

using wire::DesiredConfig;
using wire::DesiredConfigPatch;

std::string text(const DesiredConfig& d) { return encodeDesired(d); }

// A managed node as the reconcile pass sees it: it applies what differs and
// refuses a profile other than dev and prod, as a daemon does.
struct FakeNode {
  DesiredConfig live;
  int applies = 0;
  bool down = false;
};

class DesiredTest : public FleetTest {
 protected:
  class Net final : public ConfigTransport {
   public:
    Net(DesiredTest& t, std::string self) : t_(t), self_(std::move(self)) {}
    Status forwardConfig(const store::Node& leader, const std::string& group, const DesiredConfig& desired) override {
      auto m = t_.net_.reach(self_, leader.URL);
      if (!m || !*m) return fail(ErrorKind::Unavailable, "cannot reach {}", leader.URL);
      return t_.dc(**m).set(group, desired);
    }
    Result<std::vector<std::string>> ApplyConfig(const store::Node& node, const DesiredConfig& want) override {
      std::lock_guard lock(t_.nodesMu_);
      FakeNode& n = t_.nodes[node.Name];
      if (n.down) return fail(ErrorKind::Unavailable, "cannot reach QOVA daemon (is `qova serve` running?): down");
      if (!want.profile.empty() && want.profile != "dev" && want.profile != "prod") {
        return fail(ErrorKind::Invalid, "invalid profile {}", quote(want.profile));
      }
      ++n.applies;
      std::vector<std::string> changed;
      if (!want.profile.empty() && want.profile != n.live.profile) changed.emplace_back("profile");
      if (!want.waf.empty() && want.waf != n.live.waf) changed.emplace_back("waf");
      if (!want.phpVersion.empty() && want.phpVersion != n.live.phpVersion) changed.emplace_back("php_version");
      n.live = mergeConfig(n.live, want);
      return changed;
    }

   private:
    DesiredTest& t_;
    std::string self_;
  };

  DesiredConfigs dc(Member& x) {
    auto& net = transports_[x.url()];
    if (!net) net = std::make_unique<Net>(*this, x.url());
    return DesiredConfigs(x.store(), x.c(), *net);
  }
  DesiredConfigs dc(int i) { return dc(m(i)); }
  Status set(int i, const std::string& group, const DesiredConfig& desired) { return dc(i).set(group, desired); }
  std::string stored(int i, const std::string& group = "") { return text(dc(i).get(group)); }
  void addNode(int i, const std::string& name, const std::string& group) {
    ASSERT_TRUE(m(i).store().AddNode(name, "http://" + name, "t", group));
  }
  // A lone leader (member 1) with these nodes, name and group, in its
  // registry.
  void leaderWithNodes(const std::vector<std::pair<std::string, std::string>>& namesAndGroups) {
    make(1);
    elect(1);
    for (const auto& [name, group] : namesAndGroups) ASSERT_NO_FATAL_FAILURE(addNode(1, name, group));
  }
  std::vector<std::string> rows(const Result<std::vector<FleetResult>>& r) {
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& x : *r) out.push_back(fmt::format("{} {} {}", x.node, x.ok ? "ok" : "FAIL", x.message));
    }
    return out;
  }
  std::vector<std::string> audit(int i) {
    std::vector<std::string> out;
    auto a = m(i).store().ListAudit(100);
    EXPECT_TRUE(a);
    for (auto it = a->rbegin(); it != a->rend(); ++it) {
      if (it->Action == kAuditConfigSet) out.push_back(it->Detail);
    }
    return out;
  }

  std::map<std::string, std::unique_ptr<Net>> transports_;
  std::mutex nodesMu_;
  std::map<std::string, FakeNode> nodes;
};

DesiredConfig cfg(std::string profile, std::string waf = "", std::string php = "") {
  return DesiredConfig{std::move(profile), std::move(waf), std::move(php)};
}

DesiredConfigPatch patch(std::optional<std::string> profile, std::optional<std::string> waf = std::nullopt,
                         std::optional<std::string> php = std::nullopt) {
  return DesiredConfigPatch{std::move(profile), std::move(waf), std::move(php)};
}

TEST(DesiredConfig, OverlayPatchAndStoredForm) {
  struct Row {
    DesiredConfig base, group, want;
  };
  for (const Row& r : {
           Row{{}, {}, {}},
           Row{{"prod", "", ""}, {"", "detect", ""}, {"prod", "detect", ""}},
           Row{{"prod", "block", "8.2"}, {"dev", "", ""}, {"dev", "block", "8.2"}},
           Row{{}, {"", "", "8.3"}, {"", "", "8.3"}},
       }) {
    EXPECT_EQ(text(mergeConfig(r.base, r.group)), text(r.want));
  }
  EXPECT_EQ(text({}), "{}");
  EXPECT_EQ(text({"prod", "", "8.2"}), R"({"profile":"prod","php_version":"8.2"})");
  EXPECT_EQ(configKey(""), "fleet_desired_config");
  EXPECT_EQ(configKey("eu"), "fleet_desired_config:eu");

  // A present key replaces (an empty text clears), an absent one keeps.
  const DesiredConfig was{"prod", "block", "8.2"};
  EXPECT_EQ(text(patched(was, patch(std::nullopt, "detect"))),
            R"({"profile":"prod","waf":"detect","php_version":"8.2"})");
  EXPECT_EQ(text(patched(was, patch(std::nullopt, ""))), R"({"profile":"prod","php_version":"8.2"})");
  EXPECT_EQ(text(patched(was, patch(std::nullopt))), text(was));

  // Entries of earlier versions carry only the changed keys.
  const std::string cmd = R"({"key":"fleet_desired_config","patch":true,"value":"{\"waf\":\"\"}"})";
  ASSERT_TRUE(decodeConfigCmd(cmd)) << "a patch entry is a valid config.set entry";
  EXPECT_EQ(appliedValue(cmd, R"({"waf":""})", R"({"profile":"prod","waf":"block"})"), R"({"profile":"prod"})");
  EXPECT_EQ(appliedValue(cmd, R"({"waf":""})", std::nullopt), "{}");
  EXPECT_EQ(appliedValue(cmd, R"({"waf":""})", "not json"), "{}");
  const std::string whole = configCmd("fleet_desired_config", R"({"waf":"off"})");
  EXPECT_EQ(appliedValue(whole, R"({"waf":"off"})", R"({"profile":"prod"})"), R"({"waf":"off"})")
      << "an entry without the patch mark replaces the whole value";
}

TEST_F(DesiredTest, TheLeaderCommitsAndAuditsAndFollowersForwardToIt) {
  make(3);
  elect(1);
  beat(1);
  ASSERT_TRUE(set(1, "", cfg("prod")));
  beat(1);
  for (int i : {1, 2, 3}) EXPECT_EQ(stored(i), R"({"profile":"prod"})") << "member " << i;

  // A follower hands the change to the leader, which audits it.
  ASSERT_TRUE(set(2, "eu", cfg("", "detect")));
  beat(1);
  for (int i : {1, 2, 3}) EXPECT_EQ(stored(i, "eu"), R"({"waf":"detect"})") << "member " << i;
  EXPECT_EQ(audit(1), (std::vector<std::string>{R"({"profile":"prod"})", R"(group=eu {"waf":"detect"})"}));
  EXPECT_TRUE(audit(2).empty());

  // Each set stores its record whole, whichever controller it came from:
  // fields it leaves empty are cleared.
  ASSERT_TRUE(set(3, "", cfg("", "block")));
  ASSERT_TRUE(set(2, "", cfg("prod", "", "8.2")));
  beat(1);
  for (int i : {1, 2, 3}) EXPECT_EQ(stored(i), R"({"profile":"prod","php_version":"8.2"})") << "member " << i;
  ASSERT_TRUE(set(1, "", cfg("", "detect")));
  beat(1);
  for (int i : {1, 2, 3}) EXPECT_EQ(stored(i), R"({"waf":"detect"})") << "member " << i;

  auto bad = set(2, "../x", cfg("prod"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("config group: invalid name"));
}

// A command that changes one field reads the record of the controller it
// talks to, lays the change over it and sends the record whole: the next
// such command through the same controller must find the change there.
TEST_F(DesiredTest, ChangesOneAfterAnotherThroughOneControllerKeepEachOther) {
  make(3);
  elect(1);
  beat(1);
  auto change = [&](int i, const std::string& group, const DesiredConfigPatch& p) {
    return set(i, group, patched(dc(i).get(group), p));
  };
  for (const auto& [through, group] : {std::pair{2, "a"}, std::pair{3, "b"}, std::pair{1, "c"}, std::pair{2, ""}}) {
    SCOPED_TRACE(fmt::format("through member {}, group {}", through, quote(group)));
    ASSERT_TRUE(change(through, group, patch(std::nullopt, "block")));
    ASSERT_TRUE(change(through, group, patch("prod")));
    ASSERT_TRUE(change(through, group, patch(std::nullopt, std::nullopt, "8.3")));
    EXPECT_EQ(stored(through, group), R"({"profile":"prod","waf":"block","php_version":"8.3"})");
    // No heartbeat: the leader passed the commit on as soon as it had it.
    m(1).c().waitTasks();
    for (int i : {1, 2, 3}) {
      EXPECT_EQ(stored(i, group), R"({"profile":"prod","waf":"block","php_version":"8.3"})") << "member " << i;
    }
  }
}

// A controller whose packets vanish, named before the leader on the
// follower that takes the write: neither the forwarding nor the commit waits
// for it.
TEST_F(DesiredTest, AForwardedWriteWaitsForNoControllerThatDoesNotAnswer) {
  const std::string silent = leaderBehindASilentPeer();
  ASSERT_TRUE(set(3, "eu", cfg("", "off")));
  EXPECT_EQ(audit(1), (std::vector<std::string>{R"(group=eu {"waf":"off"})"})) << "committed on the leader";
  EXPECT_EQ(net_.heldWaiting(silent), net_.heldCalls(silent)) << "a call to the silent controller was waited for";
  net_.letGo(silent);
  beat(1);
  for (int i : {1, 2, 3}) EXPECT_EQ(stored(i, "eu"), R"({"waf":"off"})") << "member " << i;
}

TEST_F(DesiredTest, AFollowerWithoutAReachableLeaderRefuses) {
  make(3);
  auto st = set(2, "", cfg("prod"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNoLeaderReachable);

  elect(1);
  beat(1);
  net_.cut(m(2).url(), m(1).url());
  st = set(2, "", cfg("prod"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNoLeaderReachable);
  EXPECT_EQ(stored(1), "{}");
}

TEST_F(DesiredTest, AnIsolatedLeaderNeverCommitsAndTheMajorityWins) {
  make(3);
  elect(1);
  beat(1);
  ASSERT_TRUE(set(1, "", cfg("dev", "off")));
  beat(1);

  // The leader is cut off from both followers.
  net_.cut(m(1).url(), m(2).url());
  net_.cut(m(1).url(), m(3).url());
  auto st = set(1, "", cfg("prod"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::MatchesRegex("timed out waiting for a quorum to commit index [0-9]+"))
      << "the proposal's error, unchanged";
  EXPECT_EQ(stored(1), R"({"profile":"dev","waf":"off"})") << "nothing uncommitted is applied";

  // The majority elects a leader of its own and commits another value.
  elect(2);
  ASSERT_TRUE(m(2).c().isLeader());
  beat(2);
  ASSERT_TRUE(set(3, "", cfg("dev", "block")));
  beat(2);
  EXPECT_EQ(stored(2), R"({"profile":"dev","waf":"block"})");
  EXPECT_EQ(stored(3), R"({"profile":"dev","waf":"block"})");

  // Healed: the old leader takes the majority's log; its own proposal is gone.
  net_.cut(m(1).url(), m(2).url(), false);
  net_.cut(m(1).url(), m(3).url(), false);
  beat(2);
  beat(2);
  EXPECT_FALSE(m(1).c().isLeader());
  for (int i : {1, 2, 3}) EXPECT_EQ(stored(i), R"({"profile":"dev","waf":"block"})") << "member " << i;
  EXPECT_EQ(m(1).log(), m(2).log());
}

TEST_F(DesiredTest, AFollowerNeverAppliesAnEntryThatWasNotCommitted) {
  make(5);
  elect(1);
  beat(1);
  // c1 still reaches c2, but not the other three: an entry reaches c2
  // without a majority behind it.
  for (int i : {3, 4, 5}) net_.cut(m(1).url(), m(i).url());
  auto st = set(1, "", cfg("prod"));
  ASSERT_FALSE(st);
  beat(1);
  EXPECT_EQ(m(2).log().size(), m(1).log().size()) << "c2 holds the entry";
  EXPECT_EQ(stored(2), "{}") << "but never applies it";
  EXPECT_EQ(stored(1), "{}");

  // c3 wins with c4 and c5 (c2's log is fresher, so c2 refuses it) and
  // commits another value; c2's uncommitted entry is replaced.
  net_.cut(m(2).url(), m(1).url());
  elect(3);
  ASSERT_TRUE(m(3).c().isLeader());
  beat(3);
  ASSERT_TRUE(set(3, "", cfg("dev")));
  beat(3);
  beat(3);
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(stored(i), R"({"profile":"dev"})") << "member " << i;
}

TEST_F(DesiredTest, OnlyALeaderThatHearsFromAMajorityHoldsItsQuorum) {
  make(3);
  EXPECT_FALSE(m(1).c().holdsQuorum());
  elect(1);
  EXPECT_TRUE(m(1).c().holdsQuorum()) << "just took office";
  beat(1);
  net_.cut(m(1).url(), m(2).url());
  net_.cut(m(1).url(), m(3).url());
  clock_.advance(std::chrono::seconds(4));
  beat(1);
  EXPECT_TRUE(m(1).c().isLeader()) << "no tick has run the step-down yet";
  EXPECT_FALSE(m(1).c().holdsQuorum());
  net_.cut(m(1).url(), m(2).url(), false);
  beat(1);
  EXPECT_TRUE(m(1).c().holdsQuorum()) << "one peer and itself are two of three";
  EXPECT_FALSE(m(2).c().holdsQuorum());
}

TEST_F(DesiredTest, ReconcileSendsEachNodeItsEffectiveConfiguration) {
  ASSERT_NO_FATAL_FAILURE(leaderWithNodes({{"a", ""}, {"b", "eu"}, {"c", "us"}}));
  EXPECT_EQ(rows(dc(1).reconcile()), std::vector<std::string>{}) << "nothing desired, nothing sent";
  EXPECT_EQ(nodes["a"].applies, 0);

  ASSERT_TRUE(set(1, "", cfg("prod")));
  ASSERT_TRUE(set(1, "eu", cfg("", "detect")));
  nodes["b"].live = {"prod", "", ""};
  EXPECT_EQ(rows(dc(1).reconcile()),
            (std::vector<std::string>{"a ok applied profile", "b ok [eu] applied waf", "c ok [us] applied profile"}));
  EXPECT_EQ(text(nodes["b"].live), R"({"profile":"prod","waf":"detect"})");
  EXPECT_EQ(text(nodes["c"].live), R"({"profile":"prod"})");
  EXPECT_EQ(rows(dc(1).reconcile()),
            (std::vector<std::string>{"a ok in sync", "b ok [eu] in sync", "c ok [us] in sync"}));

  // Changed by hand: brought back at the next pass.
  nodes["a"].live.profile = "dev";
  EXPECT_EQ(rows(dc(1).reconcile())[0], "a ok applied profile");
  EXPECT_EQ(nodes["a"].live.profile, "prod");
}

TEST_F(DesiredTest, ACutOffOrRefusingNodeFailsItsRowAndThePassGoesOn) {
  ASSERT_NO_FATAL_FAILURE(leaderWithNodes({{"a", ""}, {"b", ""}, {"c", "eu"}}));
  ASSERT_TRUE(set(1, "", cfg("prod")));

  // An unreachable node fails its row; the others still converge.
  nodes["a"].down = true;
  EXPECT_EQ(rows(dc(1).reconcile()),
            (std::vector<std::string>{"a FAIL cannot reach QOVA daemon (is `qova serve` running?): down",
                                      "b ok applied profile", "c ok [eu] applied profile"}));
  EXPECT_EQ(nodes["a"].live.profile, "");
  nodes["a"].down = false;
  EXPECT_EQ(rows(dc(1).reconcile())[0], "a ok applied profile");

  // A configuration the first node refuses: the later ones still converge.
  ASSERT_TRUE(set(1, "", cfg("dev")));
  ASSERT_TRUE(m(1).store().AddNode("a", "http://a", "t", "bad"));
  ASSERT_TRUE(set(1, "bad", cfg("staging")));
  EXPECT_EQ(rows(dc(1).reconcile()), (std::vector<std::string>{"a FAIL invalid profile \"staging\"",
                                                               "b ok applied profile", "c ok [eu] applied profile"}));
  EXPECT_EQ(nodes["a"].live.profile, "prod");

  // A pass that is told to stop stops before the next node.
  ASSERT_TRUE(m(1).store().AddNode("a", "http://a", "t", ""));
  int asked = 0;
  EXPECT_EQ(rows(dc(1).reconcile([&] { return ++asked < 2; })), std::vector<std::string>{"a ok applied profile"});
}

TEST_F(DesiredTest, AJoiningControllerKeepsNothingItAppliedAlone) {
  make(3);
  // c1 leads alone and applies a configuration of its own.
  for (const char* name : {"c2", "c3"}) ASSERT_TRUE(m(1).store().RemovePeer(name));
  for (int i : {2, 3}) ASSERT_TRUE(m(i).store().RemovePeer("c1"));
  elect(1);
  ASSERT_TRUE(m(1).c().isLeader());
  ASSERT_TRUE(set(1, "web", cfg("dev", "block")));
  ASSERT_EQ(stored(1, "web"), R"({"profile":"dev","waf":"block"})");
  // c2 and c3 run the fleet with another one.
  elect(2);
  ASSERT_TRUE(m(2).c().isLeader());
  beat(2);
  ASSERT_TRUE(set(2, "", cfg("prod")));
  beat(2);

  // Peered again, c1 takes the fleet's log and applies only its entries.
  for (int i : {2, 3}) {
    m(1).peer(m(i));
    m(i).peer(m(1));
  }
  beat(2);
  beat(2);
  EXPECT_EQ(m(1).log(), m(2).log());
  EXPECT_EQ(stored(1), R"({"profile":"prod"})");
  EXPECT_EQ(stored(1, "web"), "{}");
  std::vector<std::string> groups;
  for (const auto& g : dc(1).groups()) groups.push_back(g.group);
  EXPECT_EQ(groups, std::vector<std::string>{""}) << "the group it set alone is gone";
}

TEST_F(DesiredTest, GroupsListTheBaseFirstThenEveryGroupInByteOrder) {
  ASSERT_NO_FATAL_FAILURE(leaderWithNodes({{"a", ""}, {"b", "web"}, {"c", "web"}, {"d", "Db"}}));
  ASSERT_TRUE(set(1, "", cfg("prod", "block")));
  ASSERT_TRUE(set(1, "api", cfg("", "detect", "8.3")));
  std::vector<std::string> got;
  for (const auto& g : dc(1).groups()) {
    got.push_back(fmt::format("{}|{}|{}|{}", g.group, text(g.config), text(g.effective), g.nodes));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                R"(|{"profile":"prod","waf":"block"}|{"profile":"prod","waf":"block"}|1)",
                R"(Db|{}|{"profile":"prod","waf":"block"}|1)",
                R"(api|{"waf":"detect","php_version":"8.3"}|{"profile":"prod","waf":"detect","php_version":"8.3"}|0)",
                R"(web|{}|{"profile":"prod","waf":"block"}|2)",
            }));
}

}  // namespace
}  // namespace qova::fleet::testing
