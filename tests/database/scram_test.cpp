/*
 * Checks the SCRAM verifier against values computed independently by Python, and checks which
 * passwords it applies to.
 */
#include <gtest/gtest.h>

#include "database/scram.h"
#include "testsupport.h"

namespace qova::database {
namespace {

// Python's hashlib and hmac as a second implementation of the verifier.
std::string pythonVerifier(const std::string& password, const std::string& saltHex) {
  // PBKDF2 with 4096 rounds gives the salted password. The stored key is the hash of the client
  // key, so the verifier holds neither the password nor the client key.
  std::string script =
      "import base64,hashlib,hmac,sys\n"
      "pw=sys.argv[1].encode(); salt=bytes.fromhex(sys.argv[2])\n"
      "s=hashlib.pbkdf2_hmac('sha256',pw,salt,4096)\n"
      "ck=hmac.new(s,b'Client Key','sha256').digest(); sk=hmac.new(s,b'Server Key','sha256').digest()\n"
      "b=lambda x: base64.b64encode(x).decode()\n"
      "print('SCRAM-SHA-256$4096:%s$%s:%s' % (b(salt), b(hashlib.sha256(ck).digest()), b(sk)), end='')\n";
  qova::testing::TempDir dir;
  qova::testing::writeText(dir / "check.py", script);
  // The password sits in single quotes for the shell, so test passwords must not contain one.
  return qova::testing::shell("/usr/bin/python3 " + (dir / "check.py").string() + " '" + password + "' " + saltHex);
}

TEST(Scram, MatchesASecondImplementation) {
  if (!qova::testing::missingProgram("/usr/bin/python3").empty()) GTEST_SKIP() << "no /usr/bin/python3";
  // The same 16 bytes as the hex string passed to Python below; the two must change together.
  const std::string salt("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  for (const char* pw : {"secret", "a b\"c", "0123456789abcdef01234567"}) {
    auto v = scramVerifier(pw, salt);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, pythonVerifier(pw, "0102030405060708090a0b0c0d0e0f10")) << pw;
  }
}

TEST(Scram, FreshSaltEachTimeAndOnlyForPlainAscii) {
  // Equal passwords must still give different verifiers, because each call draws its own salt.
  EXPECT_NE(scramVerifier("x").value(), scramVerifier("x").value());
  EXPECT_TRUE(scramApplies("Abc 123 !\"#"));
  EXPECT_FALSE(scramApplies("p\xc3\xa4ss"));
  // A tab is ASCII but a control character, so it is excluded as well.
  EXPECT_FALSE(scramApplies("tab\there"));
}

}  // namespace
}  // namespace qova::database
