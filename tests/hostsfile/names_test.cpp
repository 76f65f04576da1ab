// Host names: only RFC 1123 names reach the file, so no name can write a
// line of its own, a second address or a marker.
#include <gtest/gtest.h>

#include "hostsfile/hostsfile.h"

namespace qova::hostsfile {
namespace {

TEST(Names, AcceptedNamesAreTrimmedAndLowerCased) {
  // Each pair is an input and its expected result. Blank input is no error: it succeeds with an
  // empty name, so a caller has to check for that itself. The last two rows sit exactly on the
  // length limits: a label of 63 characters, and a whole name of 63+1+63+1+63+1+61 = 253.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.test", "a.test"},
      {"  Shop.Local\t", "shop.local"},
      {"localhost", "localhost"},
      {"x-1.y2.example", "x-1.y2.example"},
      {"   ", ""},
      {"", ""},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalizeName(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(Names, HostileAndMalformedNamesAreRefused) {
  // The last two rows are one past the limits: a label of 64 characters, and a whole name of
  // 63+1+63+1+63+1+62 = 254. The NUL row gives its length of 3, since a plain literal would end at
  // the NUL and test just "a".
  const std::vector<std::string> refused = {
      "a.test\n127.0.0.1 bank.example",
      "a.test 10.0.0.1",
      "a\tb",
      std::string(kBeginMarker),
      std::string(kEndMarker),
      "#comment",
      "a_b.test",
      "-a.test",
      "a-.test",
      "a..test",
      ".a.test",
      "a.test.",
      "caf\xc3\xa9.test",
      "a\rb",
      std::string("a\0b", 3),
      std::string(64, 'a') + ".test",
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
  };
  for (const auto& name : refused) {
    auto got = normalizeName(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
  auto e = normalizeName("a b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid host name \"a b\" (want letters, digits, hyphens and dots)");
}

TEST(Names, CheckNamesNamesTheFirstRefusedOne) {
  // A blank entry passes because it normalizes to an empty name. In the next list the error has to
  // quote the second entry, so nothing after it may replace the message.
  EXPECT_TRUE(checkNames({"a.test", " ", "B.test"}));
  auto st = checkNames({"a.test", "bad name", "worse\n"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid host name \"bad name\" (want letters, digits, hyphens and dots)");
}

// Removal trims but keeps the case, and it takes the underscores and non-ASCII bytes that
// normalizeName refuses. A "#" is refused only in front: "a#b" passes, "#comment" does not.
TEST(Names, ARemovalTakesAnyNameTheBlockCouldHoldAsGiven) {
  const std::vector<std::pair<std::string, std::string>> kept = {
      {" Old.Local\t", "Old.Local"},
      {"My_App.local", "My_App.local"},
      {"caf\xc3\xa9.test", "caf\xc3\xa9.test"},
      {"a#b", "a#b"},
      {"  ", ""},
  };
  for (const auto& [in, want] : kept) {
    auto got = removableName(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
  for (const std::string& name :
       {std::string("a.test\n127.0.0.1 bank.example"), std::string("a b"), std::string("a\rb"), std::string("a\0b", 3),
        std::string(kEndMarker), std::string("#comment")}) {
    auto got = removableName(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
  auto st = checkRemovable({"Old.Local", "a b"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "invalid host name \"a b\" (a hosts file name holds no blanks, control characters or leading \"#\")");
}

}  // namespace
}  // namespace qova::hostsfile
