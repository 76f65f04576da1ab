// The daemon's hosts and firewall operations: what they change, what they
// record in the audit log and which ports they take from the configuration.
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/text.h"
#include "jobs_fixture.h"
#include "standin.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

using qova::testing::readText;
using qova::testing::StandinTools;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::FakeOrchestrator;
using testing::FakeStack;

// A listen address without a usable decimal port gives 0. The colons inside an IPv6 address do not
// count as a port separator: "[::]:443" gives 443, while "[::1]" gives 0.
TEST(PortOf, TheDecimalPortOrZero) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0.0.0.0:80", 80}, {":8443", 8443}, {"[::]:443", 443}, {"localhost:65535", 65535}, {"0.0.0.0", 0}, {"", 0},
      {"host:http", 0},   {"host:", 0},    {"[::1]", 0},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(portOf(listen), want) << listen;
}

// Each test gets its own folder holding the hosts file and the audit store, with an agent built on
// both. Members are destroyed in reverse order, so the agent goes before the store it was given,
// and the folder goes last.
class HostsFirewallOps : public ::testing::Test {
 protected:
  // SetUp has already run this once, so a test that needs other listeners calls it again, which
  // replaces store and agent but keeps the folder. It returns void because the ASSERT macros
  // require that.
  void start(const std::string& listen, const std::string& httpsListen) {
    paths = platform::Resolve(dir.path().string());
    ASSERT_TRUE(paths.EnsureDirs());
    config::Config cfg = config::Default();
    cfg.Server.Listen = listen;
    cfg.Server.HTTPSListen = httpsListen;
    auto st = store::Store::Open(paths.DBFile());
    ASSERT_TRUE(st) << st.error().message();
    db = std::move(*st);
    auto a = Agent::New(*db, Logger([](std::string_view) {}, LogLevel::Debug), cfg, paths,
                        std::make_unique<FakeOrchestrator>(std::make_shared<FakeStack>()));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }
  // The variable is set before the agent exists, so hosts operations work on the temporary file
  // from the start. TearDown unsets it for later tests in the same process.
  void SetUp() override {
    ::setenv("QOVA_HOSTS_FILE", hosts.c_str(), 1);
    start("0.0.0.0:80", "0.0.0.0:443");
  }
  void TearDown() override { ::unsetenv("QOVA_HOSTS_FILE"); }

  // Rows come newest first, and an empty detail still leaves the colon, as in "api
  // firewall.apply:".
  std::vector<std::string> audited() {
    return testing::auditRows(*db,
                              [](const store::AuditEntry& e) { return e.Actor + " " + e.Action + ":" + e.Detail; });
  }
  // The firewall changes the stand-in was asked for, probes left out.
  std::vector<std::string> changes(const StandinTools& tools) {
    std::vector<std::string> out;
    for (const auto& line : split(tools.calls(), "\n")) {
      if (!line.empty() && !contains(line, "[--state]") && !contains(line, "[--list-ports]")) out.push_back(line);
    }
    return out;
  }

  TempDir dir;
  std::filesystem::path hosts = dir / "hosts";
  platform::Paths paths;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Agent> agent;
};

TEST_F(HostsFirewallOps, HostsChangesAreAuditedWithTheNamesAsReceived) {
  writeText(hosts, "127.0.0.1 localhost\n");
  // The list is expected trimmed, in lower case and in name order, whereas the audit detail keeps
  // the capital A and the order given.
  ASSERT_TRUE(agent->hostsAdd({"b.test", " A.test"}));
  EXPECT_EQ(agent->hostsList().value_or(std::vector<std::string>{}), (std::vector<std::string>{"a.test", "b.test"}));
  ASSERT_TRUE(agent->hostsRemove({"b.test"}));
  EXPECT_EQ(audited(), (std::vector<std::string>{"api hosts.remove:b.test", "api hosts.add:b.test, A.test"}));
}

TEST_F(HostsFirewallOps, ARefusedHostsChangeIsNotAudited) {
  writeText(hosts, "127.0.0.1 localhost\n");
  // The second name contains a line break that would become an extra hosts entry. The valid first
  // name must not be written either, so the file stays as it was.
  auto st = agent->hostsAdd({"ok.test", "evil.test\n127.0.0.1 bank.example"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(readText(hosts), "127.0.0.1 localhost\n");
  EXPECT_EQ(audited(), std::vector<std::string>{});
}

TEST_F(HostsFirewallOps, ApplyOpensHTTPThenHTTPSAndIsAudited) {
  StandinTools tools;
  tools.firewalld();
  ASSERT_TRUE(agent->firewallApply());
  // Each port is opened in the running firewall first, then permanently.
  EXPECT_EQ(changes(tools), (std::vector<std::string>{
                                "firewall-cmd [--add-port=80/tcp]",
                                "firewall-cmd [--permanent] [--add-port=80/tcp]",
                                "firewall-cmd [--add-port=443/tcp]",
                                "firewall-cmd [--permanent] [--add-port=443/tcp]",
                            }));
  EXPECT_EQ(audited(), std::vector<std::string>{"api firewall.apply:"});
  EXPECT_EQ(agent->firewallStatus().backend, "firewalld");
}

TEST_F(HostsFirewallOps, AListenerWithoutAPortIsSkipped) {
  start("0.0.0.0:8080", "0.0.0.0");
  StandinTools tools;
  tools.firewalld();
  ASSERT_TRUE(agent->firewallApply());
  EXPECT_EQ(changes(tools), (std::vector<std::string>{"firewall-cmd [--add-port=8080/tcp]",
                                                      "firewall-cmd [--permanent] [--add-port=8080/tcp]"}));
}

TEST_F(HostsFirewallOps, AFailedHTTPRuleStopsApplyUnaudited) {
  StandinTools tools;
  tools.firewalld("80");
  auto st = agent->firewallApply();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "firewall-cmd: exit status 13\nError: INVALID_PORT\n  refused");
  // The refused first call ends everything: no permanent rule for 80 and nothing for 443.
  EXPECT_EQ(changes(tools), std::vector<std::string>{"firewall-cmd [--add-port=80/tcp]"});
  EXPECT_EQ(audited(), std::vector<std::string>{});
}

TEST_F(HostsFirewallOps, CloseTriesBothRulesAndRecordsAFailureAsSuch) {
  StandinTools tools;
  tools.firewalld("80");
  auto st = agent->firewallClose();
  ASSERT_FALSE(st);
  // Unlike apply, close goes on after a failure: the permanent removal of 80 is skipped, but both
  // removals for 443 still run.
  EXPECT_EQ(changes(tools), (std::vector<std::string>{
                                "firewall-cmd [--remove-port=80/tcp]",
                                "firewall-cmd [--remove-port=443/tcp]",
                                "firewall-cmd [--permanent] [--remove-port=443/tcp]",
                            }));
  EXPECT_EQ(audited(), std::vector<std::string>{"api firewall.close:failed: " + st.error().message()});

  // Had the second close recorded nothing, this marker would be the newest row and the last check
  // would fail.
  ASSERT_TRUE(db->AddAudit("x", "marker", ""));
  StandinTools working;
  working.firewalld();
  ASSERT_TRUE(agent->firewallClose());
  EXPECT_EQ(audited().front(), "api firewall.close:");
}

TEST_F(HostsFirewallOps, WithoutAToolApplyAndCloseFailAndOnlyCloseIsRecorded) {
  StandinTools nothing;
  auto apply = agent->firewallApply();
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message(), "no supported firewall tool found on this host");
  auto close = agent->firewallClose();
  ASSERT_FALSE(close);
  EXPECT_EQ(audited(),
            std::vector<std::string>{"api firewall.close:failed: no supported firewall tool found on this host"});
}

}  // namespace
}  // namespace qova::agent
