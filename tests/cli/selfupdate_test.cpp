// Self-update against a release tree served from this process: the checks
// that refuse a build (and leave the executable as it was) and the swap.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "cli/selfupdate.h"
#include "file_server.h"
#include "components/digest.h"
#include "sig/sig.h"
#include "testsupport.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;

// Runs the updater in this process against a small signed release. The fixture's publish() stamps
// a program text with a version, signs it, and serves program, signature and metadata; run() then
// hands the updater settings that point at that server and at a throwaway executable. Tests break
// one part of the release or of the settings and look at the returned error, the executable's text
// and any files left beside it. The tests after the fixture cover the pieces the updater relies
// on: the version stamp, the metadata format and the comparison of versions.
std::string sha256(std::string_view data) {
  components::Sha256 s;
  s.update(data);
  return s.hex();
}

class SelfUpdate : public ::testing::Test {
 public:
  // Each test gets its own key pair and starts one release ahead: the settings claim version 1.0.0
  // and the server offers 1.1.0. The installed text carries no stamp, so the running version is
  // known from the settings alone.
  void SetUp() override {
    auto kp = sig::GenerateKeypair();
    ASSERT_TRUE(kp);
    keys = *kp;
    exe = dir / "qova";
    qova::testing::writeText(exe, "old program");
    ::chmod(exe.c_str(), 0755);
    publish("1.1.0", "new program");
  }

  // A program text as a build of `version` carries it.
  static std::string stamped(const std::string& text, const std::string& version) {
    return text + buildinfo::versionStamp(version);
  }
  // A release of `version` whose linux/amd64 build is `text`, stamped with
  // `own` (the release's version when empty).
  void publish(const std::string& version, const std::string& text, const std::string& own = "") {
    // The stamp goes in before signing and hashing, so signature and digest both cover it. Passing
    // `own` yields a build that is correctly signed but whose stamp disagrees with the metadata.
    const std::string program = stamped(text, own.empty() ? version : own);
    auto signature = sig::Sign(program, keys.privateKey);
    ASSERT_TRUE(signature);
    server.put("/releases/qova-linux-amd64", program);
    server.put("/releases/qova-linux-amd64.sig", *signature);
    // Kept in a field so that a test can alter one entry and send it again with republishMeta(),
    // leaving the served program and signature as they were.
    meta = ReleaseMeta{.version = version,
                       .builds = {{"linux/amd64", {server.url("/releases/qova-linux-amd64"), sha256(program)}}}};
    server.put("/releases/latest.json", encodeReleaseMeta(meta));
  }
  void republishMeta() { server.put("/releases/latest.json", encodeReleaseMeta(meta)); }

  // The server's address is plain http and still accepted because it is a loopback address; the
  // refusal cases below probe the edges of that exception.
  SelfUpdateSettings settings() {
    return {.version = "1.0.0",
            .releaseUrl = server.url("/releases/latest.json"),
            .publicKey = keys.publicKey,
            .platform = "linux/amd64",
            .locateExe = [this]() -> Result<std::string> { return exe.string(); }};
  }
  Status run(bool force = false, SelfUpdateSettings s = {}) {
    // An empty release address means "use the defaults", so a case cannot test an empty address
    // through this helper: its settings would be replaced whole.
    if (s.releaseUrl.empty()) s = settings();
    // Cleared on each call, so `out` holds the text of the latest run only.
    out.str("");
    return runSelfUpdate(s, force, out);
  }
  std::string exeText() { return qova::testing::readText(exe); }
  bool leftovers() { return fs::exists(exe.string() + ".old") || fs::exists(exe.string() + ".new"); }

  TempDir dir;
  fs::path exe;
  sig::Keypair keys;
  FileServer server;
  ReleaseMeta meta;
  std::ostringstream out;
};

TEST_F(SelfUpdate, InstallsTheNewerSignedBuildInPlace) {
  // A backup from an earlier update must neither block the swap nor survive it.
  qova::testing::writeText(exe.string() + ".old", "left from an earlier update");
  auto st = run();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(exeText(), stamped("new program", "1.1.0"));
  struct stat sb {};
  ASSERT_EQ(::stat(exe.c_str(), &sb), 0);
  // The new program has to be executable like the one it replaces, or the next start would fail.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(out.str(),
            "Updating qova 1.0.0 -> 1.1.0 (linux/amd64)...\n"
            "Updated to 1.1.0. Restart the daemon to run it: qova service restart\n");
}

TEST_F(SelfUpdate, SameVersionDownloadsNothingUnlessForced) {
  publish("1.0.0", "same release rebuilt");
  ASSERT_TRUE(run());
  EXPECT_EQ(out.str(), "Already on the latest version (1.0.0).\n");
  // The one request is for the metadata; neither program nor signature was fetched. This has to be
  // checked before the forced run, which makes more requests.
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_EQ(exeText(), "old program");
  ASSERT_TRUE(run(true));
  EXPECT_EQ(exeText(), stamped("same release rebuilt", "1.0.0"));
}

TEST_F(SelfUpdate, RefusalsLeaveTheExecutableAlone) {
  struct Case {
    const char* name;
    std::function<void(SelfUpdate&, SelfUpdateSettings&)> arrange;
    std::string want;  // the start of the error
  };
  // Taken from the running server because the expected error for the missing signature quotes the
  // full address.
  const std::string binaryUrl = server.url("/releases/qova-linux-amd64");
  // Each case spoils one thing, and the expected text tells which check refused it. The flipped
  // byte breaks both signature and digest, yet the signature error is expected, so the signature
  // has to be checked before the digest.
  std::vector<Case> cases = {
      {"no key", [](SelfUpdate&, SelfUpdateSettings& s) { s.publicKey.clear(); },
       "self-update is disabled: this build has no signing public key baked in"},
      {"plain http elsewhere",
       [](SelfUpdate&, SelfUpdateSettings& s) { s.releaseUrl = "http://example.test/latest.json"; },
       "self-update needs an https release address"},
      {"loopback only as user info",
       [](SelfUpdate&, SelfUpdateSettings& s) { s.releaseUrl = "http://127.0.0.1:1@127.0.0.2/latest.json"; },
       "self-update needs an https release address"},
      {"loopback only as a user name",
       [](SelfUpdate&, SelfUpdateSettings& s) { s.releaseUrl = "http://localhost@example.test/latest.json"; },
       "self-update needs an https release address"},
      {"download by user info",
       [](SelfUpdate& t, SelfUpdateSettings&) {
         t.meta.builds.begin()->second.url = "http://[::1]:1@127.0.0.2/qova";
         t.republishMeta();
       },
       "self-update needs an https download address"},
      {"older release", [](SelfUpdate& t, SelfUpdateSettings&) { t.publish("0.9.0", "old release"); },
       "release 0.9.0 is older than the running version 1.0.0; use --force to install it"},
      {"other platform only",
       [](SelfUpdate& t, SelfUpdateSettings&) {
         // The same build filed under another platform: the lookup goes by platform name and must
         // not fall back to whatever entry exists.
         t.meta.builds = {{"windows/amd64", t.meta.builds.begin()->second}};
         t.republishMeta();
       },
       "no release build for linux/amd64"},
      {"flipped byte",
       [](SelfUpdate& t, SelfUpdateSettings&) { t.server.put("/releases/qova-linux-amd64", "new programX"); },
       "release signature invalid (not from QOVA): signature verification failed"},
      {"missing signature", [](SelfUpdate& t, SelfUpdateSettings&) { t.server.drop("/releases/qova-linux-amd64.sig"); },
       "download signature: GET " + binaryUrl + ".sig: HTTP 404"},
      {"another key", [](SelfUpdate&, SelfUpdateSettings& s) { s.publicKey = sig::GenerateKeypair()->publicKey; },
       "release signature invalid (not from QOVA): signature verification failed"},
      {"wrong digest",
       [](SelfUpdate& t, SelfUpdateSettings&) {
         // Right length, wrong value. The signature still verifies, so the digest alone has to
         // stop the update.
         t.meta.builds.begin()->second.sha256 = std::string(64, '0');
         t.republishMeta();
       },
       "sha256 mismatch: got " + sha256(stamped("new program", "1.1.0")) + " want " + std::string(64, '0')},
      {"upper-case digest",
       [](SelfUpdate& t, SelfUpdateSettings&) {
         // The digest is compared as text: the same value in upper case is refused.
         std::string& d = t.meta.builds.begin()->second.sha256;
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.republishMeta();
       },
       "sha256 mismatch: got "},
      {"no digest",
       [](SelfUpdate& t, SelfUpdateSettings&) {
         // An absent digest counts as a mismatch, not as permission to skip the check.
         t.meta.builds.begin()->second.sha256.clear();
         t.republishMeta();
       },
       "sha256 mismatch: got "},
      {"older signed build offered as newer",
       [](SelfUpdate& t, SelfUpdateSettings&) { t.publish("1.1.0", "old release", "0.9.0"); },
       "the downloaded build is version \"0.9.0\", not \"1.1.0\" as the release metadata says"},
      {"build without a stamp",
       [](SelfUpdate& t, SelfUpdateSettings&) {
         // Publishes normally for the metadata, then replaces program, signature and digest with a
         // matching set for the bare text. Everything but the stamp is then in order, so only the
         // stamp check can refuse it.
         t.publish("1.1.0", "new program");
         auto signature = sig::Sign("new program", t.keys.privateKey);
         t.server.put("/releases/qova-linux-amd64", "new program");
         t.server.put("/releases/qova-linux-amd64.sig", *signature);
         t.meta.builds.begin()->second.sha256 = sha256("new program");
         t.republishMeta();
       },
       "the downloaded build is version (unknown), not \"1.1.0\""},
      {"broken metadata", [](SelfUpdate& t, SelfUpdateSettings&) { t.server.put("/releases/latest.json", "{nope"); },
       "fetch release metadata: parse release metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores program, signature and metadata that the previous case changed or dropped, before
    // the case makes its own change.
    publish("1.1.0", "new program");
    SelfUpdateSettings s = settings();
    c.arrange(*this, s);
    auto st = run(false, s);
    ASSERT_FALSE(st);
    // Only the start is compared, as some messages go on with a computed digest or a parser's
    // detail.
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_EQ(exeText(), "old program");
    EXPECT_FALSE(leftovers());
  }
}

// The stamp is read from the bytes of a real build, never by running it.
TEST(BuildStamp, ABuildCarriesItsOwnVersion) {
  auto self = qova::testing::readText(qova::testing::buildDir() / "qova");
  ASSERT_FALSE(self.empty());
  // Compares the built program with the version compiled into this test, so both have to come from
  // the same build.
  EXPECT_EQ(buildinfo::stampedVersion(self), std::string(buildinfo::Version));
  EXPECT_EQ(buildinfo::stampedVersion("x" + buildinfo::versionStamp("1.2.3") + "y"), "1.2.3");
  EXPECT_EQ(buildinfo::stampedVersion("no stamp"), std::nullopt);
  // Two stamps with different versions are ambiguous and count as none, as does an empty version
  // below; the updater then reports the version as unknown.
  EXPECT_EQ(buildinfo::stampedVersion(buildinfo::versionStamp("1") + buildinfo::versionStamp("2")), std::nullopt);
  EXPECT_EQ(buildinfo::stampedVersion(buildinfo::versionStamp("")), std::nullopt);
}

// The builds are given with Windows first but written in key order, "builds" precedes "version",
// and no newline ends the text. The comparison is byte for byte.
TEST(ReleaseMeta, WrittenAsTheToolingFixesIt) {
  ReleaseMeta m{.version = "1.2.0",
                .builds = {{"windows/amd64", {"https://d/releases/qova-windows-amd64.exe", "ab"}},
                           {"linux/amd64", {"https://d/releases/qova-linux-amd64", "cd"}}}};
  EXPECT_EQ(encodeReleaseMeta(m),
            "{\n  \"builds\": {\n    \"linux/amd64\": {\n      \"url\": \"https://d/releases/qova-linux-amd64\",\n"
            "      \"sha256\": \"cd\"\n    },\n    \"windows/amd64\": {\n"
            "      \"url\": \"https://d/releases/qova-windows-amd64.exe\",\n      \"sha256\": \"ab\"\n    }\n  },\n"
            "  \"version\": \"1.2.0\"\n}");
  EXPECT_EQ(encodeReleaseMeta({.version = "1.0.0"}), "{\n  \"builds\": {},\n  \"version\": \"1.0.0\"\n}");
  auto back = decodeReleaseMeta(encodeReleaseMeta(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "1.2.0");
  EXPECT_EQ(back->builds.at("linux/amd64").sha256, "cd");
}

// Parts compare as numbers: 1.10.0 is newer than 1.9.0 because 10 > 9, though as text "1.1" sorts
// before "1.9". A longer version wins when the shared parts are equal (1.0 < 1.0.1), a release
// candidate is below its release, and "dev" is below 1.0.0.
TEST(ReleaseMeta, VersionsCompareAsNumbers) {
  struct Case {
    const char *a, *b;
    int want;
  };
  for (const Case& c : {Case{"1.0.0", "1.0.0", 0}, Case{"1.10.0", "1.9.0", 1}, Case{"1.0", "1.0.1", -1},
                        Case{"2.0.0", "10.0.0", -1}, Case{"1.0.0", "1.0.0-rc1", 1}, Case{"dev", "1.0.0", -1}}) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace qova::cli
