// What each tool is told and how its reports are read, without running it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "firewall/firewall.h"

namespace qova::firewall {
namespace {

using Args = std::vector<std::string>;

// Compares the argument lists for netsh, ufw, firewalld and nft with literal ones and feeds sample
// reports to the functions that read them. For ufw and nft the two sides belong together: a rule
// is added with a QOVA comment, the report is read for that comment, and the delete arguments take
// a rule number or handle such as the report holds. The last part builds nft rulesets as JSON from
// small helpers and asks which chains of other tables would drop the ports.
TEST(Forms, EachToolGetsExactlyItsArguments) {
  EXPECT_EQ(netshAllowArgs(80, "HTTP"), (Args{"advfirewall", "firewall", "add", "rule", "name=QOVA HTTP", "dir=in",
                                              "action=allow", "protocol=TCP", "localport=80"}));
  EXPECT_EQ(netshDeleteArgs("HTTPS"), (Args{"advfirewall", "firewall", "delete", "rule", "name=QOVA HTTPS"}));
  EXPECT_EQ(netshStatusArgs(), (Args{"advfirewall", "show", "allprofiles", "state"}));

  EXPECT_EQ(ufwAllowArgs(8080, "HTTP"), (Args{"allow", "8080/tcp", "comment", "QOVA HTTP"}));
  // --force skips the question ufw otherwise asks before a delete.
  EXPECT_EQ(ufwDeleteArgs(3), (Args{"--force", "delete", "3"}));

  // firewalld keeps running and permanent settings apart, so each change takes two calls: one that
  // works now and one that survives a reload.
  EXPECT_EQ(firewalldPortArgs(443, true),
            (std::vector<Args>{{"--add-port=443/tcp"}, {"--permanent", "--add-port=443/tcp"}}));
  EXPECT_EQ(firewalldPortArgs(443, false),
            (std::vector<Args>{{"--remove-port=443/tcp"}, {"--permanent", "--remove-port=443/tcp"}}));

  // The quotes are part of the argument: nft joins its arguments and parses them as its own
  // language, where a comment with a space must be a quoted string.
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
  // The highest number comes first because ufw renumbers after each delete: removing rule 2 first
  // would turn 5 into 4 and 10 into 9. Rule 4 is left out since its comment only starts with the
  // label.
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
  // The chain line carries a handle as well, but it is no rule, so two entries come back and not
  // three.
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
  // Whitespace, including the carriage return, is trimmed before the test for blank, so the line
  // with only a tab does not use up one of the six; seven and eight are cut off.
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

namespace qova::firewall {
namespace {

// One base chain on the input hook, in `nft -j list ruleset` form, with the
// rules given as expression lists.
std::string chainJson(std::string_view family, std::string_view table, std::string_view policy,
                      const std::vector<std::string>& rules) {
  // Doubled braces come out of fmt as one; {0}, {1} and {2} are family, table and policy. The
  // array stays open here so that rules can be added, and the return closes it.
  std::string out = fmt::format(
      R"({{"nftables": [{{"metainfo": {{"json_schema_version": 1}}}}, {{"table": {{"family": "{0}", "name": "{1}"}}}},)"
      R"( {{"chain": {{"family": "{0}", "table": "{1}", "name": "input", "type": "filter", "hook": "input",)"
      R"( "prio": 0, "policy": "{2}"}}}})",
      family, table, policy);
  for (const auto& r : rules) {
    out += fmt::format(R"(, {{"rule": {{"family": "{}", "table": "{}", "chain": "input", "expr": {}}}}})", family,
                       table, r);
  }
  return out + "]}";
}

// This text stops right after the key: dportRule puts the value there and closes the two open
// braces, so 80 and accept give a port match followed by an accept.
constexpr std::string_view kDport =
    R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": )";
// This accept only holds for connections already set up or related to one, so a chain with this
// rule alone still opens neither port to new ones.
constexpr std::string_view kEstablished =
    R"([{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}])";

std::string dportRule(std::string_view right, std::string_view verdict) {
  return fmt::format("[{}{}}}}}, {{\"{}\": null}}]", kDport, right, verdict);
}

TEST(Forms, NftBlockersAreOtherTablesInputChainsThatDropThePorts) {
  struct Case {
    std::string name;
    std::string ruleset;
    std::string want;  // blockerText of each blocker, joined with " | "
  };
  // Under a drop policy a port is open only through an accept whose sole condition is the port, as
  // a number, a set or a range: 1 to 100 lets 80 through but not 443. Under an accept policy it
  // takes a drop or reject of the port, or a final unconditional drop, to block it. The qova table
  // is skipped, and text that is not JSON gives no blockers.
  const std::vector<Case> cases = {
      {"drop policy", chainJson("inet", "filter", "drop", {kEstablished.data()}),
       "table inet filter chain input drops tcp/80, tcp/443 (policy drop)"},
      {"drop policy, port 80 accepted", chainJson("inet", "filter", "drop", {dportRule("80", "accept")}),
       "table inet filter chain input drops tcp/443 (policy drop)"},
      {"drop policy, both in a set",
       chainJson("inet", "filter", "drop", {dportRule(R"({"set": [22, 80, 443]})", "accept")}), ""},
      {"drop policy, a range", chainJson("ip", "fw", "drop", {dportRule(R"({"range": [1, 100]})", "accept")}),
       "table ip fw chain input drops tcp/443 (policy drop)"},
      {"conditional accept opens nothing",
       chainJson(
           "inet", "filter", "drop",
           {R"([{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "10.0.0.1"}}, )"
            R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}}, {"accept": null}])"}),
       "table inet filter chain input drops tcp/80, tcp/443 (policy drop)"},
      {"final drop",
       chainJson("inet", "filter", "accept",
                 {dportRule("443", "accept"), R"([{"counter": {"packets": 0, "bytes": 0}}, {"drop": null}])"}),
       "table inet filter chain input drops tcp/80 (final drop)"},
      {"drop rule of the port", chainJson("ip6", "f", "accept", {dportRule("80", "reject")}),
       "table ip6 f chain input drops tcp/80 (drop rule)"},
      {"accept policy", chainJson("inet", "filter", "accept", {kEstablished.data()}), ""},
      {"our own table", chainJson("inet", "qova", "drop", {}), ""},
      {"not json", "nft: permission denied", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& b : nftBlockers(c.ruleset, {80, 443})) got.push_back(blockerText(b));
    EXPECT_EQ(join(got, " | "), c.want) << c.name;
  }
  // -j asks nft for the JSON form, which is what nftBlockers reads.
  EXPECT_EQ(nftListRulesetArgs(), (std::vector<std::string>{"-j", "list", "ruleset"}));
}

}  // namespace
}  // namespace qova::firewall
