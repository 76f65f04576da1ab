// One line into one entry: access lines of nginx and Apache, error lines
// and their levels, and the repair of what Apache writes that is not JSON.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "logs/parse.h"

namespace qova::logs {
namespace {

// Feeds literal log lines to the parsers and compares the resulting entries with what is expected.
// Hand-written tables pin messages, levels, fallbacks and byte repair for access lines. Two
// further tests state no expected values: they run parseAccess and parseAccessGeneral on the same
// line and demand equal entries, over mutated and generated input. The repair function and error
// lines have tests of their own at the end. The tests share no mutable state, only this fixed
// time, so an entry whose TS equals it took the caller's time instead of one from the line.
constexpr std::string_view kNow = "2026-12-14T17:36:12Z";

// The component and stream given here stand for the log source. Tests of the fallback pass
// "apache", so that a value taken from the source can be told from the default.
store::LogEntry access(std::string_view line, std::string_view component = "nginx") {
  return parseAccess(component, "access", line, kNow);
}

struct AccessCase {
  const char* name;
  std::string line;
  std::string message;
  std::string level;
};

TEST(ParseAccess, UpstreamAndWAFMessages) {
  // An upstream status of "" or "-" suppresses the whole upstream part, even when an address is
  // present, while an address of "-" drops only itself. A waf of "1" adds its text and sets the
  // level; the joining space appears only if an upstream part precedes it.
  const AccessCase cases[] = {
      {"proxied", R"({"upstream_status":"200","upstream_addr":"127.0.0.1:8080"})",
       "upstream_status=200 upstream=127.0.0.1:8080", ""},
      {"static file", R"({"upstream_status":"","upstream_addr":"-"})", "", ""},
      {"dash status", R"({"upstream_status":"-","upstream_addr":"127.0.0.1:8080"})", "", ""},
      {"address alone is not recorded", R"({"upstream_addr":"127.0.0.1:8080"})", "", ""},
      {"status without address", R"({"upstream_status":"502","upstream_addr":"-"})", "upstream_status=502", ""},
      {"flagged and proxied", R"({"waf":"1","upstream_status":"200","upstream_addr":"127.0.0.1:9000"})",
       "upstream_status=200 upstream=127.0.0.1:9000 WAF flagged request", "waf"},
      {"flagged alone", R"({"waf":"1","upstream_status":""})", "WAF flagged request", "waf"},
      {"not flagged", R"({"waf":"0"})", "", ""},
  };
  for (const auto& c : cases) {
    auto e = access(c.line);
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Level, c.level) << c.name;
    EXPECT_EQ(e.Stream, "access") << c.name;
  }
}

// Keys the entry has no use for, such as request_time and the array under extra, must not make the
// line fail. ID stays 0 because parsing assigns none.
TEST(ParseAccess, CopiesTheRequestFields) {
  auto e = access(
      R"({"ts":"2026-12-14T18:36:12+01:00","component":"nginx","stream":"access","request_id":"0123456789abcdef0123456789abcdef","status":404,"method":"GET","host":"a.test","uri":"/x?y=1","request_time":"0.002","extra":[1,2]})");
  EXPECT_EQ(e.TS, "2026-12-14T18:36:12+01:00");
  EXPECT_EQ(e.Component, "nginx");
  EXPECT_EQ(e.RequestID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(e.Status, 404);
  EXPECT_EQ(e.Method, "GET");
  EXPECT_EQ(e.Host, "a.test");
  EXPECT_EQ(e.URI, "/x?y=1");
  EXPECT_EQ(e.Message, "");
  EXPECT_EQ(e.ID, 0);
}

TEST(ParseAccess, ApacheLineGetsItsOffsetInNginxForm) {
  auto e = access(
      R"({"ts":"2026-12-14T18:36:12+0100","component":"apache","stream":"access","request_id":"r1","status":200,"method":"POST","host":"a.test","uri":"/index.php"})",
      "apache");
  EXPECT_EQ(e.TS, "2026-12-14T18:36:12+01:00");
  EXPECT_EQ(e.Component, "apache");
  EXPECT_EQ(e.Stream, "access");
  EXPECT_EQ(e.RequestID, "r1");
  // Lines written before the offset was logged keep their text.
  EXPECT_EQ(access(R"({"ts":"2026-12-14T18:36:12"})").TS, "2026-12-14T18:36:12");
  // The sign and the minutes survive the rewrite: -0530 becomes -05:30, not a whole hour and not
  // UTC.
  EXPECT_EQ(access(R"({"ts":"2026-12-14T18:36:12-0530"})").TS, "2026-12-14T18:36:12-05:30");
}

// The stream differs from the other two fields: the line says "error", yet the source's "access"
// wins. The empty component and the missing ts are filled in from the arguments.
TEST(ParseAccess, EmptyFieldsFallBackToTheSource) {
  auto e = access(R"({"stream":"error","component":""})", "apache");
  EXPECT_EQ(e.TS, kNow);
  EXPECT_EQ(e.Component, "apache");
  EXPECT_EQ(e.Stream, "access");
  // null reads as absent.
  EXPECT_EQ(access(R"({"uri":null,"status":null})").URI, "");
}

// Decoding is all or nothing. In the line with trailing text the status 200 is readable, yet
// Status must stay 0 and the whole line becomes the message. A value of the wrong type, such as a
// quoted status or a numeric uri, rejects the line in the same way.
TEST(ParseAccess, WhatDoesNotDecodeIsKeptAsText) {
  const std::string lines[] = {
      "127.0.0.1 - - [14/Dec/2026] \"GET / HTTP/1.1\" 200",
      R"({"status":"200"})",
      R"({"uri":5})",
      R"({"status":200.5})",
      R"({"status":200} trailing)",
      R"(["a"])",
      R"({"uri":"/a)",
  };
  for (const auto& line : lines) {
    auto e = access(line, "apache");
    EXPECT_EQ(e.Message, line);
    EXPECT_EQ(e.TS, kNow) << line;
    EXPECT_EQ(e.Component, "apache") << line;
    EXPECT_EQ(e.Stream, "access") << line;
    EXPECT_EQ(e.Level, "") << line;
    EXPECT_EQ(e.URI, "") << line;
    EXPECT_EQ(e.Status, 0) << line;
  }
}

TEST(ParseAccess, ApacheByteEscapesDecode) {
  struct Case {
    std::string line;
    std::string uri;
  };
  // In the raw literals \xc3 is four characters, as Apache logs it; in the ordinary literals it is
  // one byte. One expected value is split into "/a\x01" and "b\x7f" because a C++ hex escape takes
  // every hex digit that follows and would swallow the b.
  const Case cases[] = {
      {R"({"uri":"/caf\xc3\xa9"})", "/caf\xc3\xa9"},
      {R"({"uri":"/caf\xC3\xA9?q=1"})", "/caf\xc3\xa9?q=1"},
      {R"({"uri":"/a\x01b\x7f"})",
       "/a\x01"
       "b\x7f"},
      {R"({"uri":"/q\x22\x5c"})", "/q\"\\"},
      // A byte that is no UTF-8 becomes the character of that number.
      {R"({"uri":"/\xff\xe9x"})", "/\xc3\xbf\xc3\xa9x"},
      // An escaped backslash before "x41" is text, not a byte escape.
      {R"({"uri":"/a\\x41"})", "/a\\x41"},
      {R"({"uri":"/a\xzz"})", "/a\\xzz"},
      // Raw bytes: valid UTF-8 stays, a stray byte is repaired.
      {"{\"uri\":\"/raw\xc3\xa9\"}", "/raw\xc3\xa9"},
      {"{\"uri\":\"/raw\xe9!\"}", "/raw\xc3\xa9!"},
  };
  for (const auto& c : cases) {
    auto e = access(c.line, "apache");
    EXPECT_EQ(e.URI, c.uri) << c.line;
    // An empty message proves that the line was decoded; a rejected one would appear here in full.
    EXPECT_EQ(e.Message, "") << c.line;
  }
}

// Every field of an entry, for comparing two whole entries.
std::string fields(const store::LogEntry& e) {
  // Joining the parts into one string lets a single comparison print both entries whole when they
  // differ.
  return e.TS + "|" + e.Component + "|" + e.Stream + "|" + e.Level + "|" + e.RequestID + "|" +
         std::to_string(e.Status) + "|" + e.Method + "|" + e.Host + "|" + e.URI + "|" + e.Message;
}

// parseAccess reads plain lines in one pass; what it reads must be what the
// general parser reads, for well-formed lines and for every way a line can
// be cut short or have a byte changed.
void expectSameAsGeneral(const std::string& line) {
  // Both calls get the same source and time, so fallbacks cannot differ and a mismatch comes from
  // the reading itself.
  EXPECT_EQ(fields(parseAccess("apache", "access", line, kNow)),
            fields(parseAccessGeneral("apache", "access", line, kNow)))
      << line;
}

TEST(ParseAccess, PlainLinesReadAsTheGeneralParserReadsThem) {
  // Accepted and rejected lines are mixed on purpose, since the general parser decides which is
  // which. Among them are repeated keys, null after a value, and the limits of a signed 64-bit
  // integer: 9223372036854775807 fits, one more does not.
  const std::string lines[] = {
      R"({"ts":"2026-12-14T18:36:12+01:00","component":"nginx","stream":"access","request_id":"0123456789abcdef0123456789abcdef","status":200,"method":"GET","host":"shop.example.test","uri":"/search?q=shoes","waf":"0","upstream_status":"200","request_time":"0.004","upstream_addr":"127.0.0.1:8080"})",
      R"({"ts":"2026-12-14T18:36:12+0100","component":"apache","stream":"access","request_id":"r1","status":404,"method":"POST","host":"a.test","uri":"/index.php"})",
      R"( { "status" : -0 , "uri" : "/a" , "waf" : "1" , "upstream_status" : "502" } )",
      "{\t\"status\":\t7,\r\n\"uri\":\"/t\"}\t",
      R"({"uri":"/first","uri":"/second","status":1,"status":2})",
      R"({"uri":"/kept","uri":null,"status":3,"status":null})",
      R"({"status":123456789012345678,"extra":1234567890123456789012,"f":1.5e3,"b":true,"c":false,"n":null})",
      R"({"status":9223372036854775807})",
      R"({"status":9223372036854775808})",
      R"({"status":-9223372036854775808})",
      R"({"status":00})",
      R"({"status":01})",
      R"({"status":-})",
      R"({"status":true})",
      R"({"uri":false})",
      R"({"uri":"/a\"b\\c\/d\u00e9\ud83d\ude00"})",
      "{\"uri\":\"/tab\traw\"}",
      "{\"uri\":\"/del\x7f\"}",
      R"({"":"","nested":{"uri":"/no","status":"x"},"list":[1,"a",{"b":null}],"uri":"/yes"})",
      R"({"uri":{"a":1}})",
      R"({})",
      R"( {} )",
      R"({,})",
      R"({"uri":"/a",})",
      R"({"uri" "/a"})",
      R"({"uri":"/a"}{"uri":"/b"})",
      R"({"uri":"/a"}})",
      R"(null)",
      R"( null )",
      R"("text")",
      R"(12)",
      R"([])",
      "",
      "   ",
      R"({"uri":nul})",
      R"({"uri":nullx})",
      R"({"b":tru})",
      R"({"b":truex})",
  };
  // These bytes can turn one token into another or break it: JSON punctuation, parts of numbers,
  // first letters of literals and escapes, a control byte, a UTF-8 lead byte without its
  // continuation, and 0xff, which UTF-8 never contains.
  const char substitutes[] = {'"', '\\', ' ', '\t', ',', ':', '{', '}', '[',    ']',    '0',    '1',
                              '-', '+',  '.', 'e',  'n', 'u', 't', 'x', '\x01', '\x7f', '\xc3', '\xff'};
  for (const std::string& line : lines) {
    expectSameAsGeneral(line);
    // Cuts run from the empty string to one byte short of the full line, which was checked just
    // before.
    for (size_t cut = 0; cut < line.size(); ++cut) expectSameAsGeneral(line.substr(0, cut));
    for (size_t at = 0; at < line.size(); ++at) {
      for (char c : substitutes) {
        // A fresh copy for each substitute keeps changes from piling up, so each variant differs
        // from the line in one byte at most. The two bytes of {} give 2 * 24 = 48 variants.
        std::string changed = line;
        changed[at] = c;
        expectSameAsGeneral(changed);
      }
    }
  }
}

// Objects of random keys, values and white space, with a fixed seed so a
// failure repeats.
TEST(ParseAccess, GeneratedLinesReadAsTheGeneralParserReadsThem) {
  std::mt19937 rng(41);
  // Each call advances the shared generator, so adding or removing a pick changes all lines
  // generated after it.
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  // The last three are near misses: an unknown key, an empty one, and "Status" with a capital
  // letter. With up to five members from fifteen keys, repeated keys turn up as well.
  const std::string keys[] = {"ts",    "component", "stream",          "request_id",   "status",        "method",
                              "host",  "uri",       "upstream_status", "request_time", "upstream_addr", "waf",
                              "other", "",          "Status"};
  // Values are drawn independently of keys, so wrong types arise by themselves, such as a status
  // of {} or a uri of 200. "\x41" and 01 are not valid JSON, which exercises the repair and the
  // rejection.
  const std::string values[] = {R"("")",
                                R"("1")",
                                R"("-")",
                                R"("/a?b=c")",
                                R"("2026-12-14T18:36:12+0100")",
                                R"("a\"b")",
                                R"("\u0041")",
                                R"("\x41")",
                                "\"raw\x7f\"",
                                "0",
                                "-0",
                                "200",
                                "-17",
                                "123456789012345678",
                                "1234567890123456789",
                                "2.5",
                                "1e3",
                                "01",
                                "null",
                                "true",
                                "false",
                                "{}",
                                "[]",
                                R"({"k":"v"})"};
  // The repeated empty string is a weight: three picks in seven add no space.
  const std::string spaces[] = {"", "", "", " ", "\t", "\r\n", "  "};
  for (int i = 0; i < 5000; ++i) {
    std::string line = pick(spaces) + "{";
    // Zero to five members; zero leaves an object holding at most white space.
    const int members = static_cast<int>(rng() % 6);
    for (int m = 0; m < members; ++m) {
      if (m > 0) line += pick(spaces) + ",";
      line += pick(spaces) + "\"" + pick(keys) + "\"" + pick(spaces) + ":" + pick(spaces) + pick(values);
    }
    line += pick(spaces) + "}" + pick(spaces);
    expectSameAsGeneral(line);
  }
}

TEST(RepairJSONText, LeavesValidTextAlone) {
  const std::string valid[] = {R"({"a":"b\"c\\d\u00e9"})", "{\"a\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}", ""};
  for (const auto& s : valid) EXPECT_EQ(repairJsonText(s), s);
  EXPECT_EQ(repairJsonText(R"("\x41\xed\xa0\x80")"), "\"A\\u00ed\\u00a0\\u0080\"");
}

TEST(ParseError, EntryAndLevels) {
  struct Case {
    const char* component;
    const char* line;
    const char* level;
  };
  // The last two rows guard against a looser search: "PHP Parse error" and "[core:warn]" contain
  // the words error and warn, yet both must come out as info.
  const Case cases[] = {
      {"php", "[14-Dec-2026 17:36:12 UTC] PHP Fatal error:  Uncaught Error: Call to undefined function f()", "error"},
      {"nginx", "2026/12/14 17:36:12 [error] 12#12: *1 open() \"/srv/x\" failed", "error"},
      {"apache", "[Mon Dec 14 17:36:12.1 2026] [proxy_fcgi:error] [pid 9] AH01071: Got error", "error"},
      {"php", "[14-Dec-2026 17:36:12 UTC] PHP Warning:  Undefined variable $x in /srv/a.php on line 3", "warn"},
      {"nginx", "2026/12/14 17:36:12 [warn] 12#12: conflicting server name", "warn"},
      {"php", "[14-Dec-2026 17:36:12 UTC] PHP Notice:  Only variables should be passed by reference", "notice"},
      {"apache", "[Mon Dec 14 17:36:12.1 2026] [mpm_event:notice] [pid 9] AH00489: resuming", "notice"},
      {"php", "[14-Dec-2026 17:36:12 UTC] PHP Parse error:  syntax error, unexpected end of file", "info"},
      {"apache", "[Mon Dec 14 17:36:12.1 2026] [core:warn] [pid 9] AH00098: pid file overwritten", "info"},
  };
  for (const auto& c : cases) {
    auto e = parseError(c.component, c.line, kNow);
    EXPECT_EQ(e.Level, c.level) << c.line;
    EXPECT_EQ(e.Component, c.component);
    EXPECT_EQ(e.Stream, "error");
    // The times written inside these lines are not read; the caller's time is used, and the line
    // stays whole in the message.
    EXPECT_EQ(e.TS, kNow);
    EXPECT_EQ(e.Message, c.line);
    EXPECT_EQ(e.RequestID, "");
    EXPECT_EQ(e.Status, 0);
  }
}

}  // namespace
}  // namespace qova::logs
