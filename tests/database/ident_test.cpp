/*
 * Checks the small helpers beneath the database code: name validation, line splitting, random hex,
 * SQL quoting, system database lookup and the JSON form of Info. They need no server, so results
 * are compared directly with fixed values.
 */
#include <gtest/gtest.h>

#include "database/db.h"
#include "database/tool.h"

namespace qova::database {
namespace {

TEST(ValidIdent, AcceptsLettersDigitsUnderscoreNotLeadingDigit) {
  for (const char* name : {"app", "App_1", "_x", "a9", "Z"}) {
    EXPECT_TRUE(validIdent(name).has_value()) << name;
  }
}

TEST(ValidIdent, RefusesWithTheWholeNameQuoted) {
  struct Case {
    std::string name;
    std::string message;
  };
  // Shared by the rows except the empty name, which has a message of its own.
  const std::string tail = ": use letters, digits, underscore (not starting with a digit)";
  for (const Case& c : std::vector<Case>{
           {"", "name is required"},
           {"1app", "invalid name \"1app\"" + tail},
           {"caf\xc3\xa9", "invalid name \"caf\xc3\xa9\"" + tail},
           {"a-b", "invalid name \"a-b\"" + tail},
           {"a b", "invalid name \"a b\"" + tail},
           {"x\";DROP", "invalid name \"x\\\";DROP\"" + tail},
           {"a`b", "invalid name \"a`b\"" + tail},
       }) {
    auto st = validIdent(c.name);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
  }
}

TEST(SplitLines, TrimsDropsBlankKeepsOrder) {
  // The carriage return and the spaces are trimmed, and the empty and tab-only lines vanish,
  // leaving b, a, c unsorted.
  EXPECT_EQ(splitLines("b\r\n  a \n\n\t\nc"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(splitLines("").empty());
}

TEST(RandomHex, LowercaseOfTwiceTheLength) {
  auto a = randomHex(18);
  auto b = randomHex(18);
  ASSERT_TRUE(a && b);
  // 18 random bytes give two hex digits each, hence 36.
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(SqlText, LiteralsAndIdentifiersCannotBeBrokenOutOf) {
  EXPECT_EQ(pgLiteral("it's"), "'it''s'");
  EXPECT_EQ(pgIdent("My\"Db"), "\"My\"\"Db\"");
  // MariaDB literals use backslash escapes, whereas the PostgreSQL ones above double the quote.
  EXPECT_EQ(mariaLiteral("a'b\\c\nd"), "'a\\'b\\\\c\\nd'");
  EXPECT_EQ(mariaIdent("a`b"), "`a``b`");
}

TEST(SystemDatabases, EachEngineKnowsItsOwn) {
  for (const char* n : {"postgres", "template0", "template1"}) EXPECT_TRUE(isPostgresSystemDatabase(n)) << n;
  // The upper-case entry shows that the lookup ignores case.
  for (const char* n : {"mysql", "sys", "information_schema", "PERFORMANCE_SCHEMA"}) {
    EXPECT_TRUE(isMariaDBSystemSchema(n)) << n;
  }
  EXPECT_FALSE(isPostgresSystemDatabase("app"));
  EXPECT_FALSE(isMariaDBSystemSchema("postgres"));
}

TEST(InfoJson, KeysInFieldOrder) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j = Info{"postgres", "127.0.0.1", 5432, "postgres", "pw", "/d"};
  EXPECT_EQ(
      j.dump(),
      R"({"engine":"postgres","host":"127.0.0.1","port":5432,"superuser":"postgres","password":"pw","data_dir":"/d"})");
}

}  // namespace
}  // namespace qova::database
