// Accounts and ownership: the permission rule as a table, and the checks
// and hand-over against real folders.
#include "platform/account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"
#include "testsupport.h"

namespace qova::platform {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;

// The account this test runs as, by name.
std::string selfName() {
  // getpwuid returns null when the effective uid has no account entry, as can happen in a bare
  // container. The empty name then stops the hand-over test at its own check instead of crashing
  // here.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

TEST(Account, FolderSearchRule) {
  // Group 1000 is the primary one and 27 an extra one, so the table can tell primary from
  // supplementary membership.
  Account alice{.name = "alice", .uid = 1000, .gid = 1000, .groups = {1000, 27}};
  Account root{.name = "root", .uid = 0, .gid = 0, .groups = {0}};
  struct Case {
    const char* what;
    const Account& who;
    int64_t owner, group;
    uint32_t mode;
    bool want;
  };
  // One class of bits decides, taken in the order owner, group, others, with no falling back to a
  // later class. For mode 0601 alice owns the folder, so the digit 6 counts; it lacks the execute
  // bit 1, and the others' 1 does not help her. Uid 0 passes whatever the bits say.
  const Case cases[] = {
      {"owner with the owner's bit", alice, 1000, 0, 0700, true},
      {"owner without it, even with the others' bit", alice, 1000, 0, 0601, false},
      {"primary group member", alice, 0, 1000, 0710, true},
      {"supplementary group member", alice, 0, 27, 0750, true},
      {"group member without the group's bit", alice, 0, 27, 0701, false},
      {"anyone else with the others' bit", alice, 0, 0, 0711, true},
      {"anyone else without it", alice, 0, 0, 0770, false},
      {"root passes a closed folder", root, 1000, 1000, 0700, true},
      {"root passes a folder without any bit", root, 1000, 1000, 0600, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayTraverse(c.who, c.owner, c.group, c.mode), c.want) << c.what;
  }
}

TEST(Account, LookupFindsRootAndNamesAMissingAccount) {
  auto root = lookupAccount("root");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->uid, 0);
  EXPECT_EQ(root->gid, 0);
  // The group list has to hold the primary gid as well, not just the supplementary ones.
  EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0), root->groups.end());

  auto none = lookupAccount("qova-no-such-account");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NotFound));
  EXPECT_EQ(none.error().message(), "account \"qova-no-such-account\" does not exist");
}

TEST(Account, TraversalNamesTheFolderThatBlocks) {
  TempDir tmp;
  fs::create_directories(tmp / "open" / "closed" / "deep");
  // The modes are set outright because create_directories is subject to the umask. With 0755
  // others hold the execute bit that lets them pass; with 0700 they do not.
  fs::permissions(tmp / "open", fs::perms(0755));
  fs::permissions(tmp / "open" / "closed", fs::perms(0700));
  // "nobody" is in no group of these folders and owns none of them.
  EXPECT_TRUE(checkTraversable((tmp / "open").string(), "nobody"));
  // The path asked about lies below the blocking folder, so the error has to name the ancestor
  // that stops the walk, with its mode, and not the end of the path.
  auto blocked = checkTraversable((tmp / "open" / "closed" / "deep").string(), "nobody");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrorKind::Permission));
  EXPECT_EQ(blocked.error().message(), fmt::format("folder {} is not traversable by nobody (mode 0700)",
                                                   quote((tmp / "open" / "closed").string())));
  // A path with "." and ".." parts is judged as the folder it names.
  EXPECT_TRUE(checkTraversable((tmp / "open" / "." / "closed" / "..").string(), "nobody"));

  auto missing = checkTraversable((tmp / "open" / "gone").string(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. The reason
  // after the colon is left open.
  EXPECT_EQ(missing.error().message().rfind(fmt::format("folder {}: ", quote((tmp / "open" / "gone").string())), 0), 0u)
      << missing.error().message();

  // The same folder passed for "nobody" above, so this failure can only come from the account
  // name.
  auto unknown = checkTraversable((tmp / "open").string(), "qova-no-such-account");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrorKind::NotFound));
}

TEST(Account, HandOverCreatesMissingPathsAndKeepsExistingContent) {
  TempDir tmp;
  std::string me = selfName();
  ASSERT_FALSE(me.empty());
  std::string folder = (tmp / "a" / "b").string();
  // Both "a" and "b" are missing here and have to be made. The file step below relies on "a" being
  // left behind.
  ASSERT_TRUE(handOver(folder, me, PathKind::Folder));
  EXPECT_TRUE(fs::is_directory(folder));

  std::string file = (tmp / "a" / "log.txt").string();
  ASSERT_TRUE(handOver(file, me, PathKind::File));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  qova::testing::writeText(file, "kept");
  // A second hand-over of a file with content must neither truncate nor recreate it.
  ASSERT_TRUE(handOver(file, me, PathKind::File));
  EXPECT_EQ(qova::testing::readText(file), "kept");

  // An unknown account is refused before anything is made.
  std::string never = (tmp / "never").string();
  auto unknown = handOver(never, "qova-no-such-account", PathKind::Folder);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrorKind::NotFound));
  EXPECT_FALSE(fs::exists(never));

  // A file in a folder that does not exist is an error naming the file.
  auto orphan = handOver((tmp / "nope" / "f").string(), me, PathKind::File);
  // Missing parents are made for a folder, as with a/b above, but not for a file.
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message().rfind("create " + (tmp / "nope" / "f").string() + ": ", 0), 0u)
      << orphan.error().message();
}

TEST(Account, HandOverGivesThePathToAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
  auto nobody = lookupAccount("nobody");
  ASSERT_TRUE(nobody);
  TempDir tmp;
  // Neither path exists yet, so each round covers creation together with the change of owner and
  // group.
  for (auto kind : {PathKind::Folder, PathKind::File}) {
    std::string path = (tmp / (kind == PathKind::Folder ? "dir" : "file")).string();
    ASSERT_TRUE(handOver(path, "nobody", kind));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_uid), nobody->uid) << path;
    EXPECT_EQ(static_cast<int64_t>(st.st_gid), nobody->gid) << path;
  }
}

}  // namespace
}  // namespace qova::platform
