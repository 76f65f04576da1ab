/*
 * Checks that work done through a RootFolder stays beneath its root when links or ".." parts try
 * to lead it out. Most of the tests build a Layout, open its root, run an operation and then ask
 * outsideChanges whether the neighbouring tree is still as it was made. The Resolution tests run
 * once for each way of resolving a path, and a forked child repeats the link table with openat2
 * made to fail. The rest cover opening the root itself, owners and modes, acting as another
 * account on a thread, and the pause points, which keep their settings in the environment.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/account.h"
#include "platform/fsidentity.h"
#include "testsupport.h"

namespace qova::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;

// What lstat tells about an entry, so a link is described as itself and not as its target.
struct Facts {
  unsigned mode = 0;
  uid_t uid = 0;
  ino_t ino = 0;
  bool link = false;
};
Facts factsOf(const stdfs::path& p) {
  struct stat st {};
  // A missing entry gives all-zero facts instead of a failed test. The callers compare with
  // nonzero modes or a known link state, so a vanished canary still shows up as a changed mode: 0
  // is not 0600.
  if (::lstat(p.c_str(), &st) != 0) return {};
  // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits.
  return {st.st_mode & 07777, st.st_uid, st.st_ino, S_ISLNK(st.st_mode)};
}

// A root R holding a/b/f, and beside it an outside tree O/a/b/f of the
// same shape that nothing done beneath R may touch. A row plants a link in
// place of one element of "a/b/f", pointing at the outside element of the
// same place, and then runs one step on "a/b/f" (or beneath it).
struct Layout {
  // tmp has to be declared first, since members are initialised in order of declaration and the
  // two paths below are built from it.
  TempDir tmp;
  stdfs::path root = tmp.path() / "root";
  stdfs::path outside = tmp.path() / "outside";
  Layout() {
    writeText(root / "a/b/f", "inside");
    writeText(outside / "a/b/f", "canary");
    // A fixed mode makes the later comparison independent of the umask. It also differs from the
    // 0666 that the "set the mode" step asks for, so a followed link would be noticed.
    stdfs::permissions(outside / "a/b/f", stdfs::perms(0600));
  }
  void linkAt(const std::string& prefix) {
    // The real element has to go before a link can take its name. With prefix "a/b" the root keeps
    // "a", loses b and f, and gets root/a/b pointing at outside/a/b, so a followed a/b/f would end
    // at the canary.
    stdfs::remove_all(root / prefix);
    stdfs::create_symlink(outside / prefix, root / prefix);
  }
  // What differs in the outside tree from how it was made.
  std::string outsideChanges() const {
    std::string out;
    if (readText(outside / "a/b/f") != "canary") out += " canary bytes changed;";
    if (factsOf(outside / "a/b/f").mode != 0600) out += " canary mode changed;";
    // The canary was made by this process, so its effective uid is the expected owner. The "set
    // the owner" step would turn it into 65534 if it went through a link.
    if (factsOf(outside / "a/b/f").uid != ::geteuid()) out += " canary owner changed;";
    size_t n = 0;
    for (auto it = stdfs::recursive_directory_iterator(outside); it != stdfs::recursive_directory_iterator(); ++it) ++n;
    // The untouched tree has three entries: a, a/b and a/b/f. A folder made or a file moved
    // through a link changes that count.
    if (n != 3) out += " entries added or removed outside;";
    return out;
  }
};

// Drops the value and keeps the error, so that reads, opens and listings fit the one signature a
// Step has.
template <class T>
Status statusOf(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

struct Step {
  const char* name;
  std::function<Status(const RootFolder&)> run;
};

const std::vector<Step>& steps() {
  // Built once, on the first call. Replacing a file is left out because it may succeed when the
  // link is the last element; runLinkTable checks it in a loop of its own. Some rows treat the
  // file a/b/f as a folder and could not succeed anyway, which is why the error kind is checked as
  // well as the failure.
  static const std::vector<Step> kSteps = {
      {"read", [](const RootFolder& r) { return statusOf(r.readFile("a/b/f")); }},
      {"open for reading", [](const RootFolder& r) { return statusOf(r.openRead("a/b/f")); }},
      {"write keeping an existing entry",
       [](const RootFolder& r) { return r.writeFile("a/b/f", "new", {.mode = 0644, .existing = Existing::Keep}); }},
      {"make a folder beneath", [](const RootFolder& r) { return r.makeFolder("a/b/f/sub", 0755); }},
      {"make folders", [](const RootFolder& r) { return r.makeFolders("a/b/f/sub/subsub", 0755); }},
      {"set the mode", [](const RootFolder& r) { return r.setMode("a/b/f", 0666); }},
      {"set the owner", [](const RootFolder& r) { return r.setOwner("a/b/f", {.uid = 65534, .gid = 65534}); }},
      {"list", [](const RootFolder& r) { return statusOf(r.list("a/b/f")); }},
      {"open a folder", [](const RootFolder& r) { return statusOf(r.openFolder("a/b/f")); }},
      {"rename", [](const RootFolder& r) { return r.rename("a/b/f", "moved"); }},
  };
  return kSteps;
}

// Runs every step against a link at every element; returns the rows that
// went wrong (empty when all held).
std::vector<std::string> runLinkTable() {
  std::vector<std::string> wrong;
  for (const std::string prefix : {"a", "a/b", "a/b/f"}) {
    for (const Step& step : steps()) {
      // Each row gets a fresh tree, because a step may change it: the rename moves the planted
      // link away.
      Layout l;
      l.linkAt(prefix);
      auto root = RootFolder::open(l.root.string());
      if (!root) {
        wrong.push_back(prefix + ": open root: " + root.error().message());
        continue;
      }
      const std::string row = std::string("link at ") + prefix + ", " + step.name + ": ";
      Status st = step.run(*root);
      const bool lastIsLink = prefix == "a/b/f";
      // A link as the last element is moved as itself by a rename, which
      // follows nothing; every other step refuses it.
      const bool mayPass = lastIsLink && std::string(step.name) == "rename";
      if (st && !mayPass) wrong.push_back(row + "succeeded");
      if (!st && mayPass) wrong.push_back(row + st.error().message());
      // With a link further up, the refusal has to be Permission, which tells a refused link from
      // a plain "not found" or "not a folder". For a link as the last element the kind is left
      // open.
      if (!st && !lastIsLink && !st.error().is(ErrorKind::Permission)) {
        wrong.push_back(row + "wrong error: " + st.error().message());
      }
      // Checked even when the step failed, since it could have changed something outside before it
      // reported the error.
      if (std::string changes = l.outsideChanges(); !changes.empty()) wrong.push_back(row + changes);
    }
  }
  // Replacing: the link itself gives way to the new file.
  for (const std::string prefix : {"a", "a/b", "a/b/f"}) {
    Layout l;
    l.linkAt(prefix);
    auto root = RootFolder::open(l.root.string());
    // The failed open is wrapped in a Status so that both arms of the conditional have one type,
    // and it is then reported like a failed write.
    Status st = root ? root->writeFile("a/b/f", "new", {.mode = 0640}) : Status(std::unexpected(root.error()));
    const std::string row = "link at " + prefix + ", replace: ";
    if (prefix == "a/b/f") {
      if (!st) wrong.push_back(row + st.error().message());
      // Both halves are needed: new text read through a link that is still there would mean the
      // outside file was written.
      if (factsOf(l.root / "a/b/f").link || readText(l.root / "a/b/f") != "new") wrong.push_back(row + "not replaced");
    } else if (st) {
      wrong.push_back(row + "succeeded");
    }
    if (std::string changes = l.outsideChanges(); !changes.empty()) wrong.push_back(row + changes);
  }
  return wrong;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The parameter picks the way paths are resolved: true forces the walk element by element. The
// switch outlives a single test, so TearDown sets it back to false, which also happens after a
// failed assertion.
class Resolution : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { forceElementWalk(GetParam()); }
  void TearDown() override { forceElementWalk(false); }
};

TEST_P(Resolution, ALinkAtAnyElementIsNeverFollowed) {
  auto wrong = runLinkTable();
  EXPECT_TRUE(wrong.empty()) << joinLines(wrong);
}

TEST_P(Resolution, APathThatClimbsOutIsRefusedBeforeAnythingIsTouched) {
  // Each path names the outside canary, which exists, so it would resolve if climbing were
  // allowed. The second goes down to depth 1 with "a", back to 0 and then to -1 at the second
  // "..", which is where it leaves the root.
  for (const char* rel : {"../outside/a/b/f", "a/../../outside/a/b/f", "a/b/../../../outside/a/b/f"}) {
    Layout l;
    auto root = RootFolder::open(l.root.string());
    ASSERT_TRUE(root) << root.error().message();
    auto read = root->readFile(rel);
    ASSERT_FALSE(read) << rel;
    EXPECT_EQ(read.error().kind(), ErrorKind::Invalid) << read.error().message();
    EXPECT_NE(read.error().message().find("leaves its folder"), std::string::npos) << read.error().message();
    // The changing calls get the same paths, and the canary check after them shows that the
    // refusal came before any effect.
    EXPECT_FALSE(root->writeFile(rel, "new")) << rel;
    EXPECT_FALSE(root->setMode(rel, 0666)) << rel;
    EXPECT_FALSE(root->removeTree(rel)) << rel;
    EXPECT_EQ(l.outsideChanges(), "") << rel;
  }
}

TEST_P(Resolution, AnExistingFileAtTheNameIsReplacedWholeOrKept) {
  Layout l;
  auto root = RootFolder::open(l.root.string());
  ASSERT_TRUE(root) << root.error().message();
  // Remembered to show later that the name moved on to another file. Equal text and mode alone
  // could not tell a replacement from a rewrite in place.
  const ino_t before = factsOf(l.root / "a/b/f").ino;
  auto kept = root->writeFile("a/b/f", "other", {.existing = Existing::Keep});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), ErrorKind::Exists) << kept.error().message();
  EXPECT_EQ(readText(l.root / "a/b/f"), "inside");

  ASSERT_TRUE(root->writeFile("a/b/f", "replaced", {.mode = 0640}));
  EXPECT_EQ(readText(l.root / "a/b/f"), "replaced");
  EXPECT_EQ(factsOf(l.root / "a/b/f").mode, 0640u);
  EXPECT_NE(factsOf(l.root / "a/b/f").ino, before) << "a new file takes the name, the old one is never rewritten";
  // No temporary file stays behind.
  size_t n = 0;
  // Just "f" is expected in the folder, so a leftover temporary file would make the count 2.
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(l.root / "a/b")) ++n;
  EXPECT_EQ(n, 1u);

  stdfs::create_directory(l.root / "a/b/d");
  EXPECT_FALSE(root->writeFile("a/b/d", "x")) << "a folder at the name stays";
  EXPECT_TRUE(stdfs::is_directory(l.root / "a/b/d"));
  // Writing a file does not make its missing parent folders; makeFolders is the call for that.
  auto missingFolder = root->writeFile("a/nope/f", "x");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().kind(), ErrorKind::NotFound) << missingFolder.error().message();
}

TEST_P(Resolution, ANewFileTakesItsNameOnlyWhenCommitted) {
  Layout l;
  auto root = RootFolder::open(l.root.string());
  ASSERT_TRUE(root);
  {
    // The inner scope destroys the new file without a commit. The four bytes already written must
    // vanish with it and leave the old text under the name.
    auto dropped = root->createFile("a/b/f", {.mode = 0600});
    ASSERT_TRUE(dropped) << dropped.error().message();
    ASSERT_TRUE(writeAll(dropped->fd(), "half", 4, dropped->path()));
  }
  EXPECT_EQ(readText(l.root / "a/b/f"), "inside") << "an uncommitted file never takes the name";
  auto out = root->createFile("a/b/f", {.mode = 0600});
  ASSERT_TRUE(out);
  ASSERT_TRUE(writeAll(out->fd(), "whole", 5, out->path()));
  // All the data is written by now, yet readers of the name still get the old text until commit.
  EXPECT_EQ(readText(l.root / "a/b/f"), "inside");
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(readText(l.root / "a/b/f"), "whole");
  EXPECT_EQ(factsOf(l.root / "a/b/f").mode, 0600u);
  size_t n = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(l.root / "a/b")) ++n;
  EXPECT_EQ(n, 1u) << "no temporary file stays behind";
}

TEST_P(Resolution, ListingAndFactsDescribeLinksAsThemselves) {
  Layout l;
  stdfs::create_symlink(l.outside / "a", l.root / "a/ln");
  stdfs::create_directory(l.root / "a/dir");
  auto root = RootFolder::open(l.root.string());
  ASSERT_TRUE(root);
  auto entries = root->list("a");
  ASSERT_TRUE(entries) << entries.error().message();
  // The entries are "b" from the Layout plus the two made above. The checks by index also pin the
  // order by name: b, dir, ln.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_TRUE((*entries)[0].facts.folder());
  EXPECT_EQ((*entries)[1].name, "dir");
  EXPECT_EQ((*entries)[2].name, "ln");
  EXPECT_TRUE((*entries)[2].facts.link());
  auto facts = root->stat("a/ln");
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // the entry exists. Both have to be tested before the facts are used.
  ASSERT_TRUE(facts && *facts);
  EXPECT_TRUE((*facts)->link());
  auto missing = root->stat("a/nothing/deeper");
  // A missing entry, even below a missing folder, is a successful lookup with an empty answer and
  // not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The empty path stands for the root folder itself.
  auto self = root->stat("");
  ASSERT_TRUE(self && *self);
  EXPECT_TRUE((*self)->folder());
}

TEST_P(Resolution, RemovingATreeRemovesLinksAsThemselves) {
  Layout l;
  stdfs::create_symlink(l.outside / "a", l.root / "a/b/ln");
  auto root = RootFolder::open(l.root.string());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->removeTree("a"));
  // symlink_status does not follow links, so a link left dangling at the name would still count as
  // existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(l.root / "a")));
  // Had the removal gone through "ln", the outside tree would have lost its canary.
  EXPECT_EQ(l.outsideChanges(), "");
  EXPECT_TRUE(root->removeTree("a")) << "a missing entry is fine";
}

INSTANTIATE_TEST_SUITE_P(BothForms, Resolution, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ElementWalk" : "Openat2"; });

// Runs the link table in a child whose kernel answers openat2 with `code`
// (a seccomp filter), as an old kernel or a container's filter does.
void runWithOpenat2Failing(int code) {
  // A seccomp filter cannot be taken off again, so it goes into a child process and the other
  // tests keep their openat2.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The program loads the call number and compares it with openat2. On a match the jump offset 0
    // goes to the next line, which returns the error; otherwise the offset 1 skips that line and
    // lands on the allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(code) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length counts instructions, not bytes; here it is 4.
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // No-new-privileges has to be set first, or the kernel refuses the filter to a process without
    // the needed capability.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(3);
    }
    // Proves that the filter answers before the table relies on it. A working openat2 would reject
    // the size 0 with EINVAL, which is neither of the codes used here.
    if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != code) ::_exit(4);
    auto wrong = runLinkTable();
    // Ordinary work goes on through the walk.
    Layout l;
    auto root = RootFolder::open(l.root.string());
    if (!root || !root->writeFile("a/b/g", "walked") || readText(l.root / "a/b/g") != "walked") {
      wrong.push_back("plain write failed");
    }
    // Failed expectations in the child would not reach the parent's test result, so the rows go to
    // stderr and the outcome travels in the exit code.
    if (!wrong.empty()) ::fprintf(stderr, "%s", joinLines(wrong).c_str());
    ::_exit(wrong.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: rows went wrong (above); 3: no filter; 4: openat2 not filtered";
}

TEST(Openat2Missing, TheWalkTakesOverOnENOSYS) { runWithOpenat2Failing(ENOSYS); }
// EPERM can also be a real refusal, so this case shows that the walk is still tried when openat2
// itself gives it.
TEST(Openat2Missing, TheWalkTakesOverOnEPERM) { runWithOpenat2Failing(EPERM); }

// The root's own path: a link on the way is followed only when nobody but
// root (or the process's own account) could have planted or changed it.
TEST(OpenRoot, FollowsOnlyLinksThatNoOtherAccountCanChange) {
  Layout l;
  // Under a folder everyone may write in (the temporary folder): refused.
  stdfs::create_symlink(l.root, l.tmp.path() / "via");
  auto refused = RootFolder::open((l.tmp.path() / "via").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Permission);
  EXPECT_NE(refused.error().message().find("reached through symbolic link"), std::string::npos)
      << refused.error().message();
  // Here the link is in the middle of the path, with "b" below it, while "via" above was the last
  // element.
  stdfs::create_symlink(l.root / "a", l.root / "toa");
  // The temporary folder itself is writable by everyone: a link below it
  // is refused however deep.
  EXPECT_FALSE(RootFolder::open((l.root / "toa/b").string()));

  // A chain of folders only this account can change: the link is followed.
  const stdfs::path own = qova::testing::buildDir() / "beneath-own";
  // Clears what an interrupted earlier run may have left; create_symlink would fail on an existing
  // "current".
  stdfs::remove_all(own);
  stdfs::create_directories(own / "releases/7");
  // The target is relative, so it is resolved from the folder that holds the link and gives
  // own/releases/7.
  stdfs::create_symlink("releases/7", own / "current");
  // Goes from the folder up to just below the filesystem root, as one loose ancestor is enough to
  // let another account swap the chain. The mask 022 picks the write bits of group and others:
  // 0775 & 022 is 020, so such a folder skips the test.
  for (stdfs::path p = own; p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
      stdfs::remove_all(own);
      GTEST_SKIP() << p << " may be changed by other accounts";
    }
  }
  auto followed = RootFolder::open((own / "current").string());
  ASSERT_TRUE(followed) << followed.error().message();
  // The write goes through the opened root, and finding x in releases/7 shows which folder the
  // link led to.
  ASSERT_TRUE(followed->writeFile("x", "1"));
  EXPECT_EQ(readText(own / "releases/7/x"), "1");
  stdfs::remove_all(own);
}

TEST(OpenRoot, CreatesTheMissingFoldersWithTheMode) {
  TempDir tmp;
  ::mode_t old = ::umask(077);
  // Under the umask 077 a plain mkdir with 0751 would give 0700, so the exact mode has to be set
  // apart from the creation. The mask is restored before the first assertion can leave the test.
  auto root = RootFolder::open((tmp.path() / "x/y").string(), true, 0751);
  ::umask(old);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(factsOf(tmp.path() / "x").mode, 0751u);
  EXPECT_EQ(factsOf(tmp.path() / "x/y").mode, 0751u);
  stdfs::create_symlink(tmp.path() / "x", tmp.path() / "l");
  // Creating missing folders does not relax the link rule: "z" must not appear in the folder that
  // "l" points to.
  EXPECT_FALSE(RootFolder::open((tmp.path() / "l/z").string(), true));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "x/z"));
  writeText(tmp.path() / "file", "");
  auto notDir = RootFolder::open((tmp.path() / "file").string());
  ASSERT_FALSE(notDir);
  EXPECT_NE(notDir.error().message().find("not a directory"), std::string::npos) << notDir.error().message();
}

TEST(OwnerAndMode, AreSetOnTheEntryItself) {
  // Giving entries to other ids needs root, so the test depends on this check coming first.
  QOVA_REQUIRE_ROOT();
  Layout l;
  auto root = RootFolder::open(l.root.string());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->makeFolders("a/up/loads", 0750, {.uid = 65534, .gid = 65534}));
  EXPECT_EQ(factsOf(l.root / "a/up/loads").uid, 65534u);
  EXPECT_EQ(factsOf(l.root / "a/up/loads").mode, 0750u);
  ASSERT_TRUE(root->writeFile("a/secret", "pw", {.mode = 0640, .owner = {.uid = 0, .gid = 65534}}));
  // Facts holds no group, so this check calls stat directly.
  struct stat st {};
  ASSERT_EQ(::stat((l.root / "a/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(root->setMode("a/secret", 0600));
  // Just the uid is given. The mode is read after this call, so the test also shows that 0600
  // outlives the change of owner.
  ASSERT_TRUE(root->setOwner("a/secret", {.uid = 65534}));
  EXPECT_EQ(factsOf(l.root / "a/secret").mode, 0600u);
  EXPECT_EQ(factsOf(l.root / "a/secret").uid, 65534u);
  ASSERT_TRUE(root->setMode("", 0711)) << "the root itself";
  EXPECT_EQ(factsOf(l.root).mode, 0711u);
}

TEST(FileIdentity, TheAccountsOwnAccessOnOneThreadOnly) {
  QOVA_REQUIRE_ROOT();
  auto nobody = lookupAccount("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  TempDir tmp;
  // The account must be able to make a file in the folder, while the secret inside stays closed to
  // it through its own mode 0600.
  stdfs::permissions(tmp.path(), stdfs::perms(0777));
  writeText(tmp.path() / "secret", "root only");
  stdfs::permissions(tmp.path() / "secret", stdfs::perms(0600));
  stdfs::create_symlink(tmp.path() / "secret", tmp.path() / "ln");
  std::string seen;
  auto st = withFileIdentity(*nobody, [&]() -> Status {
    auto root = RootFolder::open(tmp.path().string());
    if (!root) return std::unexpected(root.error());
    auto secret = root->readFile("secret");
    // Keeps either the text or the error message. If the read wrongly succeeded, the check below
    // would find the file's text where it expects "permission denied".
    seen = secret ? *secret : secret.error().message();
    // Made as the account: no hand-over needed.
    return root->writeFile("made", "by nobody", {.mode = 0640});
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(seen.find("permission denied"), std::string::npos) << seen;
  // The owner shows that the file was created under the borrowed identity.
  EXPECT_EQ(factsOf(tmp.path() / "made").uid, static_cast<uid_t>(nobody->uid));
  // This thread kept root's access.
  EXPECT_EQ(readText(tmp.path() / "secret"), "root only");
  // setfsuid returns the previous id, and -1 is not a valid one, so the call changes nothing and
  // reads the current value. It has to be 0, root's own.
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
}

TEST(PausePoint, WaitsForTheReleaseOnlyWhenNamed) {
  // The variables are set before the second thread starts and removed after it is joined, since
  // changing the environment while another thread reads it is a data race. The blank in "other,
  // here" checks that names are trimmed.
  TempDir tmp;
  ::setenv(std::string(kPauseDirEnv).c_str(), tmp.path().c_str(), 1);
  ::setenv(std::string(kPauseAtEnv).c_str(), "other, here", 1);
  pausePoint("elsewhere");  // returns at once: not named
  EXPECT_FALSE(stdfs::exists(tmp.path() / "elsewhere.reached"));
  std::atomic<bool> passed{false};
  // pausePoint blocks its caller, so it needs a thread of its own while this one plays the
  // controller.
  std::thread t([&] {
    pausePoint("here");
    passed = true;
  });
  while (!stdfs::exists(tmp.path() / "here.reached")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The ".reached" file is there but no release has been given, so the thread must still be
  // waiting. This has to be checked before the release file is written.
  EXPECT_FALSE(passed.load());
  writeText(tmp.path() / "here.release", "");
  t.join();
  EXPECT_TRUE(passed.load());
  ::unsetenv(std::string(kPauseDirEnv).c_str());
  ::unsetenv(std::string(kPauseAtEnv).c_str());
}

}  // namespace
}  // namespace qova::platform::fs
