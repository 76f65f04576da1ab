// One-time codes against the published SHA-1 vectors and oathtool, base32
// secrets, the accepted steps and the key URI.
#include <gtest/gtest.h>

#include "auth/totp.h"
#include "testsupport.h"

namespace qova::auth {
namespace {

SystemTime at(int64_t unixSeconds) { return SystemTime(std::chrono::seconds(unixSeconds)); }

TEST(TOTP, PublishedSha1Vectors) {
  // The 8-digit reference values end in our 6 digits: both truncate the same
  // 31-bit number, by 10^8 and by 10^6.
  const std::string key = "12345678901234567890";
  struct Case {
    int64_t time;
    const char* code;
  };
  // Time 59 divided by 30 gives step 1, whose code is 287082. The last time no longer fits in 32
  // bits, so it would expose a narrower type on the way to the step number.
  for (Case c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"}, Case{1234567890, "005924"},
                 Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
    EXPECT_EQ(totpCode(key, static_cast<uint64_t>(c.time / 30)), c.code) << c.time;
  }
  // The same key as a base32 secret.
  EXPECT_EQ(base32Encode(key), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // Runs one of the vectors through the whole path: decoding the secret, finding the step from the
  // time and comparing the code.
  EXPECT_TRUE(totpValid("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "005924", at(1234567890)));
}

TEST(TOTP, AgreesWithOathtool) {
  QOVA_REQUIRE_PROGRAMS("oathtool");
  const char* secrets[] = {"JBFHX9CSUMMI2IFV", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"};
  const char* times[] = {"2026-12-14 17:36:12 UTC", "2001-09-09 01:46:40 UTC", "2033-05-18 03:33:20 UTC"};
  // Has to stay in step with the array above: each entry is the same instant in Unix seconds, one
  // form for oathtool and one for our own code.
  const int64_t unixTimes[] = {1797269772, 1000000000, 2000000000};
  for (const char* secret : secrets) {
    for (size_t i = 0; i < std::size(times); ++i) {
      // Starts as a failure, so a status that is never filled in doesn't pass for success.
      int status = -1;
      std::string out =
          qova::testing::shell(std::string("oathtool --totp -b ") + secret + " --now '" + times[i] + "'", &status);
      ASSERT_EQ(status, 0);
      // Six digits and the line break.
      ASSERT_EQ(out.size(), 7u) << out;
      std::string code = out.substr(0, 6);
      auto key = base32DecodeSecret(secret);
      ASSERT_TRUE(key);
      EXPECT_EQ(totpCode(*key, static_cast<uint64_t>(unixTimes[i] / 30)), code) << secret << " " << times[i];
      EXPECT_TRUE(totpValid(secret, code, at(unixTimes[i])));
    }
  }
}

TEST(TOTP, AcceptsCurrentNextAndPreviousStepOnly) {
  const std::string secret = "JBFHX9CSUMMI2IFV";
  auto key = base32DecodeSecret(secret).value();
  const int64_t now = 1797269772;
  const uint64_t step = now / 30;
  struct Case {
    const char* name;
    int64_t offset;
    bool ok;
  };
  for (Case c : {Case{"current", 0, true}, Case{"next", 1, true}, Case{"previous", -1, true},
                 Case{"two steps old", -2, false}, Case{"two steps ahead", 2, false}}) {
    // The offset is signed and the step is not. Adding -1 wraps around in unsigned arithmetic and
    // still gives the step before.
    std::string code = totpCode(key, step + c.offset);
    EXPECT_EQ(totpValid(secret, code, at(now)), c.ok) << c.name;
  }
  std::string code = totpCode(key, step);
  EXPECT_TRUE(totpValid(secret, "  " + code + "\t", at(now))) << "surrounding white space is ignored";
  EXPECT_TRUE(totpValid(" jbswy3dpehpk3pxp ", code, at(now))) << "secrets are read without regard to case";
  // Codes of five and seven digits are refused even though the six right digits are there in part
  // or in full.
  EXPECT_FALSE(totpValid(secret, code.substr(0, 5), at(now)));
  EXPECT_FALSE(totpValid(secret, code + "0", at(now)));
  EXPECT_FALSE(totpValid(secret, "", at(now)));
}

TEST(TOTP, UndecodableSecretsAcceptNothing) {
  const int64_t now = 1797269772;
  // The reasons differ: a character outside the alphabet ('!' and '1'), padding in the middle, and
  // lengths of 1, 3 and 6, which no whole number of bytes encodes to.
  for (const char* bad : {"JBSWY3DP!HPK3PXP", "A", "ABC", "ABCDEF", "JBSW=Y3DP", "JBSWY3D1"}) {
    EXPECT_FALSE(base32DecodeSecret(bad).has_value()) << bad;
    EXPECT_FALSE(totpValid(bad, "000000", at(now))) << bad;
  }
  // An empty secret is no key at all: no code may switch TOTP on with it.
  const std::string emptyKey;
  // Unlike the secrets above, these decode without an error, so totpValid has to refuse them
  // itself. The code offered is the one that such a key would really produce.
  for (const char* none : {"", "   "}) {
    EXPECT_EQ(base32DecodeSecret(none).value(), "");
    EXPECT_FALSE(totpValid(none, totpCode(emptyKey, now / 30), at(now))) << '"' << none << '"';
  }
}

TEST(TOTP, Base32RoundTripsAndPadding) {
  // Lengths one to six cover each way a group of five bytes can be left incomplete. The bytes of
  // the last string have their top bit set, which would show up a mistake with signed characters.
  for (std::string s : std::vector<std::string>{"f", "fo", "foo", "foob", "fooba", "foobar", std::string(20, '\xAB')}) {
    std::string enc = base32Encode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(base32DecodeSecret(enc).value(), s) << enc;
  }
  EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI");
  // Six bytes are 48 bits and need ten characters; six padding signs fill them up to sixteen. Our
  // encoder leaves the padding out, but the decoder accepts it.
  EXPECT_EQ(base32DecodeSecret("MZXW6YTBOI======").value(), "foobar");
  EXPECT_EQ(base32Encode(std::string(20, 'x')).size(), 32u);
}

TEST(TOTP, KeyUriForAuthenticatorApps) {
  EXPECT_EQ(totpKeyUri("alice", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/QOVA%20Dezuv:alice?algorithm=SHA1&digits=6&issuer=QOVA%20Dezuv&period=30"
            "&secret=JBFHX9CSUMMI2IFV");
  // A raw '?' or '#' in the name would end the path of the URI early and cut off the parameters,
  // and a space is written as %20, not as a plus sign.
  EXPECT_EQ(totpKeyUri("bob smith?#", "X"),
            "otpauth://totp/QOVA%20Dezuv:bob%20smith%3F%23?algorithm=SHA1&digits=6&issuer=QOVA%20Dezuv&period=30"
            "&secret=X");
}

}  // namespace
}  // namespace qova::auth
