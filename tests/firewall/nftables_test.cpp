// nftables for real, in a network namespace of the test's own: our rules
// live in table inet qova, other tables are never touched, and closing the
// last rule takes the table away.
#include <unistd.h>

#include <gtest/gtest.h>

#include "firewall/firewall.h"
#include "netns.h"
#include "standin.h"

namespace qova::firewall {
namespace {

using qova::testing::InNetNs;
using qova::testing::NetNs;
using qova::testing::shell;
using qova::testing::StandinTools;

std::string ruleset() { return shell("nft list ruleset 2>&1"); }

TEST(Nftables, RulesLiveInTheirOwnTableAndTheLastRemovalDropsIt) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nft", "ip");
  NetNs ns("qova-nft-" + std::to_string(::getpid()));
  ASSERT_TRUE(ns.ok());
  std::string hostBefore = shell("nft list tables 2>&1");
  {
    InNetNs in(ns);
    ASSERT_TRUE(in.ok()) << in.error();
    // The operator's own table, with a rule of its own.
    shell("nft add table inet mine && nft add chain inet mine c && nft add rule inet mine c tcp dport 22 accept");
    const std::string mine = ruleset();
    {
      // nft alone on the search path, whatever else this machine runs.
      StandinTools tools;
      tools.link("nft", "/usr/sbin/nft");
      ASSERT_EQ(Backend(), "nftables");
      ASSERT_TRUE(AllowTCP(80, "HTTP"));
      ASSERT_TRUE(AllowTCP(443, "HTTPS"));
      auto again = AllowTCP(80, "HTTP");
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(ruleset(), mine +
                               "table inet qova {\n"
                               "\tchain input {\n"
                               "\t\ttype filter hook input priority filter; policy accept;\n"
                               "\t\ttcp dport 80 accept comment \"QOVA HTTP\"\n"
                               "\t\ttcp dport 443 accept comment \"QOVA HTTPS\"\n"
                               "\t}\n"
                               "}\n");

      // The listener moved: one rule per name, for the new port.
      ASSERT_TRUE(AllowTCP(8080, "HTTP"));
      auto s = ShowStatus();
      EXPECT_EQ(s.backend, "nftables");
      EXPECT_TRUE(s.available);
      EXPECT_EQ(s.detail, "table inet qova: QOVA HTTPS tcp/443; QOVA HTTP tcp/8080");

      ASSERT_TRUE(RemoveTCP(8080, "HTTP"));
      EXPECT_EQ(ShowStatus().detail, "table inet qova: QOVA HTTPS tcp/443");
      ASSERT_TRUE(RemoveTCP(443, "HTTPS"));
      EXPECT_EQ(ruleset(), mine);
      EXPECT_EQ(ShowStatus().detail, "table inet qova: no rules");
      // Closing what is closed already changes nothing.
      auto twice = RemoveTCP(443, "HTTPS");
      EXPECT_TRUE(twice) << twice.error().message();
    }
  }
  EXPECT_EQ(shell("nft list tables 2>&1"), hostBefore);
}

// An accept in our table cannot override another table's drop: opening the
// ports then fails naming the table and chain, keeps our rules, and the
// status says so.
TEST(Nftables, AnotherTablesDropPolicyFailsTheOpeningAndShowsInStatus) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nft", "ip");
  NetNs ns("qova-nftdrop-" + std::to_string(::getpid()));
  ASSERT_TRUE(ns.ok());
  InNetNs in(ns);
  ASSERT_TRUE(in.ok()) << in.error();
  shell(
      "nft add table inet filter && "
      "nft add chain inet filter input '{ type filter hook input priority 0; policy drop; }' && "
      "nft add rule inet filter input tcp dport 22 accept");
  const std::string filter = shell("nft list table inet filter 2>&1");
  StandinTools tools;
  tools.link("nft", "/usr/sbin/nft");
  ASSERT_TRUE(AllowTCP(80, "HTTP"));
  ASSERT_TRUE(AllowTCP(443, "HTTPS"));
  auto open = checkOpen({80, 443});
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("table inet filter chain input drops tcp/80, tcp/443 (policy drop)"),
            std::string::npos)
      << open.error().message();
  EXPECT_EQ(ShowStatus().detail,
            "table inet qova: QOVA HTTP tcp/80; QOVA HTTPS tcp/443; blocked: table inet filter chain input drops "
            "tcp/80, tcp/443 (policy drop)");
  // The operator's table is as it was; once it lets 80 through, only 443 is named.
  EXPECT_EQ(shell("nft list table inet filter 2>&1"), filter);
  shell("nft insert rule inet filter input tcp dport 80 accept");
  auto still = checkOpen({80, 443});
  ASSERT_FALSE(still);
  EXPECT_NE(still.error().message().find("drops tcp/443 (policy drop)"), std::string::npos) << still.error().message();
  shell("nft add rule inet filter input tcp dport 443 accept");
  auto now = checkOpen({80, 443});
  EXPECT_TRUE(now) << now.error().message();
  ASSERT_TRUE(RemoveTCP(80, "HTTP"));
  ASSERT_TRUE(RemoveTCP(443, "HTTPS"));
}

}  // namespace
}  // namespace qova::firewall
