/*
 * Covers the base64 codec from both sides: bytes must survive encoding and decoding, and malformed
 * text must be refused with an error that says so.
 */
#include "sig/base64.h"

#include <gtest/gtest.h>

namespace qova::sig {
namespace {

TEST(Base64, RoundTripsEveryLengthModuloThree) {
  // Lengths are 0, 1, 2, 3 and 6, which reach each padding form. Strings holding a zero byte pass
  // their size explicitly, because the constructor from a literal alone would stop at that byte.
  for (std::string bytes : {std::string(""), std::string("\x01"), std::string("\xff\x00", 2),
                            std::string("abc"), std::string("\x00\x10\x83\x10\x51\x87", 6)}) {
    auto back = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(encode_base64("Ma"), "TWE=");
  EXPECT_EQ(encode_base64("M"), "TQ==");
}

TEST(Base64, DecodingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"TW\r\nFu\n", true, "Man"},  // line ends are skipped anywhere
      {"TWFu ", false, ""},         // blanks are not
      {"TWF\tu", false, ""},
      {"TWE", false, ""},           // missing padding
      {"TQ=", false, ""},
      {"T===", false, ""},          // padding too early
      {"TQ==TWFu", false, ""},      // data after padding
      {"TW-u", false, ""},          // URL alphabet is not standard
      {"TW_u", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // A row with the wrong outcome has already failed above. Checking both flags avoids reading a
    // value or error that is absent, and lets the remaining rows run.
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
    if (!c.ok && !got) {
      EXPECT_TRUE(got.error().message().starts_with("illegal base64 data at input byte")) << c.text;
    }
  }
}

}  // namespace
}  // namespace qova::sig
