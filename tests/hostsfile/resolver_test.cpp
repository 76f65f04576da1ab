// The real resolver against the real path: each test runs in a private
// mount namespace with a copy bind-mounted over /etc/hosts, so getent reads
// what the package wrote and the machine's own file is never touched.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/error.h"
#include "hostsfile/hostsfile.h"
#include "testsupport.h"

namespace qova::hostsfile {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::shell;
using qova::testing::TempDir;
using qova::testing::writeText;

// The operator's lines: LF endings, no blank lines next to where the block goes.
const std::string kOperatorLines =
    "127.0.0.1\tlocalhost\n"
    "::1\tlocalhost ip6-localhost ip6-loopback\n"
    "# hand-written  entries  keep their spacing\n"
    "192.0.2.10 printer.lan\n";

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("getent");
    // Our own mount namespace, with nothing propagating back to the machine.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << errnoText(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errnoText(errno);
    writeText(copy_, kOperatorLines);
    ASSERT_EQ(::mount(copy_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << errnoText(errno);
    ::unsetenv("QOVA_HOSTS_FILE");
    ASSERT_EQ(Path(), "/etc/hosts");
  }

  // "getent hosts NAME": the address it answers, or "" when it finds none.
  std::string resolve(const std::string& name) {
    int status = 0;
    std::string out = shell("getent hosts " + name, &status);
    if (status != 0) return "";
    return out.substr(0, out.find_first_of(" \t"));
  }

  TempDir dir;
  fs::path copy_ = dir / "hosts";
};

TEST_F(Resolver, AddedNamesResolveToLoopbackAndRemovalRestoresTheFile) {
  ASSERT_EQ(resolve("a.test"), "");
  auto st = Add({"b.test", "a.test"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readText("/etc/hosts"), kOperatorLines + std::string(kBeginMarker) +
                                        "\n127.0.0.1 a.test\n127.0.0.1 b.test\n" + std::string(kEndMarker) + "\n");
  EXPECT_EQ(resolve("a.test"), "127.0.0.1");
  EXPECT_EQ(resolve("b.test"), "127.0.0.1");
  EXPECT_EQ(resolve("printer.lan"), "192.0.2.10");

  ASSERT_TRUE(Remove({"a.test", "b.test"}));
  EXPECT_EQ(resolve("a.test"), "");
  EXPECT_EQ(readText("/etc/hosts"), kOperatorLines);
}

TEST_F(Resolver, ABindMountedFileIsRewrittenInPlace) {
  // Renaming over a mount point is impossible; the same file keeps serving.
  struct stat before {};
  ASSERT_EQ(::stat("/etc/hosts", &before), 0);
  ASSERT_TRUE(Add({"a.test"}));
  struct stat after {};
  ASSERT_EQ(::stat("/etc/hosts", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readText(copy_), readText("/etc/hosts"));
  EXPECT_EQ(resolve("a.test"), "127.0.0.1");
  // No temporary file stays in /etc.
  for (const auto& e : fs::directory_iterator("/etc")) {
    EXPECT_EQ(e.path().filename().string().find(".hosts.qova-"), std::string::npos) << e.path();
  }
}

TEST_F(Resolver, HostileNamesAreRefusedAndResolveNothing) {
  for (const std::string name : {"x.test\n127.0.0.1 evil.test", "x.test evil.test", "# <<< QOVA Dezuv (managed) <<<"}) {
    EXPECT_FALSE(Add({name})) << name;
  }
  EXPECT_EQ(readText("/etc/hosts"), kOperatorLines);
  EXPECT_EQ(resolve("evil.test"), "");
}

TEST_F(Resolver, AReplacedFileKeepsItsOwnerAndMode) {
  // A file of its own in a folder we may write: renamed into place.
  ::setenv("QOVA_HOSTS_FILE", (dir / "other-hosts").c_str(), 1);
  writeText(dir / "other-hosts", kOperatorLines);
  ASSERT_EQ(::chown((dir / "other-hosts").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "other-hosts").c_str(), 0604), 0);
  ASSERT_TRUE(Add({"a.test"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "other-hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

}  // namespace
}  // namespace qova::hostsfile
