// `qova release`: keys, detached signatures and the release tree, up to the
// point where a target would be compiled (the real build is tested with the
// real tests).
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "capture.h"
#include "components/manifest.h"
#include "legal/legal.h"
#include "sig/sig.h"
#include "testsupport.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::execute;

// Gives each test a temporary folder with a fresh signing key and a minimal manifest, then runs
// release commands through execute and inspects their output and files. SetUp writes the private
// key to the file that buildArgs names, and the public half stays in keys_ to verify what the
// commands sign. Keys and signatures are thus proven by use, not compared with fixed text. Output
// goes to dist in the same folder, where the tests read it back.
class ReleaseCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kp = sig::GenerateKeypair();
    ASSERT_TRUE(kp);
    keys_ = *kp;
    // The spaces and the newline around the key mean that a command reading this file signs
    // correctly only if it trims the content.
    writeText(dir / "key", "  " + keys_.privateKey + "\n");
    writeText(dir / "manifest.json", "{\"artifacts\": []}\n");
  }
  // Only the target list varies between callers. The base URL ends in two slashes so that the
  // upload hint can show they are stripped.
  std::vector<std::string> buildArgs(std::string targets) {
    return {"release",     "build",
            "--version",   "1.0.0",
            "--key-file",  (dir / "key").string(),
            "--out",       (dir / "dist").string(),
            "--base-url",  "https://dl.test//",
            "--targets",   std::move(targets),
            "--manifest",  (dir / "manifest.json").string(),
            "--legal-dir", (dir / "legal").string()};
  }

  TempDir dir;
  // Replaced for every test by SetUp, so a signature from one test does not verify in another.
  sig::Keypair keys_;
};

TEST_F(ReleaseCmd, KeygenPrintsAPairThatSigns) {
  auto r = execute({"release", "keygen"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The public key is cut from the cmake hint, the line a user would copy, so that line has to
  // carry a working key. Its 32 bytes take 44 characters in padded Base64, and the 64 bytes of the
  // private key take 88.
  const std::string hint = "  cmake -DQOVA_MANIFEST_PUBLIC_KEY=";
  size_t at = r.out.find(hint);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string pub = r.out.substr(at + hint.size(), 44);
  // The marker includes the line break and the two-space indent, so the private key starts right
  // where it ends.
  std::string marker = "signs manifest + releases):\n  ";
  size_t p = r.out.find(marker);
  ASSERT_NE(p, std::string::npos);
  std::string priv = r.out.substr(p + marker.size(), 88);
  EXPECT_TRUE(r.out.starts_with("Public key — bake into builds:\n"));
  EXPECT_TRUE(r.out.ends_with(priv + "\n"));
  // Signing with one printed key and verifying with the other shows that they belong together,
  // which their lengths alone would not.
  auto signature = sig::Sign("data", priv);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(sig::Verify("data", *signature, pub));
}

TEST_F(ReleaseCmd, SignWritesAnEightyEightCharacterSignature) {
  writeText(dir / "f.bin", "payload");
  // The key file wins over --key.
  auto r =
      execute({"release", "sign", (dir / "f.bin").string(), "--key", "garbage", "--key-file", (dir / "key").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Signed " + (dir / "f.bin").string() + " -> " + (dir / "f.bin").string() + ".sig\n");
  std::string signature = readText(dir / "f.bin.sig");
  // Exactly 88 characters also means that the .sig file has no newline at its end.
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(sig::Verify("payload", signature, keys_.publicKey));

  // A file of nothing but white space trims to an empty key, which is reported in the same words
  // as no key at all.
  writeText(dir / "empty", "  \n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The third case passes a public key where a private one belongs. It decodes well but to 32
  // bytes, so the size check is what refuses it.
  std::vector<Case> cases = {
      {{"release", "sign", (dir / "f.bin").string(), "--key-file", (dir / "empty").string()},
       "error: provide the private key via --key or --key-file\n"},
      {{"release", "sign", (dir / "f.bin").string()}, "error: provide the private key via --key or --key-file\n"},
      {{"release", "sign", (dir / "f.bin").string(), "--key", sig::GenerateKeypair()->publicKey},
       "error: invalid private key size 32 (want 64)\n"},
      {{"release", "sign"}, "error: accepts 1 arg(s), received 0\n"},
  };
  for (const auto& c : cases) {
    auto got = execute(c.args);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(ReleaseCmd, BuildWithNoTargetsWritesTheTree) {
  // The two files in the legal folder fare differently: the old privacy text must lose to the
  // built-in one, while the source offer, expected back unchanged, must be carried into the tree.
  writeText(dir / "legal" / "PRIVACY.txt", "an old text");
  writeText(dir / "legal" / "components" / "MariaDB-SOURCE-OFFER.txt", "offer");
  // Splitting " , " leaves only blank entries, which are skipped. No target remains, so nothing is
  // compiled and "builds" is an empty object.
  auto r = execute(buildArgs(" , "));
  ASSERT_EQ(r.code, 0) << r.err;
  fs::path out = dir / "dist";
  EXPECT_EQ(readText(out / "releases" / "latest.json"), "{\n  \"builds\": {},\n  \"version\": \"1.0.0\"\n}");
  EXPECT_EQ(readText(out / "manifest.json"), "{\"artifacts\": []}\n");
  // The signature is checked against the published copy, so it must cover the very bytes a client
  // downloads.
  EXPECT_TRUE(sig::Verify(readText(out / "manifest.json"), readText(out / "manifest.json.sig"), keys_.publicKey));
  EXPECT_EQ(readText(out / "legal" / "PRIVACY.txt"), legal::privacy());
  EXPECT_EQ(readText(out / "legal" / "EULA.txt"), legal::eula());
  EXPECT_EQ(readText(out / "legal" / "THIRD-PARTY-NOTICES.txt"), legal::thirdPartyNotices());
  EXPECT_EQ(readText(out / "legal" / "components" / "COMPONENT-LICENSES.md"), legal::componentLicenses());
  EXPECT_EQ(readText(out / "legal" / "components" / "MariaDB-SOURCE-OFFER.txt"), "offer");
  EXPECT_NE(
      r.out.find("Upload:\n  " + out.string() + "/manifest.json(.sig)        -> https://dl.test/manifest.json(.sig)\n"),
      std::string::npos)
      << r.out;
}

// Run from the source tree without --manifest, the release publishes the
// built-in manifest's file: byte for byte the catalogue the program carries.
TEST_F(ReleaseCmd, BuildWithoutManifestPublishesTheBuiltInOne) {
  std::error_code ec;
  const fs::path before = fs::current_path();
  // The default manifest is looked up from the working directory, which belongs to the whole
  // process. It is restored before the first assertion, because a failing ASSERT returns at once
  // and would leave later tests in the source tree.
  fs::current_path(QOVA_SOURCE_DIR);
  auto r = execute({"release", "build", "--version", "1.0.0", "--key-file", (dir / "key").string(), "--out",
                    (dir / "dist").string(), "--targets", " , ", "--legal-dir", (dir / "legal").string()});
  fs::current_path(before, ec);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string published = readText(dir / "dist" / "manifest.json");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole documents.
  EXPECT_TRUE(published == components::defaultManifestDocument());
  EXPECT_TRUE(sig::Verify(published, readText(dir / "dist" / "manifest.json.sig"), keys_.publicKey));
  auto parsed = components::parseManifest(published);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_FALSE(parsed->Artifacts.empty());
}

TEST_F(ReleaseCmd, BuildRefusesBeforeWritingMetadata) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected texts are compared as prefixes, so those without a final newline leave the rest
  // of the message open. The key file "nokey" is never created, which makes reading it fail.
  std::vector<Case> cases = {
      {buildArgs("linuxamd64"), "error: bad target \"linuxamd64\" (want os/arch)\n"},
      {buildArgs("windows/amd64"),
       "error: build windows/amd64: cannot build windows/amd64 here: Debian has no MinGW builds of the libraries"},
      {buildArgs("darwin/arm64"), "error: build darwin/arm64: cannot build darwin/arm64 here: no toolchain"},
      {{"release", "build", "--key-file", (dir / "key").string()}, "error: --version is required\n"},
      {{"release", "build", "--version", "1.0.0", "--key-file", (dir / "nokey").string()}, "error: read key file: "},
  };
  for (const auto& c : cases) {
    auto r = execute(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // All cases share one folder, so metadata written there by one of them would also fail those
    // after it.
    EXPECT_FALSE(fs::exists(dir / "dist" / "releases" / "latest.json"));
  }
  auto r = execute({"release", "build", "--version", "1.0.0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("key-file"), std::string::npos) << r.err;
}

// The expected text holds only for a build without a public key; a test program configured with
// one would not get this refusal.
TEST(SelfUpdateCmd, ABuildWithoutKeyRefusesBeforeAnyRequest) {
  auto r = execute({"self-update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: self-update is disabled: this build has no signing public key baked in\n");
}

}  // namespace
}  // namespace qova::cli
