// The one JSON codec of the API's records: the daemon's and the client's
// forms, and the decoding of request bodies and replies.
#include <gtest/gtest.h>

#include "wire/codec.h"
#include "wire/stack.h"

namespace qova::wire {
namespace {

struct Sample {
  std::string profile;
  int64_t port = 0;
  std::vector<std::string> list;
  bool flag = false;
};
constexpr auto describe(const Sample*) {
  return keys(key("profile", &Sample::profile), key("port", &Sample::port), key("list", &Sample::list),
              key("flag", &Sample::flag));
}

struct Forms {
  std::string always;
  std::string gone;
  std::string daemonOnly;
  std::vector<std::string> items;
  std::vector<std::string> nulls;
  List<int> maybe;
};
constexpr auto describe(const Forms*) {
  return keys(key("always", &Forms::always), key("gone", &Forms::gone, Empty::Omit),
              key("daemon_only", &Forms::daemonOnly, Empty::OmitDaemon), key("items", &Forms::items),
              key("nulls", &Forms::nulls, Empty::Null), key("maybe", &Forms::maybe));
}

TEST(WireEncode, EmptyKeysPerForm) {
  Forms empty;
  EXPECT_EQ(encode(empty).dump(), R"({"always":"","items":[],"nulls":null,"maybe":null})");
  EXPECT_EQ(encode(empty, Form::Client).dump(),
            R"({"always":"","daemon_only":"","items":null,"nulls":null,"maybe":null})");
  Forms full{"a", "g", "d", {"i"}, {"n"}, std::vector<int>{}};
  const char* want = R"({"always":"a","gone":"g","daemon_only":"d","items":["i"],"nulls":["n"],"maybe":[]})";
  EXPECT_EQ(encode(full).dump(), want);
  EXPECT_EQ(encode(full, Form::Client).dump(), want);
}

TEST(WireEncode, RoundTripsThroughDecode) {
  ComponentReport r{"nginx", true, "1.22", "running", 42, "5s", ""};
  ComponentReport back;
  ASSERT_TRUE(decode(encode(r), back));
  EXPECT_EQ(encode(back).dump(), encode(r).dump());
  EXPECT_EQ(encode(r).dump(),
            R"({"name":"nginx","installed":true,"version":"1.22","state":"running","pid":42,"uptime":"5s"})");
}

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  Sample want;
};

TEST(WireDecodeText, Table) {
  const DecodeCase cases[] = {
      {"exact keys", R"({"profile":"prod","port":8,"list":["a"],"flag":true})", true, {"prod", 8, {"a"}, true}},
      {"case-blind keys", R"({"PROFILE":"prod","Port":3})", true, {"prod", 3, {}, false}},
      {"exact match wins", R"({"profile":"a","PROFILE":"b"})", true, {"a", 0, {}, false}},
      {"unknown keys ignored", R"({"profile":"dev","extra":{"x":1}})", true, {"dev", 0, {}, false}},
      {"null reads as absent", R"({"profile":null,"list":null})", true, {"", 0, {}, false}},
      {"null body", "null", true, {}},
      {"trailing data ignored", R"({"profile":"dev"} garbage)", true, {"dev", 0, {}, false}},
      {"empty body", "", false, {}},
      {"not json", "profile=prod", false, {}},
      {"array body", "[1]", false, {}},
      {"number for text", R"({"profile":1})", false, {}},
      {"text for bool", R"({"flag":"true"})", false, {}},
      {"fraction for integer", R"({"port":1.5})", false, {}},
      {"number in text list", R"({"list":["a",2]})", false, {}},
      {"integer too large", R"({"port":9223372036854775808})", false, {}},
  };
  for (const auto& c : cases) {
    Sample got;
    auto ok = decodeText(c.body, got);
    EXPECT_EQ(ok.has_value(), c.ok) << c.name;
    if (!ok) {
      EXPECT_FALSE(ok.error().message().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got.profile, c.want.profile) << c.name;
    EXPECT_EQ(got.port, c.want.port) << c.name;
    EXPECT_EQ(got.list, c.want.list) << c.name;
    EXPECT_EQ(got.flag, c.want.flag) << c.name;
  }
}

TEST(WireDecodeText, MessagesNameTheKey) {
  Sample s;
  auto ok = decodeText("", s);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("end of input"), std::string::npos) << ok.error().message();
  ok = decodeText(R"({"flag":"yes"})", s);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), R"(key "flag": want a boolean, got text)");
}

TEST(WireReplyText, EscapesForHtmlAndEndsWithNewline) {
  EXPECT_EQ(replyText(Json("a<b>&c\u2028")), "\"a\\u003cb\\u003e\\u0026c\\u2028\"\n");
  EXPECT_EQ(htmlSafe(R"({"a":"<&>"})"), R"({"a":"\u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace qova::wire
