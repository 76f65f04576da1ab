#include "sig/sig.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "testsupport.h"

namespace qova::sig {
namespace {

using qova::testing::shell;
using qova::testing::TempDir;

// DER prefixes of the PKCS#8 private key and the SubjectPublicKeyInfo of an
// Ed25519 key, so the openssl command line can read our raw keys.
const std::string kPrivateDerPrefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
const std::string kPublicDerPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

void writeBytes(const std::filesystem::path& p, const std::string& bytes) { qova::testing::writeText(p, bytes); }

TEST(Sig, KeypairSignVerify) {
  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_EQ(kp->publicKey.size(), 44u);
  EXPECT_EQ(kp->privateKey.size(), 88u);
  auto pub = PublicKeyFromPrivate(kp->privateKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, kp->publicKey);

  std::string data = "artifact list\n";
  auto signature = Sign(data, kp->privateKey);
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(signature->size(), 88u);
  EXPECT_TRUE(Verify(data, *signature, kp->publicKey));

  std::string changed = data;
  changed[0] ^= 1;
  auto bad = Verify(changed, *signature, kp->publicKey);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "signature verification failed");

  auto other = GenerateKeypair();
  ASSERT_TRUE(other);
  EXPECT_FALSE(Verify(data, *signature, other->publicKey));
}

TEST(Sig, VerifyErrorsInOrder) {
  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp);
  std::string data = "x";
  auto signature = Sign(data, kp->privateKey);
  ASSERT_TRUE(signature);
  std::string shortKey = encodeBase64(std::string(31, 'k'));

  struct Case {
    std::string signature;
    std::string key;
    std::string want;  // empty: verifies; else the error or its prefix
  };
  const Case cases[] = {
      {*signature + "\n", kp->publicKey, ""},
      {*signature + "\r\n", kp->publicKey, ""},
      {*signature + " ", kp->publicKey, "decode signature: illegal base64 data at input byte 88"},
      {*signature, "", "no public key configured"},
      {"garbage", "", "no public key configured"},
      {*signature, "not base64!", "decode public key: illegal base64 data"},
      {*signature, shortKey, "invalid public key size 31 (want 32)"},
      {"", kp->publicKey, "signature verification failed"},
      {encodeBase64(std::string(63, 's')), kp->publicKey, "signature verification failed"},
  };
  for (const auto& c : cases) {
    auto got = Verify(data, c.signature, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.signature << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.signature;
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
}

TEST(Sig, PrivateKeyErrors) {
  std::string seedOnly = encodeBase64(std::string(32, 's'));
  auto s = Sign("x", seedOnly);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid private key size 32 (want 64)");
  auto p = PublicKeyFromPrivate("@@@@");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("decode private key: ")) << p.error().message();

  // A private key whose public half is not its seed's would sign under a
  // key nobody can name; it is refused.
  auto kp = GenerateKeypair();
  auto other = GenerateKeypair();
  ASSERT_TRUE(kp && other);
  auto a = decodeBase64(kp->privateKey);
  auto b = decodeBase64(other->privateKey);
  ASSERT_TRUE(a && b);
  std::string mixed = encodeBase64(a->substr(0, 32) + b->substr(32));
  auto m = Sign("x", mixed);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "private key does not match its public half");
  // The public key baked into builds is derived, never taken on trust.
  auto mp = PublicKeyFromPrivate(mixed);
  ASSERT_FALSE(mp);
  EXPECT_EQ(mp.error().message(), "private key does not match its public half");
}

// Our signatures verify with the openssl command line, and openssl's verify
// with ours: two implementations of pure Ed25519 agree.
TEST(Sig, AgreesWithOpensslCommandLine) {
  QOVA_REQUIRE_PROGRAMS("openssl");
  TempDir dir;
  std::string data("release bytes \x00\xff\n", 17);
  writeBytes(dir / "data", data);

  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp);
  auto priv = decodeBase64(kp->privateKey);
  auto pub = decodeBase64(kp->publicKey);
  ASSERT_TRUE(priv && pub);
  writeBytes(dir / "pub.der", kPublicDerPrefix + *pub);
  writeBytes(dir / "priv.der", kPrivateDerPrefix + priv->substr(0, 32));

  auto signature = Sign(data, kp->privateKey);
  ASSERT_TRUE(signature);
  auto raw = decodeBase64(*signature);
  ASSERT_TRUE(raw);
  writeBytes(dir / "ours.sig", *raw);
  int status = -1;
  std::string d = dir.path().string();
  std::string out = shell("openssl pkeyutl -verify -pubin -keyform DER -inkey " + d + "/pub.der -rawin -in " + d +
                              "/data -sigfile " + d + "/ours.sig 2>&1",
                          &status);
  EXPECT_EQ(status, 0) << out;

  // openssl signs with the same key; the base64 text must be identical
  // (Ed25519 is deterministic) and verify with ours.
  out = shell("openssl pkeyutl -sign -keyform DER -inkey " + d + "/priv.der -rawin -in " + d + "/data -out " + d +
                  "/theirs.sig 2>&1",
              &status);
  ASSERT_EQ(status, 0) << out;
  std::string theirs = shell("openssl base64 -A -in " + d + "/theirs.sig");
  EXPECT_EQ(theirs, *signature);
  EXPECT_TRUE(Verify(data, theirs, kp->publicKey));

  // A key made by openssl: its raw public key verifies our signature made
  // from its raw seed.
  out = shell("openssl genpkey -algorithm ed25519 -outform DER -out " + d + "/gen.der 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::string der = qova::testing::readText(dir / "gen.der");
  ASSERT_EQ(der.size(), 48u);
  std::string seed = der.substr(16);
  out = shell("openssl pkey -inform DER -in " + d + "/gen.der -pubout -outform DER -out " + d + "/genpub.der 2>&1",
              &status);
  ASSERT_EQ(status, 0) << out;
  std::string genpub = qova::testing::readText(dir / "genpub.der").substr(12);
  ASSERT_EQ(genpub.size(), 32u);
  auto sig2 = Sign(data, encodeBase64(seed + genpub));
  ASSERT_TRUE(sig2) << sig2.error().message();
  EXPECT_TRUE(Verify(data, *sig2, encodeBase64(genpub)));
  auto fromPriv = PublicKeyFromPrivate(encodeBase64(seed + genpub));
  ASSERT_TRUE(fromPriv);
  EXPECT_EQ(*fromPriv, encodeBase64(genpub));
}

}  // namespace
}  // namespace qova::sig
