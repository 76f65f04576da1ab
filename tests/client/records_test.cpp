// The client's copies of reply records: decoding what the daemon writes and
// writing the client's own JSON form back out.
#include <gtest/gtest.h>

#include "client/client.h"

namespace qova::client {
namespace {

// Decodes the daemon's sparse form and encodes it in the client's full form. Missing keys come
// back with their empty values, such as "error": "" and "pid": 0, a missing "channels" becomes
// null, "tools" stays null, and the unknown key is gone.
TEST(Records, StatusReplyRoundTripsInClientForm) {
  // What the daemon writes: empty keys left out, a list never set as null.
  Json daemon = Json::parse(R"({
    "running": true, "profile": "dev", "waf": "off",
    "components": [{"name": "nginx", "installed": true, "version": "1.22", "state": "running", "pid": 42, "uptime": "5s"},
                   {"name": "php", "installed": false, "state": "stopped"}],
    "php_versions": [{"version": "8.2", "installed": true, "running": false}],
    "tools": null,
    "sites": [{"name": "blog", "domains": ["blog.local"], "engine": "hybrid", "tls": "off", "enabled": true}],
    "panel": {"listen": "127.0.0.1:9444", "tls": false},
    "unknown": {"x": 1}})");
  StatusReply s;
  ASSERT_TRUE(fromReply(daemon, s));
  Json want = Json::parse(R"({
    "running": true, "profile": "dev", "waf": "off",
    "components": [{"name": "nginx", "installed": true, "version": "1.22", "state": "running", "pid": 42, "uptime": "5s", "error": ""},
                   {"name": "php", "installed": false, "version": "", "state": "stopped", "pid": 0, "uptime": "", "error": ""}],
    "php_versions": [{"version": "8.2", "channels": null, "installed": true, "running": false}],
    "tools": null,
    "sites": [{"name": "blog", "domains": ["blog.local"], "engine": "hybrid", "tls": "off", "enabled": true}],
    "panel": {"listen": "127.0.0.1:9444", "tls": false}})");
  EXPECT_EQ(wire::encode(s, wire::Form::Client).dump(), want.dump());
}

// The message names only the innermost key, so a bad pid inside a component is reported as "pid"
// without its position. A fraction such as 1.5 is refused, not cut to 1. A reply that is not an
// object at all is reported under "status".
TEST(Records, WrongTypesAreRefusedWithTheKey) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"running": "yes"})", R"(decode reply: key "running": want a boolean, got text)"},
      {R"({"components": {"name": "x"}})", R"(decode reply: key "components": want a list, got object)"},
      {R"({"components": [{"pid": 1.5}]})", R"(decode reply: key "pid": want an integer, got number)"},
      {R"([1, 2])", R"(decode reply: key "status": want an object, got list)"},
      {R"({"sites": [{"domains": "a"}]})", R"(decode reply: key "domains": want a list of texts, got text)"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so nothing from an earlier partial decode can carry over.
    StatusReply s;
    auto st = fromReply(Json::parse(c.body), s);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// Null is accepted for text, numbers and objects and leaves their defaults. The components list
// has a value here because it holds one element, even though that element's fields are null.
TEST(Records, NullReadsAsEmpty) {
  StatusReply s;
  ASSERT_TRUE(
      fromReply(Json::parse(R"({"profile": null, "components": [{"name": null, "pid": null}], "panel": null})"), s));
  EXPECT_EQ(s.profile, "");
  ASSERT_TRUE(s.components.has_value());
  EXPECT_EQ((*s.components)[0].PID, 0);
}

// The name is the exception to the rule: it is written even when empty.
TEST(Records, AddSiteRequestLeavesEmptyKeysOut) {
  EXPECT_EQ(wire::encode(AddOptions{}).dump(), R"({"name":""})");
  AddOptions full{"n",   {"d"}, "/r", "lean", "8.2", "postgres", "acme",    "a@b",
                  false, {"x"}, 1,    "/a",   {},    "python",   "req.txt", "3.11"};
  // Sixteen values are given by position. The false flag and the empty list are left out, which
  // leaves 14 keys. Adding or moving a field in AddOptions shifts the values above.
  EXPECT_EQ(wire::encode(full).size(), 14u);
}

TEST(Records, TelemetryKeepsTheReportAsRawJson) {
  TelemetryInfo t;
  ASSERT_TRUE(fromReply(
      Json::parse(R"({"enabled":true,"interval":"24h","report":{"schema":"qova.telemetry.v1","n":[1,2]}})"), t));
  EXPECT_EQ(Json::parse(t.report.text)["schema"], "qova.telemetry.v1");
  // The report is held as text but must come out as nested JSON. Written as a quoted string, it
  // could not be indexed this way.
  EXPECT_EQ(wire::encode(t, wire::Form::Client)["report"]["n"][1], 2);
}

}  // namespace
}  // namespace qova::client
