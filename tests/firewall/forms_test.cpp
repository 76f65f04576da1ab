// What each tool is told and how its reports are read, without running it.
#include <gtest/gtest.h>

#include "firewall/firewall.h"

namespace qova::firewall {
namespace {

using Args = std::vector<std::string>;

TEST(Forms, EachToolGetsExactlyItsArguments) {
  EXPECT_EQ(netshAllowArgs(80, "HTTP"), (Args{"advfirewall", "firewall", "add", "rule", "name=QOVA HTTP", "dir=in",
                                              "action=allow", "protocol=TCP", "localport=80"}));
  EXPECT_EQ(netshDeleteArgs("HTTPS"), (Args{"advfirewall", "firewall", "delete", "rule", "name=QOVA HTTPS"}));
  EXPECT_EQ(netshStatusArgs(), (Args{"advfirewall", "show", "allprofiles", "state"}));

  EXPECT_EQ(ufwAllowArgs(8080, "HTTP"), (Args{"allow", "8080/tcp", "comment", "QOVA HTTP"}));
  EXPECT_EQ(ufwDeleteArgs(3), (Args{"--force", "delete", "3"}));

  EXPECT_EQ(firewalldPortArgs(443, true),
            (std::vector<Args>{{"--add-port=443/tcp"}, {"--permanent", "--add-port=443/tcp"}}));
  EXPECT_EQ(firewalldPortArgs(443, false),
            (std::vector<Args>{{"--remove-port=443/tcp"}, {"--permanent", "--remove-port=443/tcp"}}));

  EXPECT_EQ(nftAddRuleArgs(443, "HTTPS"), (Args{"add", "rule", "inet", "qova", "input", "tcp", "dport", "443", "accept",
                                                "comment", "\"QOVA HTTPS\""}));
  EXPECT_EQ(nftDeleteRuleArgs(7), (Args{"delete", "rule", "inet", "qova", "input", "handle", "7"}));
  EXPECT_EQ(nftDeleteTableArgs(), (Args{"delete", "table", "inet", "qova"}));
  EXPECT_EQ(nftListChainArgs(), (Args{"-a", "list", "chain", "inet", "qova", "input"}));
}

TEST(Forms, UfwRulesAreFoundByTheirExactCommentHighestFirst) {
  const std::string numbered =
      "Status: active\n"
      "\n"
      "     To                         Action      From\n"
      "     --                         ------      ----\n"
      "[ 1] 22/tcp                     ALLOW IN    Anywhere\n"
      "[ 2] 80/tcp                     ALLOW IN    Anywhere                   # QOVA HTTP\n"
      "[ 3] 443/tcp                    ALLOW IN    Anywhere                   # QOVA HTTPS\n"
      "[ 4] 8080/tcp                   ALLOW IN    Anywhere                   # QOVA HTTP extra\n"
      "[ 5] 80/tcp (v6)                ALLOW IN    Anywhere (v6)              # QOVA HTTP\n"
      "[10] 80/tcp (v6)                ALLOW IN    Anywhere (v6)              # QOVA HTTP\n";
  EXPECT_EQ(ufwRuleNumbers(numbered, "QOVA HTTP"), (std::vector<int>{10, 5, 2}));
  EXPECT_EQ(ufwRuleNumbers(numbered, "QOVA HTTPS"), (std::vector<int>{3}));
  EXPECT_EQ(ufwRuleNumbers("Status: inactive\n", "QOVA HTTP"), std::vector<int>{});
}

TEST(Forms, NftRulesOfOurChainAreReadWithHandlePortAndComment) {
  const std::string listing =
      "table inet qova {\n"
      "\tchain input { # handle 1\n"
      "\t\ttype filter hook input priority filter; policy accept;\n"
      "\t\ttcp dport 80 accept comment \"QOVA HTTP\" # handle 2\n"
      "\t\ttcp dport 443 accept comment \"QOVA HTTPS\" # handle 5\n"
      "\t}\n"
      "}\n";
  auto rules = nftRules(listing);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].handle, 2);
  EXPECT_EQ(rules[0].port, 80);
  EXPECT_EQ(rules[0].comment, "QOVA HTTP");
  EXPECT_EQ(rules[1].handle, 5);
  EXPECT_EQ(rules[1].port, 443);
  EXPECT_EQ(rules[1].comment, "QOVA HTTPS");
  EXPECT_EQ(nftDetail(rules), "table inet qova: QOVA HTTP tcp/80; QOVA HTTPS tcp/443");
  EXPECT_EQ(nftDetail({}), "table inet qova: no rules");
}

TEST(Forms, FirstLinesKeepsSixTrimmedNonBlankLines) {
  EXPECT_EQ(firstLines("  one \r\n\r\ntwo\n\n three\nfour\n\t\nfive\nsix\nseven\neight\n", 6),
            "one; two; three; four; five; six");
  EXPECT_EQ(firstLines("\n \n", 6), "");
  EXPECT_EQ(firstLines("Domain Profile Settings:\r\n----\r\nState ON\r\n", 6),
            "Domain Profile Settings:; ----; State ON");
}

TEST(Forms, FirewalldDetailNamesStateAndPorts) {
  EXPECT_EQ(firewalldDetail("running\n", "80/tcp 443/tcp\n"), "running; open ports: 80/tcp 443/tcp");
  EXPECT_EQ(firewalldDetail("running\n", "\n"), "running; open ports: (none)");
}

}  // namespace
}  // namespace qova::firewall
