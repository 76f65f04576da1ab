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

void write_bytes(const std::filesystem::path& p, const std::string& bytes) { qova::testing::write_text(p, bytes); }

TEST(Sig, KeypairSignVerify) {
  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_EQ(kp->public_key.size(), 44u);
  EXPECT_EQ(kp->private_key.size(), 88u);
  auto pub = PublicKeyFromPrivate(kp->private_key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, kp->public_key);

  std::string data = "artifact list\n";
  auto signature = Sign(data, kp->private_key);
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(signature->size(), 88u);
  EXPECT_TRUE(Verify(data, *signature, kp->public_key));

  std::string changed = data;
  changed[0] ^= 1;
  auto bad = Verify(changed, *signature, kp->public_key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "signature verification failed");

  auto other = GenerateKeypair();
  ASSERT_TRUE(other);
  EXPECT_FALSE(Verify(data, *signature, other->public_key));
}

TEST(Sig, VerifyErrorsInOrder) {
  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp);
  std::string data = "x";
  auto signature = Sign(data, kp->private_key);
  ASSERT_TRUE(signature);
  std::string short_key = encode_base64(std::string(31, 'k'));

  struct Case {
    std::string signature;
    std::string key;
    std::string want;  // empty: verifies; else the error or its prefix
  };
  const Case cases[] = {
      {*signature + "\n", kp->public_key, ""},
      {*signature + "\r\n", kp->public_key, ""},
      {*signature + " ", kp->public_key, "decode signature: illegal base64 data at input byte 88"},
      {*signature, "", "no public key configured"},
      {"garbage", "", "no public key configured"},
      {*signature, "not base64!", "decode public key: illegal base64 data"},
      {*signature, short_key, "invalid public key size 31 (want 32)"},
      {"", kp->public_key, "signature verification failed"},
      {encode_base64(std::string(63, 's')), kp->public_key, "signature verification failed"},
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
  std::string seed_only = encode_base64(std::string(32, 's'));
  auto s = Sign("x", seed_only);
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
  auto a = decode_base64(kp->private_key);
  auto b = decode_base64(other->private_key);
  ASSERT_TRUE(a && b);
  std::string mixed = encode_base64(a->substr(0, 32) + b->substr(32));
  auto m = Sign("x", mixed);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "private key does not match its public half");
}

// Our signatures verify with the openssl command line, and openssl's verify
// with ours: two implementations of pure Ed25519 agree.
TEST(Sig, AgreesWithOpensslCommandLine) {
  QOVA_REQUIRE_PROGRAMS("openssl");
  TempDir dir;
  std::string data("release bytes \x00\xff\n", 17);
  write_bytes(dir / "data", data);

  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp);
  auto priv = decode_base64(kp->private_key);
  auto pub = decode_base64(kp->public_key);
  ASSERT_TRUE(priv && pub);
  write_bytes(dir / "pub.der", kPublicDerPrefix + *pub);
  write_bytes(dir / "priv.der", kPrivateDerPrefix + priv->substr(0, 32));

  auto signature = Sign(data, kp->private_key);
  ASSERT_TRUE(signature);
  auto raw = decode_base64(*signature);
  ASSERT_TRUE(raw);
  write_bytes(dir / "ours.sig", *raw);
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
  EXPECT_TRUE(Verify(data, theirs, kp->public_key));

  // A key made by openssl: its raw public key verifies our signature made
  // from its raw seed.
  out = shell("openssl genpkey -algorithm ed25519 -outform DER -out " + d + "/gen.der 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::string der = qova::testing::read_text(dir / "gen.der");
  ASSERT_EQ(der.size(), 48u);
  std::string seed = der.substr(16);
  out = shell("openssl pkey -inform DER -in " + d + "/gen.der -pubout -outform DER -out " + d + "/genpub.der 2>&1",
              &status);
  ASSERT_EQ(status, 0) << out;
  std::string genpub = qova::testing::read_text(dir / "genpub.der").substr(12);
  ASSERT_EQ(genpub.size(), 32u);
  auto sig2 = Sign(data, encode_base64(seed + genpub));
  ASSERT_TRUE(sig2) << sig2.error().message();
  EXPECT_TRUE(Verify(data, *sig2, encode_base64(genpub)));
  auto from_priv = PublicKeyFromPrivate(encode_base64(seed + genpub));
  ASSERT_TRUE(from_priv);
  EXPECT_EQ(*from_priv, encode_base64(genpub));
}

}  // namespace
}  // namespace qova::sig
