// telemetry status, preview, enable, disable and reset-id: the request each
// sends and its exact output.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Needs the x delimiter: the text holds a parenthesis followed by a quote, after "enabled", which
// would end a plain raw string there. Key order matters, since the JSON outputs below are compared
// byte for byte.
const std::string kReport =
    R"x({"schema":"qova.telemetry.v1","instance_id":"(generated when telemetry is enabled)","site_count":0,"features":{"waf":"off"}})x";

// Builds the daemon's reply by joining strings, with kReport nested as an object rather than a
// quoted string. Nothing is escaped, so an argument holding a quote or a backslash would break the
// JSON.
std::string info(bool enabled, std::string id, std::string endpoint, std::string last) {
  return R"({"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"endpoint":")" + endpoint +
         R"(","instance_id":")" + id + R"(","interval":"24h","last_sent":")" + last +
         R"(","prompted":false,"report":)" + kReport + "}";
}

TEST_F(ClientCommand, TelemetryStatus) {
  const std::string tail =
      "\nSee the exact payload with `qova telemetry preview`; toggle with `qova telemetry enable|disable`.\n";
  // Empty id, endpoint and last_sent must each come out as their own wording, not as a blank
  // column.
  daemon_.on("GET", "/api/telemetry", {200, info(false, "", "", "")});
  auto empty = run({"telemetry", "status"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "reporting:   disabled\n"
            "install id:  (none yet \u2014 created when enabled)\n"
            "endpoint:    (not configured in this build \u2014 reporting inert)\n"
            "last sent:   never\n"
            "interval:    24h\n" +
                tail);

  // Answers the same route from here on, so the second run sees every value filled in.
  daemon_.on(
      "GET", "/api/telemetry",
      {200, info(true, "0123456789abcdef0123456789abcdef", "https://c.example/v1/report", "2026-12-17T08:00:00Z")});
  EXPECT_EQ(run({"telemetry", "status"}).out,
            "reporting:   enabled\n"
            "install id:  0123456789abcdef0123456789abcdef\n"
            "endpoint:    https://c.example/v1/report\n"
            "last sent:   2026-12-17T08:00:00Z\n"
            "interval:    24h\n" +
                tail);
}

TEST_F(ClientCommand, TelemetryStatusJsonWritesEveryKeyInOrder) {
  daemon_.on("GET", "/api/telemetry", {200, info(false, "", "", "")});
  auto r = run({"telemetry", "status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The order is the command's own: the reply carries "prompted" after "last_sent", yet it is
  // printed second. Empty values stay empty strings here, without the wording of the plain output.
  EXPECT_EQ(
      r.out,
      "{\n  \"enabled\": false,\n  \"prompted\": false,\n  \"instance_id\": \"\",\n  \"endpoint\": \"\",\n"
      "  \"last_sent\": \"\",\n  \"interval\": \"24h\",\n  \"report\": {\n    \"schema\": \"qova.telemetry.v1\",\n"
      "    \"instance_id\": \"(generated when telemetry is enabled)\",\n    \"site_count\": 0,\n"
      "    \"features\": {\n      \"waf\": \"off\"\n    }\n  }\n}\n");
}

// Only the nested "report" object is printed, moved to the top level, and it is shown even while
// reporting is disabled.
TEST_F(ClientCommand, TelemetryPreviewPrintsTheReportAlone) {
  daemon_.on("GET", "/api/telemetry", {200, info(false, "", "", "")});
  auto r = run({"telemetry", "preview"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"schema\": \"qova.telemetry.v1\",\n  \"instance_id\": \"(generated when telemetry is enabled)\",\n"
            "  \"site_count\": 0,\n  \"features\": {\n    \"waf\": \"off\"\n  }\n}\n");
}

TEST_F(ClientCommand, TelemetrySwitchesAndResetID) {
  // This one reply also answers the disable below, so the "disabled" line must follow from the
  // command given, not from the "enabled" value sent back.
  daemon_.on("POST", "/api/telemetry", {200, R"({"enabled":true})"});
  daemon_.on("POST", "/api/telemetry/reset-id", {200, R"({"instance_id":"fedcba9876543210fedcba9876543210"})"});
  EXPECT_EQ(run({"telemetry", "enable"}).out,
            "Telemetry enabled. Anonymous reports will be sent (see `qova telemetry preview`).\n");
  // The surplus word is ignored: the request is still sent and the usual line printed.
  EXPECT_EQ(run({"telemetry", "disable", "extra"}).out, "Telemetry disabled. No further reports will be sent.\n");
  EXPECT_EQ(run({"telemetry", "reset-id"}).out, "New install id: fedcba9876543210fedcba9876543210\n");
  auto reqs = daemon_.requests();
  // Three commands, three requests: none of them reads the status first or sends anything twice.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"enabled":true})");
  EXPECT_EQ(reqs[1].body, R"({"enabled":false})");
  EXPECT_EQ(reqs[2].body, "");

  // On a refusal the reply's "error" text goes to stderr behind "error: ", and the success line
  // must not appear.
  daemon_.on("POST", "/api/telemetry", {400, R"({"error":"save config: disk full"})"});
  auto bad = run({"telemetry", "enable"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: save config: disk full\n");
}

}  // namespace
}  // namespace qova::cli::testing
