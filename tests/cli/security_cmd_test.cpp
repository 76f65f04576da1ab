// security waf, audit and harden: the request each sends, the exact output
// and the exit statuses.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Drives the security subcommands against a scripted daemon. Each test registers a canned reply
// for a method and path on daemon_, calls run() with the arguments as a user would type them, and
// compares the exit status and the printed text. The findings defined first are single JSON
// objects kept as text, which the audit cases join with commas into an array. Output is mostly
// compared whole, so a change of wording, indentation or blank lines in a command has to be made
// here as well.
const std::string kWafOff =
    R"({"severity":"medium","id":"waf-off","title":"Web application firewall disabled","detail":"No inspection.","fix":"Enable it."})";
// Differs from kWafOff in severity alone, which shows that the severity, not the id, brings the
// summary line and the strict exit status.
const std::string kWafOffHigh =
    R"({"severity":"high","id":"waf-off","title":"Web application firewall disabled","detail":"No inspection.","fix":"Enable it."})";
const std::string kDev =
    R"({"severity":"medium","id":"dev-profile","title":"Running in the dev profile","detail":"Dev.","fix":"Run prod."})";
// Has no "fix" key: the audit text must then leave out the fix line, and the JSON output must not
// add the key.
const std::string kNoFix = R"({"severity":"low","id":"x","title":"T","detail":"D"})";

TEST_F(ClientCommand, SecurityWafSendsTheModeAsTyped) {
  // The reply names no mode, so the quoted "block" in the message can only come from the typed
  // argument.
  daemon_.on("POST", "/api/security/waf", {200, R"({"running":false})"});
  auto r = run({"security", "waf", "block"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "WAF set to \"block\".\n");
  EXPECT_EQ(daemon_.only().body, R"({"waf":"block"})");

  // The x delimiter is needed because the message itself contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  daemon_.on("POST", "/api/security/waf",
             {400, R"x({"error":"security.waf: invalid value \"strict\" (want off|detect|block|modsecurity)"})x"});
  auto bad = run({"security", "waf", "strict"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: security.waf: invalid value \"strict\" (want off|detect|block|modsecurity)\n");

  // With no mode the command fails on its argument count, although a reply for the path is still
  // registered.
  auto none = run({"security", "waf"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: accepts 1 arg(s), received 0\n");
}

TEST_F(ClientCommand, SecurityWafSaysWhenTheBuiltInRulesStandInForModSecurity) {
  // The extra line depends on the two fields disagreeing: "modsecurity" was asked for and "block"
  // is in force.
  daemon_.on("POST", "/api/security/waf", {200, R"({"running":true,"waf":"modsecurity","waf_effective":"block"})"});
  auto r = run({"security", "waf", "modsecurity"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "WAF set to \"modsecurity\".\n"
            "The ModSecurity module is not available on this host: the built-in rules are in force (block).\n");
}

// Without --strict, findings leave the status at 0. With it, a high finding gives 3, while medium
// and low ones still give 0.
TEST_F(ClientCommand, SecurityAuditTextAndStrictStatus) {
  struct Case {
    std::string name;
    std::string findings;
    std::vector<std::string> flags;
    int code;
    std::string out;
  };
  // Shared by the plain and the strict case, since --strict may change the exit status but not the
  // text. No high finding is present, so no summary line follows.
  const std::string mediumText =
      "[MEDIUM] Web application firewall disabled\n     No inspection.\n     fix: Enable it.\n"
      "[MEDIUM] Running in the dev profile\n     Dev.\n     fix: Run prod.\n"
      "[LOW] T\n     D\n";
  const std::vector<Case> cases = {
      {"default", "[" + kWafOff + "," + kDev + "," + kNoFix + "]", {}, 0, mediumText},
      {"default strict", "[" + kWafOff + "," + kDev + "," + kNoFix + "]", {"--strict"}, 0, mediumText},
      {"high",
       "[" + kWafOffHigh + "]",
       {},
       0,
       "[HIGH] Web application firewall disabled\n     No inspection.\n     fix: Enable it.\n\n"
       "1 high-severity finding(s).\n"},
      {"high strict",
       "[" + kWafOffHigh + "]",
       {"--strict"},
       3,
       "[HIGH] Web application firewall disabled\n     No inspection.\n     fix: Enable it.\n\n"
       "1 high-severity finding(s).\n"},
      {"json strict",
       "[" + kWafOffHigh + "," + kNoFix + "]",
       {"--json", "--strict"},
       3,
       "[\n  {\n    \"severity\": \"high\",\n    \"id\": \"waf-off\",\n    \"title\": \"Web application firewall "
       "disabled\",\n    \"detail\": \"No inspection.\",\n    \"fix\": \"Enable it.\"\n  },\n  {\n    \"severity\": "
       "\"low\",\n    \"id\": \"x\",\n    \"title\": \"T\",\n    \"detail\": \"D\"\n  }\n]\n"},
      {"json null", "null", {"--json"}, 0, "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the path again replaces the reply of the previous case. The findings are spliced
    // in unquoted, so "null" arrives as a JSON null and not as a string.
    daemon_.on("GET", "/api/security/audit", {200, R"({"findings":)" + c.findings + "}"});
    std::vector<std::string> args = {"security", "audit"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Holds for the strict cases too: status 3 comes without an error message, so the exit status
    // is its only sign besides the findings.
    EXPECT_EQ(r.err, "");
  }

  // A failed request gives 1 even under --strict, so a script can tell "could not audit" from
  // "high findings", which is 3.
  daemon_.on("GET", "/api/security/audit", {500, R"({"error":"boom"})"});
  auto failed = run({"security", "audit", "--strict"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: boom\n");
}

TEST_F(ClientCommand, SecurityHardenOutputs) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string reply;
    std::string out;
  };
  // A fragment of an object, key included, to be spliced into a reply after a comma. The second
  // finding has no "fix".
  const std::string manual =
      R"("manual":[{"severity":"high","id":"site-no-tls","title":"Site served without TLS: a","detail":"d","fix":"Set it."},)"
      R"({"severity":"low","id":"y","title":"No fix","detail":"d"}])";
  // Unlike the audit text, this list keeps the fix line when a finding has none, so it ends in
  // "fix: " with nothing after it.
  const std::string followUps =
      "\nStill needs your decision (not auto-fixed):\n"
      "  [HIGH] Site served without TLS: a\n        fix: Set it.\n"
      "  [LOW] No fix\n        fix: \n";
  // Skipped settings show up only with --json; the text cases carry them in the reply but not in
  // the expected output. A null "applied" counts as nothing applied.
  const std::vector<Case> cases = {
      {"dry run",
       {"--dry-run"},
       R"({"dry_run":true,"applied":["WAF \"off\" → block","profile \"dev\" → prod"],)" + manual + "}",
       "Would apply:\n  - WAF \"off\" \u2192 block\n  - profile \"dev\" \u2192 prod\n" + followUps +
           "\n(dry run \u2014 nothing was changed; re-run without --dry-run to apply)\n"},
      {"applied",
       {},
       R"({"dry_run":false,"applied":["WAF \"off\" → block"],"skipped":["profile already prod"]})",
       "Applied:\n  - WAF \"off\" \u2192 block\n"},
      {"nothing",
       {},
       R"({"dry_run":false,"applied":null,"skipped":["WAF already block","profile already prod"],)" + manual + "}",
       "Nothing to harden \u2014 the auto-fixable settings are already secure.\n" + followUps},
      {"json",
       {"--json"},
       R"({"dry_run":false,"applied":null,"skipped":["WAF already block"]})",
       "{\n  \"dry_run\": false,\n  \"applied\": null,\n  \"skipped\": [\n    \"WAF already block\"\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.on("POST", "/api/security/harden", {200, c.reply});
    std::vector<std::string> args = {"security", "harden"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto reqs = daemon_.requests();
  // One request per case, in the order of the table, so a case added or moved changes this count
  // and the indexes below.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"dry_run":true})");
  EXPECT_EQ(reqs[1].body, R"({"dry_run":false})");
}

}  // namespace
}  // namespace qova::cli::testing
