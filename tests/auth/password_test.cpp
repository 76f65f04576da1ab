// Password hashes: the stored form, cross-checked against Debian's argon2
// command and Python's argon2 module, and the texts that must not verify.
#include <gtest/gtest.h>

#include "auth/password.h"
#include "testsupport.h"

namespace qova::auth {
namespace {

using qova::testing::shell;

// Single-quoted for the shell; the test's own fixed texts only.
std::string sq(const std::string& s) { return "'" + s + "'"; }

TEST(Password, StoredFormHasTheFixedParameters) {
  auto hash = hashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  // The prefix up to the salt has 31 characters. A 16-byte salt takes 22 in base64 without
  // padding, the "$" before the key one, and a 32-byte key 43: 31 + 22 + 1 + 43 = 97.
  EXPECT_EQ(hash->size(), 97u);
  EXPECT_EQ(hash->rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << *hash;
  // The last 44 characters are the "$" and the key. The search is limited to them because the
  // parameters contain "=" themselves.
  EXPECT_EQ(hash->substr(hash->size() - 44).find('='), std::string::npos) << "no padding";
  EXPECT_TRUE(verifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(verifyPassword(*hash, "correct horsE"));
  EXPECT_FALSE(verifyPassword(*hash, ""));
  auto again = hashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again) << "each hash has its own salt";
}

TEST(Password, VerifiesWhatTheArgon2CommandWrites) {
  QOVA_REQUIRE_PROGRAMS("argon2");
  struct Case {
    const char* args;
    const char* password;
  };
  // The command takes -m as a power of two in KiB: 16 gives 65536, the value in our own hashes,
  // while 12 gives 4096 and 10 gives 1024. The key length, set by -l, differs as well. The last
  // password has UTF-8 letters of two bytes each.
  const Case cases[] = {
      {"-t 1 -m 16 -p 4 -l 32", "correct horse"},
      // Other parameters than ours still verify: the text carries them.
      {"-t 3 -m 12 -p 1 -l 16", "another pass"},
      {"-t 2 -m 10 -p 2 -l 64", "p\xC3\xA4ssw\xC3\xB6rd"},
  };
  for (const Case& c : cases) {
    int status = -1;
    // printf '%s' adds no line break. With one, the command would hash it as part of the password
    // and the check below would fail.
    std::string encoded =
        shell("printf '%s' " + sq(c.password) + " | argon2 somesaltsomesalt -id " + c.args + " -e", &status);
    ASSERT_EQ(status, 0) << c.args;
    while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.pop_back();
    EXPECT_TRUE(verifyPassword(encoded, c.password)) << encoded;
    EXPECT_FALSE(verifyPassword(encoded, std::string(c.password) + "x")) << encoded;
  }
}

TEST(Password, PythonArgon2AcceptsOurHashes) {
  QOVA_REQUIRE_PROGRAMS("/usr/bin/python3");
  for (std::string password : {"correct horse", "12345678", "s p a c e s!"}) {
    auto hash = hashPassword(password);
    ASSERT_TRUE(hash);
    // The script uses double quotes only, since sq() wraps it in single quotes and one inside
    // would end the argument. Only the mismatch error is caught: a hash the module cannot read
    // raises another error and prints neither word.
    std::string script =
        "import argon2,sys\n"
        "h=argon2.PasswordHasher()\n"
        "try:\n"
        "  h.verify(sys.argv[1], sys.argv[2]); print(\"ok\")\n"
        "except argon2.exceptions.VerifyMismatchError: print(\"mismatch\")\n";
    std::string out = shell("/usr/bin/python3 -c " + sq(script) + " " + sq(*hash) + " " + sq(password));
    EXPECT_EQ(out, "ok\n") << *hash;
    // Expecting "mismatch" shows that the module understood the hash and refused the password,
    // rather than failing on the text.
    std::string wrong = shell("/usr/bin/python3 -c " + sq(script) + " " + sq(*hash) + " " + sq(password + "!"));
    EXPECT_EQ(wrong, "mismatch\n");
  }
}

TEST(Password, MalformedTextsNeverVerify) {
  auto real = hashPassword("password1");
  ASSERT_TRUE(real);
  std::vector<std::string> parts;
  {
    std::string cur;
    // The text begins with "$", so the first part is empty. The parts are: empty, "argon2id",
    // version, parameters, salt, key. No "$" follows the key, so it is added after the loop.
    for (char c : *real) {
      if (c == '$') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    parts.push_back(cur);
  }
  ASSERT_EQ(parts.size(), 6u);
  // Replaces one part in a copy and joins them again, so each case differs from a valid hash in
  // one place. make(3, "m=65536,t=0,p=4"), for example, changes only the parameters.
  auto make = [&](int index, const std::string& value) {
    std::vector<std::string> p = parts;
    p[index] = value;
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) out += (i ? "$" : "") + p[i];
    return out;
  };
  const std::string salt = parts[4];
  const std::string key = parts[5];
  struct Case {
    const char* name;
    std::string text;
  };
  // The two padded cases are correct base64, 22 + 2 and 43 + 1 characters, and are still refused.
  // Argon2 needs 8 KiB for each lane, so 4 lanes need 32 and m=8 is too small. 4294967295 is the
  // largest 32-bit number: it can be read without overflow and has to be stopped by a limit, while
  // 99999999999 does not fit in 32 bits.
  const Case cases[] = {
      {"five parts", "$argon2id$v=19$m=65536,t=1,p=4$" + salt},
      {"seven parts", *real + "$extra"},
      {"argon2i", make(1, "argon2i")},
      {"salt ending in =", make(4, salt + "==")},
      {"key ending in =", make(5, key + "=")},
      {"version not a number", make(2, "v=x")},
      {"parameters out of order", make(3, "t=1,m=65536,p=4")},
      {"no passes", make(3, "m=65536,t=0,p=4")},
      {"no lanes", make(3, "m=65536,t=1,p=0")},
      {"memory too small for the lanes", make(3, "m=8,t=1,p=4")},
      {"more memory than one check may take", make(3, "m=4294967295,t=1,p=4")},
      {"too many passes", make(3, "m=65536,t=4294967295,p=4")},
      {"number overflows", make(3, "m=65536,t=1,p=99999999999")},
      {"bad base64", make(4, "!!!!")},
      {"empty key", make(5, "")},
      {"empty text", ""},
      {"plain text", "password1"},
  };
  for (const Case& c : cases) EXPECT_FALSE(verifyPassword(c.text, "password1")) << c.name;
  // The untouched hash accepts the same password, so the refusals above come from the changed
  // texts and not from the password.
  EXPECT_TRUE(verifyPassword(*real, "password1"));
}

}  // namespace
}  // namespace qova::auth
