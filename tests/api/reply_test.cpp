// Reply conventions and request-body decoding.
#include <gtest/gtest.h>

#include "api/reply.h"

namespace qova::api {
namespace {

TEST(ApiJsonText, IndentsEscapesAndEndsWithNewline) {
  Json record = Json::object();
  record["b"] = "a<b>&c\u2028";
  record["a"] = Json::array();
  record["n"] = nullptr;
  EXPECT_EQ(json_text(record),
            "{\n  \"b\": \"a\\u003cb\\u003e\\u0026c\\u2028\",\n  \"a\": [],\n  \"n\": null\n}\n");
  // A JSON reader gets the original text back.
  auto back = Json::parse(json_text(record));
  EXPECT_EQ(back["b"], "a<b>&c\u2028");
}

TEST(ApiJsonText, WrapperObjectsSortKeys) {
  auto j = sorted_object({{"workers", Json::array()}, {"cron", nullptr}});
  EXPECT_EQ(json_text(j), "{\n  \"cron\": null,\n  \"workers\": []\n}\n");
}

TEST(ApiWriteErr, ErrorObjectAndContentType) {
  Response res;
  writeErr(res, 400, "a -> b");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\n  \"error\": \"a -\\u003e b\"\n}\n");
}

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  std::string profile;
  int64_t port;
  std::vector<std::string> list;
  bool flag;
};

TEST(ApiDecodeBody, Table) {
  const DecodeCase cases[] = {
      {"exact keys", R"({"profile":"prod","port":8,"list":["a"],"flag":true})", true, "prod", 8, {"a"}, true},
      {"case-blind keys", R"({"PROFILE":"prod","Port":3})", true, "prod", 3, {}, false},
      {"exact match wins", R"({"profile":"a","PROFILE":"b"})", true, "a", 0, {}, false},
      {"unknown keys ignored", R"({"profile":"dev","extra":{"x":1}})", true, "dev", 0, {}, false},
      {"null reads as absent", R"({"profile":null,"list":null})", true, "", 0, {}, false},
      {"null body", "null", true, "", 0, {}, false},
      {"trailing data ignored", R"({"profile":"dev"} garbage)", true, "dev", 0, {}, false},
      {"empty body", "", false, "", 0, {}, false},
      {"not json", "profile=prod", false, "", 0, {}, false},
      {"array body", "[1]", false, "", 0, {}, false},
      {"number for text", R"({"profile":1})", false, "", 0, {}, false},
      {"text for bool", R"({"flag":"true"})", false, "", 0, {}, false},
      {"fraction for integer", R"({"port":1.5})", false, "", 0, {}, false},
      {"number in text list", R"({"list":["a",2]})", false, "", 0, {}, false},
      {"integer too large", R"({"port":9223372036854775808})", false, "", 0, {}, false},
  };
  for (const auto& c : cases) {
    std::string profile;
    int64_t port = 0;
    std::vector<std::string> list;
    bool flag = false;
    auto ok = decode_body(c.body, {{"profile", &profile}, {"port", &port}, {"list", &list}, {"flag", &flag}});
    EXPECT_EQ(ok.has_value(), c.ok) << c.name;
    if (!ok) {
      EXPECT_FALSE(ok.error().message().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(profile, c.profile) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(list, c.list) << c.name;
    EXPECT_EQ(flag, c.flag) << c.name;
  }
}

TEST(ApiDecodeBody, EmptyBodySaysEndOfInput) {
  auto ok = decode_body("", {});
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("end of input"), std::string::npos) << ok.error().message();
}

}  // namespace
}  // namespace qova::api
