// The pieces the runtimes share: the package-tool runner's failure text,
// digests with optional lock files, and stamps.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "appdeps/appdeps.h"
#include "base/file.h"
#include "testsupport.h"
#include "tools.h"

namespace qova::appdeps {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using qova::testing::writeText;

TEST(AppDeps, FailedRunNamesTheWordsTheCauseAndTheTrimmedOutput) {
  TempDir dir;
  // The script prints its word with spaces on both sides and exits with 3. The expected message
  // joins the command's words with single spaces, then adds ": exit status 3: " and the output
  // without the outer spaces, so nothing of the padding is left.
  qova::testing::fakeTool(dir / "tool", dir / "rec", "echo '  broken  '; exit 3");
  auto st = run(Context::background(), {(dir / "tool").string(), "install", "-r", "x"}, "", {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), (dir / "tool").string() + " install -r x: exit status 3: broken");
  // A bare name with no slash has to be found through PATH, and an empty folder and no extra
  // variables are accepted.
  EXPECT_TRUE(run(Context::background(), {"true"}, "", {}, {}));
}

TEST(AppDeps, RunUsesTheFolderAndTheExtraEnvironment) {
  TempDir dir;
  // The body appends to the same record file as the script's first line. The record therefore
  // holds the arguments, the working folder and the variable in that order, one per line, and one
  // comparison checks all three.
  qova::testing::fakeTool(
      dir / "tool", dir / "rec",
      "pwd >> '" + (dir / "rec").string() + "'; echo \"$QOVA_X\" >> '" + (dir / "rec").string() + "'");
  ASSERT_TRUE(run(Context::background(), {(dir / "tool").string(), "a"}, dir.path().string(), {"QOVA_X=yes"}, {}));
  EXPECT_EQ(qova::testing::calls(dir / "rec"), (std::vector<std::string>{"a", dir.path().string(), "yes"}));
}

TEST(AppDeps, DigestCoversTheDeclarationThenItsLocks) {
  TempDir dir;
  writeText(dir / "decl", "ab");
  writeText(dir / "lock", "c");
  std::vector<std::string> lock = {(dir / "lock").string()};
  std::vector<std::string> missing = {(dir / "none").string()};
  // sha256("abc") and sha256("ab").
  EXPECT_EQ(digest((dir / "decl").string(), lock).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A lock that does not exist adds nothing, so the result equals the hash of the declaration
  // alone. With the lock present the hash is that of the plain bytes "ab" followed by "c", so no
  // file name or separator goes into it.
  EXPECT_EQ(digest((dir / "decl").string(), missing).value(),
            "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  // Unlike a lock, the declaration is required: when it is missing the call fails, and the error
  // kind lets a caller tell this from other failures.
  auto none = digest((dir / "none").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
}

// The app's account can put a link to a file it cannot read, or a FIFO
// that would stall the daemon, in place of a declaration or a lock file:
// neither is read.
TEST(AppDeps, DigestReadsNoLinkAndNoFifo) {
  TempDir dir;
  writeText(dir / "decl", "ab");
  writeText(dir / "secret", "c");
  // The target is an ordinary readable file, so permissions do not hide a mistake here: following
  // the link would give sha256("abc") instead of sha256("ab").
  fs::create_symlink(dir / "secret", dir / "lock-link");
  // Opening a FIFO for reading normally waits until a writer comes. None does here, so a digest
  // that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir / "lock-fifo").c_str(), 0644), 0);
  std::vector<std::string> locks = {(dir / "lock-link").string(), (dir / "lock-fifo").string()};
  // sha256("ab"): both count as empty.
  EXPECT_EQ(digest((dir / "decl").string(), locks).value(),
            "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  fs::create_symlink(dir / "secret", dir / "decl-link");
  // A link in place of the declaration is an error, where one in place of a lock only counts as
  // empty.
  EXPECT_FALSE(digest((dir / "decl-link").string()));
}

TEST(AppDeps, StampsMatchTrimmedAndAreWrittenWithTheirFolder) {
  TempDir dir;
  // Neither "state" nor "site" exists yet. The first match has to be false rather than an error,
  // and writeStamp has to create both folders.
  std::string stamp = (dir / "state" / "site" / "x.sha").string();
  EXPECT_FALSE(stampMatches(stamp, "abc"));
  ASSERT_TRUE(writeStamp(stamp, "abc", true));
  EXPECT_EQ(readFile(stamp).value(), "abc");
  EXPECT_TRUE(stampMatches(stamp, "abc"));
  // The line break is cut off before the comparison, so a stamp file that ends in one still
  // matches.
  writeText(stamp, "abc\n");
  EXPECT_TRUE(stampMatches(stamp, "abc"));
  EXPECT_FALSE(stampMatches(stamp, "abd"));
}

TEST(AppDeps, ScriptTestAndSearchPathJoin) {
  struct Case {
    std::string path;
    bool script;
  };
  // The ending is compared without regard to case and only at the end of the whole path: in
  // "a.cmd/npm" it belongs to the folder, so the program is no script.
  for (const auto& c : std::vector<Case>{
           {"npm.cmd", true}, {"C:\\x\\rails.BAT", true}, {"node.exe", false}, {"a.cmd/npm", false}, {"npm", false}}) {
    EXPECT_EQ(isWinScript(c.path), c.script) << c.path;
  }
  // An empty side must not leave a colon behind, because an empty entry in PATH means the current
  // folder.
  EXPECT_EQ(pathJoin("a", "b"), "a:b");
  EXPECT_EQ(pathJoin("", "b"), "b");
  EXPECT_EQ(pathJoin("a", ""), "a");
}

}  // namespace
}  // namespace qova::appdeps
