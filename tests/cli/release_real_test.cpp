// A release end to end: `qova release build` builds two versions with the
// test key and a local address, the older one updates itself from the tree
// the newer one was published into, and openssl verifies our signatures.
// Both builds share one build tree, so the second recompiles only the build
// information.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "file_server.h"
#include "base/base64.h"
#include "testsupport.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(ReleaseReal, BuildPublishAndSelfUpdate) {
  QOVA_REQUIRE_PROGRAMS("cmake", "strip", "openssl");
  TempDir dir;
  const fs::path qova = qova::testing::buildDir() / "qova";
  const fs::path key = fs::path(QOVA_TEST_DATA) / "release-test.key";
  writeText(dir / "manifest.json", "{\"artifacts\": []}\n");
  FileServer server(dir / "dist");
  const std::string base = server.url("");

  auto release = [&](const std::string& version, const fs::path& out) {
    int status = -1;
    std::string log = shell("cd " + q(QOVA_SOURCE_DIR) + " && CMAKE_BUILD_PARALLEL_LEVEL=3 " + q(qova) +
                                " release build --version " + version + " --key-file " + q(key) + " --out " + q(out) +
                                " --base-url " + base + "/ --targets linux/amd64 --manifest " +
                                q(dir / "manifest.json") + " --legal-dir " + q(dir / "no-legal") + " 2>&1",
                            &status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("  built + signed  qova-linux-amd64\n"), std::string::npos) << log;
  };
  release("1.0.0", dir / "v1");
  const fs::path installed = dir / "bin" / "qova";
  fs::create_directories(installed.parent_path());
  fs::copy_file(dir / "v1" / "releases" / "qova-linux-amd64", installed);
  release("1.1.0", dir / "dist");
  const fs::path published = dir / "dist" / "releases" / "qova-linux-amd64";

  // openssl agrees with our signature of the published executable.
  std::string keyText = readText(key);
  auto raw = decodeBase64(std::string(keyText.substr(0, keyText.find_last_not_of(" \n") + 1)));
  ASSERT_TRUE(raw && raw->size() == 64);
  std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + raw->substr(32);
  writeText(dir / "pub.der", der);
  auto signature = decodeBase64(readText(published.string() + ".sig"));
  ASSERT_TRUE(signature);
  writeText(dir / "sig.bin", *signature);
  int status = -1;
  std::string out = shell("openssl pkeyutl -verify -pubin -keyform DER -inkey " + q(dir / "pub.der") + " -rawin -in " +
                              q(published) + " -sigfile " + q(dir / "sig.bin") + " 2>&1",
                          &status);
  EXPECT_EQ(status, 0) << out;

  out = shell(q(installed) + " version --json 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"version\": \"1.0.0\""), std::string::npos) << out;

  // A flipped byte is refused and the executable stays as it was.
  std::string good = readText(published);
  std::string bad = good;
  bad[bad.size() / 2] ^= 0x01;
  server.put("/releases/qova-linux-amd64", bad);
  const std::string before = readText(installed);
  out = shell(q(installed) + " self-update 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("release signature invalid (not from QOVA): signature verification failed"), std::string::npos)
      << out;
  EXPECT_TRUE(readText(installed) == before);
  server.drop("/releases/qova-linux-amd64");

  out = shell(q(installed) + " self-update 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Updated to 1.1.0."), std::string::npos) << out;
  EXPECT_TRUE(readText(installed) == good);
  struct stat sb {};
  ASSERT_EQ(::stat(installed.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(installed.string() + ".old"));
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));
  out = shell(q(installed) + " version --json 2>&1", &status);
  EXPECT_NE(out.find("\"version\": \"1.1.0\""), std::string::npos) << out;

  // The older release is not taken back without --force.
  fs::copy_file(dir / "v1" / "releases" / "latest.json", dir / "dist" / "releases" / "latest.json",
                fs::copy_options::overwrite_existing);
  out = shell(q(installed) + " self-update 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("release 1.0.0 is older than the running version 1.1.0"), std::string::npos) << out;
  EXPECT_TRUE(readText(installed) == good);
}

}  // namespace
}  // namespace qova::cli
