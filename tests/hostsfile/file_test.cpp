// The hosts file itself, named by QOVA_HOSTS_FILE: missing files, refused
// names, whole replacement and changes that run side by side.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "hostsfile/hostsfile.h"
#include "testsupport.h"

namespace qova::hostsfile {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;

// Each marker with the line feed that the written file has after it.
const std::string kBegin = std::string(kBeginMarker) + "\n";
const std::string kEnd = std::string(kEndMarker) + "\n";

// Gives each test its own folder and points the library at a file in it through the environment.
// The variable belongs to the whole process, so tests that use it cannot run side by side in one
// process.
class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QOVA_HOSTS_FILE", file.c_str(), 1); }
  void TearDown() override { ::unsetenv("QOVA_HOSTS_FILE"); }
  std::vector<std::string> names() {
    auto n = List();
    EXPECT_TRUE(n) << n.error().message();
    // An error turns into a list that equals no expected one, so the comparison in the test fails
    // as well.
    return n.value_or(std::vector<std::string>{"<error>"});
  }

  TempDir dir;
  // Built from dir, so it has to be declared after it; members are initialised in the order of
  // their declaration.
  fs::path file = dir / "hosts";
};

TEST_F(HostsFile, PathFollowsTheEnvironmentAtEveryCall) {
  EXPECT_EQ(Path(), file.string());
  ::setenv("QOVA_HOSTS_FILE", "", 1);
  // An empty variable counts as unset. Only the path is asked for here; a change at this point
  // would go to the system's real file.
  EXPECT_EQ(Path(), "/etc/hosts");
}

TEST_F(HostsFile, AMissingFileListsEmptyAndAnyChangeCreatesIt) {
  EXPECT_EQ(names(), std::vector<std::string>{});
  // Listing treats a missing file as empty and does not create it.
  EXPECT_FALSE(fs::exists(file));
  // There is nothing to remove, yet the change writes its result, which is an empty file.
  ASSERT_TRUE(Remove({"a.test"}));
  EXPECT_EQ(readText(file), "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(HostsFile, AddListRemoveKeepsTheBlockSortedAndNormalised) {
  writeText(file, "127.0.0.1 localhost\r\n");
  // Four inputs make two names: blanks are trimmed, capitals lowered, the empty name skipped and
  // the second b.test merged with the first.
  ASSERT_TRUE(Add({" b.test ", "A.test", "", "b.test"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(readText(file), "127.0.0.1 localhost\n" + kBegin + "127.0.0.1 a.test\n127.0.0.1 b.test\n" + kEnd);
  // B.TEST finds the stored b.test through its lower-case form; the absent name is no error.
  ASSERT_TRUE(Remove({"B.TEST", "absent.test"}));
  EXPECT_EQ(names(), std::vector<std::string>{"a.test"});
  ASSERT_TRUE(Remove({"a.test"}));
  EXPECT_EQ(readText(file), "127.0.0.1 localhost\n");
}

TEST_F(HostsFile, OnlyBlankNamesStillRewriteTheFile) {
  writeText(file, "127.0.0.1 localhost\r\n\r\n");
  // Blank names are skipped and not refused. The rewrite still takes place, so the carriage
  // returns and the empty last line go.
  ASSERT_TRUE(Add({"", "  "}));
  EXPECT_EQ(readText(file), "127.0.0.1 localhost\n");
}

TEST_F(HostsFile, ARefusedNameLeavesTheFileUntouched) {
  const std::string original = "127.0.0.1 localhost\r\n";
  writeText(file, original);
  // The first list starts with a good name, which must not be written either. Its second name
  // would add a line of its own through the line feed, the marker would close the block early, and
  // "a b" would be read back as two names.
  for (const auto& list : std::vector<std::vector<std::string>>{
           {"ok.test", "evil.test\n127.0.0.1 bank.example"}, {std::string(kEndMarker)}, {"a b"}}) {
    auto st = Add(list);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
    // Remove refuses the same lists, although these names are not in the file.
    EXPECT_FALSE(Remove(list));
  }
  EXPECT_EQ(readText(file), original);
}

TEST_F(HostsFile, AnOverlongLineFailsWithoutWriting) {
  const std::string original = "127.0.0.1 " + std::string(kMaxLine, 'x') + "\n";
  writeText(file, original);
  auto st = Add({"a.test"});
  ASSERT_FALSE(st);
  // The parser's message gets the file's path in front.
  EXPECT_EQ(st.error().message(), "read " + file.string() + ": line longer than 1048576 bytes");
  EXPECT_FALSE(List());
  // The change stops at the failed read, so the file is not replaced by a shortened one.
  EXPECT_EQ(readText(file), original);
}

TEST_F(HostsFile, AnUnwritableFolderGivesTheWriteMessage) {
  ::setenv("QOVA_HOSTS_FILE", (dir / "missing" / "hosts").c_str(), 1);
  auto st = Add({"a.test"});
  ASSERT_FALSE(st);
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_EQ(st.error().message().rfind("write hosts file (need admin/root): ", 0), 0u) << st.error().message();
}

TEST_F(HostsFile, TheFileIsReplacedWholeWithItsMode) {
  writeText(file, "127.0.0.1 localhost\n");
  // Differs from the 0644 that a new file gets, so the check below proves that the mode was taken
  // over from the old file.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(Add({"a.test"}));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new file took the old one's place: a reader saw the old or the new
  // content, never a half-written one.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(HostsFile, ChangesFromManyThreadsAreNotLost) {
  writeText(file, "127.0.0.1 localhost\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each Add reads the whole file, changes it and writes it back. Without a lock around all
      // three steps, two threads could start from the same text and the later write would drop the
      // other's name.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(Add({"t" + std::to_string(t) + "-" + std::to_string(i) + ".test"}));
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 10 names each, all different, so one lost change lowers the count.
  EXPECT_EQ(names().size(), 80u);
}

TEST_F(HostsFile, ChangesFromManyProcessesAreNotLost) {
  writeText(file, "127.0.0.1 localhost\n");
  std::vector<pid_t> children;
  // A mutex works only inside one process, so this needs a lock that separate processes share.
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit. Returning would run the fixture's clean-up and the rest
    // of the test run in the child, while the others still use the folder.
    if (pid == 0) {
      bool ok = true;
      // Add stands before "&& ok", so it runs even after an earlier failure and each child makes
      // all 15 attempts.
      for (int i = 0; i < 15; ++i) ok = Add({"p" + std::to_string(p) + "-" + std::to_string(i) + ".test"}) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Waits for each child, so the count below is taken when no process is writing any more.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 processes with 15 names each.
  EXPECT_EQ(names().size(), 60u);
  // The operator's line is still first after 60 rewrites.
  EXPECT_TRUE(readText(file).starts_with("127.0.0.1 localhost\n"));
}

}  // namespace
}  // namespace qova::hostsfile
