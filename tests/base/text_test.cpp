/*
 * Pins the text helpers to exact output: quoting, durations as text and back, trimming and
 * splitting at white space, and the plain list form. They are checked through tables of input and
 * expected text or by direct comparison, without shared state. Inputs outside ASCII are mostly
 * written as byte escapes, so the exact UTF-8 bytes are visible in the source.
 */
#include <gtest/gtest.h>

#include "base/text.h"

using namespace std::chrono_literals;

namespace qova {
namespace {

TEST(Quote, EscapesLikeGoQuoting) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", R"("")"},
           {"demo", R"("demo")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"line\nnext\t", R"("line\nnext\t")"},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
           {"bad\xff", R"("bad\xff")"},
           {std::string("nul\0x", 5), R"("nul\x00x")"},
           {"\x7f", R"("\x7f")"},
           {"\xe2\x80\x8b", R"("\u200b")"},
       }) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
  }
}

TEST(DurationText, LargestUnitFirst) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // From one minute up, smaller units are printed even when zero: 7205 s is 2h0m5s. Below one
  // second a single unit with a fraction is used. Hours are the largest unit, so a week is
  // 168h0m0s.
  for (const auto& c : std::vector<Case>{
           {0s, "0s"},
           {45s, "45s"},
           {60s, "1m0s"},
           {187s, "3m7s"},
           {7205s, "2h0m5s"},
           {500ms, "500ms"},
           {1500ms, "1.5s"},
           {1500us, "1.5ms"},
           {20us, "20µs"},
           {7ns, "7ns"},
           {-90s, "-1m30s"},
           {168h, "168h0m0s"},
       }) {
    EXPECT_EQ(durationText(c.in), c.want);
  }
}

TEST(ParseDuration, GrammarAndErrors) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  // Parts are added up, so "1m0.5s" is 60 s plus 0.5 s, or 60500 ms. Zero is the one number
  // accepted without a unit.
  for (const auto& c : std::vector<Case>{
           {"90s", 90s},
           {"1h30m", 90min},
           {"1.5h", 90min},
           {"0", 0s},
           {"250ms", 250ms},
           {"10us", 10us},
           {"2µs", 2us},
           {"-2m", -2min},
           {"1m0.5s", 60500ms},
       }) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  EXPECT_EQ(parseDuration("").error().message(), R"(invalid duration "")");
  EXPECT_EQ(parseDuration("10").error().message(), R"(missing unit in duration "10")");
  EXPECT_EQ(parseDuration("3d").error().message(), R"(unknown unit "d" in duration "3d")");
  EXPECT_EQ(parseDuration("s").error().message(), R"(invalid duration "s")");
}

TEST(TrimSpace, UnicodeBlanks) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");      // no-break space, ideographic space
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  EXPECT_TRUE(isBlank(" \xe2\x80\xa8 "));
  EXPECT_FALSE(isBlank(" . "));
  // The literal is split because "c" is a hex digit: written in one piece, the escape would be
  // read as \xa0c. The no-break space separates fields like any other blank.
  EXPECT_EQ(fields(" a  b\xc2\xa0"
                   "c "),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ListText, PlainForm) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"demo.test", "www.demo.test"}), "[demo.test www.demo.test]");
}

}  // namespace
}  // namespace qova
