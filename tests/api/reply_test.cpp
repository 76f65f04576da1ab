// Reply conventions.
#include <gtest/gtest.h>

#include "api/reply.h"

namespace qova::api {
namespace {

// Pins the exact reply text: two-space indent, a final newline, keys in insertion order unless
// sortedObject sorts them, and angle brackets, ampersands and U+2028 escaped so that a parser
// restores them.
TEST(ApiJsonText, IndentsEscapesAndEndsWithNewline) {
  Json record = Json::object();
  record["b"] = "a<b>&c\u2028";
  record["a"] = Json::array();
  record["n"] = nullptr;
  EXPECT_EQ(wire::replyText(record),
            "{\n  \"b\": \"a\\u003cb\\u003e\\u0026c\\u2028\",\n  \"a\": [],\n  \"n\": null\n}\n");
  // A JSON reader gets the original text back.
  auto back = Json::parse(wire::replyText(record));
  EXPECT_EQ(back["b"], "a<b>&c\u2028");
}

TEST(ApiJsonText, WrapperObjectsSortKeys) {
  // Passed with workers first, so the output shows sorting rather than insertion order.
  auto j = sortedObject({{"workers", Json::array()}, {"cron", nullptr}});
  EXPECT_EQ(wire::replyText(j), "{\n  \"cron\": null,\n  \"workers\": []\n}\n");
}

TEST(ApiWriteErr, ErrorObjectAndContentType) {
  Response res;
  writeErr(res, 400, "a -> b");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\n  \"error\": \"a -\\u003e b\"\n}\n");
}

}  // namespace
}  // namespace qova::api
