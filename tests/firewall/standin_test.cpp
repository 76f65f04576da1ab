// The backend choice and the firewalld form against stand-in tools that
// record what they are asked.
#include <gtest/gtest.h>

#include "base/text.h"
#include "firewall/firewall.h"
#include "platform/firewall.h"
#include "standin.h"

namespace qova::firewall {
namespace {

using qova::testing::StandinTools;

// The calls that change something: the backend probes are left out.
std::vector<std::string> changes(const StandinTools& tools) {
  std::vector<std::string> out;
  for (const auto& line : split(tools.calls(), "\n")) {
    // Arguments are recorded in brackets of their own, so the match includes the brackets: a call
    // whose argument merely contains "status" stays in the list. Empty lines are skipped because
    // splitting on newlines can leave one at the end.
    if (line.empty() || contains(line, "[--state]") || contains(line, "[status]")) continue;
    out.push_back(line);
  }
  return out;
}

TEST(Backend, TheFirstActiveToolIsChosen) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tools;
    std::string want;
  };
  const std::string ufwActive = "echo 'Status: active'; echo; echo 'To Action From'";
  const std::string ufwInactive = "echo 'Status: inactive'";
  const std::string firewalldRunning = "echo running";
  // "Status: inactive" contains "active" and "not running" contains "running", so a probe cannot
  // go by the bare word. The stopped firewalld also exits nonzero, while the inactive ufw exits
  // with 0.
  const std::string firewalldStopped = "echo 'not running'; exit 252";
  const std::vector<Case> cases = {
      {"ufw active wins", {{"ufw", ufwActive}, {"firewall-cmd", firewalldRunning}, {"nft", ""}}, "ufw"},
      {"ufw that refuses (not root) is passed over",
       {{"ufw", "echo 'ERROR: You need to be root'; exit 1"}, {"nft", ""}},
       "nftables"},
      {"inactive ufw gives way to running firewalld",
       {{"ufw", ufwInactive}, {"firewall-cmd", firewalldRunning}},
       "firewalld"},
      {"stopped firewalld gives way to nft",
       {{"ufw", ufwInactive}, {"firewall-cmd", firewalldStopped}, {"nft", ""}},
       "nftables"},
      {"no tool at all", {{"ufw", ufwInactive}, {"firewall-cmd", firewalldStopped}}, "none"},
  };
  for (const auto& c : cases) {
    // The tools are set up anew for each case: an nft left over from the fourth case would turn
    // the fifth one's "none" into "nftables".
    StandinTools tools;
    for (const auto& [name, body] : c.tools) tools.add(name, body);
    EXPECT_EQ(Backend(), c.want) << c.what;
  }
}

TEST(None, EveryOperationSaysNoToolIsThere) {
  // No tool is added, so the result must be "none" even on a machine that has a firewall tool
  // installed.
  StandinTools tools;
  auto allow = AllowTCP(80, "HTTP");
  ASSERT_FALSE(allow);
  EXPECT_EQ(allow.error().message(), "no supported firewall tool found on this host");
  auto remove = RemoveTCP(80, "HTTP");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().message(), "no supported firewall tool found on this host");
  auto s = ShowStatus();
  EXPECT_EQ(s.backend, "none");
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "no managed firewall tool detected; open ports manually");
}

TEST(Firewalld, PortsAreOpenedAndClosedByPortInTheRunningAndStoredZone) {
  StandinTools tools;
  tools.firewalld();
  ASSERT_TRUE(AllowTCP(80, "HTTP"));
  ASSERT_TRUE(RemoveTCP(443, "HTTPS"));
  // Comparing the whole list also checks the order and that no further call is made: the running
  // zone comes first, then the same change with --permanent. The rule name appears in none of the
  // calls, so closing goes by port alone, and 443 can be closed here without having been opened.
  EXPECT_EQ(changes(tools), (std::vector<std::string>{
                                "firewall-cmd [--add-port=80/tcp]",
                                "firewall-cmd [--permanent] [--add-port=80/tcp]",
                                "firewall-cmd [--remove-port=443/tcp]",
                                "firewall-cmd [--permanent] [--remove-port=443/tcp]",
                            }));
  auto s = ShowStatus();
  EXPECT_EQ(s.backend, "firewalld");
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "running; open ports: 80/tcp 443/tcp");
}

TEST(Firewalld, AFailingRunNamesTheToolItsExitAndItsOutput) {
  StandinTools tools;
  tools.firewalld("80");
  auto st = AllowTCP(80, "HTTP");
  ASSERT_FALSE(st);
  // The message is the program and its exit status on the first line, then the tool's output with
  // its line break and indentation kept.
  EXPECT_EQ(st.error().message(), "firewall-cmd: exit status 13\nError: INVALID_PORT\n  refused");
  // The stored zone is not touched once the running one refused.
  EXPECT_EQ(changes(tools), std::vector<std::string>{"firewall-cmd [--add-port=80/tcp]"});
}

}  // namespace
}  // namespace qova::firewall
