/*
 * Checks the base64 encoder and decoder in three forms: standard with padding, raw without it, and
 * the URL alphabet, also without it. One test sends bytes through both directions, and two tables
 * pin the exact text and the rules for refusing input. The decoder returns either the bytes or an
 * error, so results are checked before they are read.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qova {
namespace {

TEST(Base64, RoundTripsEveryLengthInEveryForm) {
  for (Base64 form : {Base64::Standard, Base64::Raw, Base64::url}) {
    // The lengths leave 0, 1 and 2 bytes over after groups of three, which are the cases that
    // differ in padding. Strings holding a zero byte need an explicit length, as the constructor
    // would otherwise stop at the zero.
    for (std::string bytes : {std::string(""), std::string("\x01"), std::string("\xff\x00", 2), std::string("abc"),
                              std::string("\x00\x10\x83\x10\x51\x87", 6), std::string("\xfb\xff\xbf", 3)}) {
      auto back = decodeBase64(encodeBase64(bytes, form), form);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, bytes);
    }
  }
}

TEST(Base64, EncodingPerForm) {
  struct Case {
    std::string bytes;
    Base64 form;
    std::string want;
  };
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ: "+/+/" against "-_-_". With only fb ff the last value is 1111 filled up with
  // two zero bits, 60, which is "8".
  const Case cases[] = {
      {"Ma", Base64::Standard, "TWE="},           {"M", Base64::Standard, "TQ=="},
      {"foobar", Base64::Raw, "Zm9vYmFy"},        {"fooba", Base64::Raw, "Zm9vYmE"},
      {"\xfb\xff\xbf", Base64::Standard, "+/+/"}, {"\xfb\xff\xbf", Base64::url, "-_-_"},
      {"\xfb\xff", Base64::url, "-_8"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeBase64(c.bytes, c.form), c.want) << c.want;
}

TEST(Base64, DecodingRules) {
  struct Case {
    std::string text;
    Base64 form;
    bool ok;
    std::string want;
  };
  // Skipping line ends is a rule of the standard form; the raw form refuses the same newline.
  const Case cases[] = {
      {"TWFu", Base64::Standard, true, "Man"},
      {"TWE=", Base64::Standard, true, "Ma"},
      {"TQ==", Base64::Standard, true, "M"},
      {"TW\r\nFu\n", Base64::Standard, true, "Man"},  // line ends are skipped anywhere
      {"TWFu ", Base64::Standard, false, ""},         // blanks are not
      {"TWF\tu", Base64::Standard, false, ""},
      {"TWE", Base64::Standard, false, ""},  // missing padding
      {"TQ=", Base64::Standard, false, ""},
      {"T===", Base64::Standard, false, ""},      // padding too early
      {"TQ==TWFu", Base64::Standard, false, ""},  // data after padding
      {"TW-u", Base64::Standard, false, ""},      // URL alphabet is not standard
      {"TW_u", Base64::Standard, false, ""},
      {"Zm9vYmE", Base64::Raw, true, "fooba"},
      {"Zm9vYmE=", Base64::Raw, false, ""},  // no padding in the unpadded forms
      {"Z", Base64::Raw, false, ""},         // one character cannot hold a byte
      {"Zm9v\n", Base64::Raw, false, ""},
      {"-_8", Base64::url, true, "\xfb\xff"},
      {"+/8", Base64::url, false, ""},  // standard alphabet is not URL
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text, c.form);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
    // Both sides are tested so that a wrong outcome, already reported above, does not read an
    // error from a result that has none.
    if (!c.ok && !got) {
      EXPECT_TRUE(got.error().message().starts_with("illegal base64 data at input byte")) << c.text;
    }
  }
}

}  // namespace
}  // namespace qova
