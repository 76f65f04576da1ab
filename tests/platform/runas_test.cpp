/*
 * Checks that a Command with a user or group runs under that account, and that lookPathFor() finds
 * only programs which that account can run. Switching accounts takes root, so each test begins
 * with QOVA_REQUIRE_ROOT(). The accounts and numbers expected are the usual Debian ones, such as
 * www-data with id 33. The last test changes PATH for the whole process and restores it through a
 * guard.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/account.h"
#include "platform/process.h"
#include "testsupport.h"

namespace qova::platform {
namespace {

using qova::testing::readText;
using qova::testing::TempDir;

// Program and arguments are overwritten, so only the other settings of the given command count,
// here user and group. The unquoted echo joins the three answers with single spaces, as in
// "www-data nogroup 33".
std::string idsOf(Command cmd) {
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "echo $(id -un) $(id -gn) $(id -u)"};
  auto r = run(Context::background(), cmd);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::string(trimSpace(r->output)) : "";
}

TEST(runAs, ChildRunsUnderTheNamedAccount) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("id");
  // An empty group means the account's own primary group, and a named one replaces it while the
  // user id stays. With both empty the child remains root.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"nobody", "", "nobody nogroup 65534"},
      {"www-data", "", "www-data www-data 33"},
      {"www-data", "nogroup", "www-data nogroup 33"},
      {"", "", "root root 0"},
  };
  for (const auto& [user, group, want] : cases) {
    EXPECT_EQ(idsOf(Command{.user = user, .group = group}), want) << user << ":" << group;
  }
}

TEST(runAs, OutputFileIsStillWrittenAndOwnedByUs) {
  QOVA_REQUIRE_ROOT();
  TempDir dir;
  auto p =
      start(Command{.program = "/bin/sh", .args = {"-c", "id -un"}, .outputFile = dir / "out.log", .user = "nobody"});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->wait(Context::background()));
  // The one word shows both that the child had switched accounts and that its output still reached
  // the file.
  EXPECT_EQ(readText(dir / "out.log"), "nobody\n");
}

TEST(runAs, UnknownAccountsAreClearErrors) {
  QOVA_REQUIRE_ROOT();
  auto u = start(Command{.program = "/bin/true", .user = "qova-no-such-user"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "unknown user \"qova-no-such-user\"");
  EXPECT_EQ(u.error().kind(), ErrorKind::NotFound);
  // The user exists here, so the error can only come from the group lookup.
  auto g = start(Command{.program = "/bin/true", .user = "nobody", .group = "qova-no-such-group"});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "unknown group \"qova-no-such-group\"");
}

TEST(runAs, AProgramTheAccountCannotExecuteFailsAtStart) {
  QOVA_REQUIRE_ROOT();
  TempDir dir;
  auto script = dir / "root-only";
  qova::testing::writeText(script, "#!/bin/sh\necho ran\n");
  ::chmod(script.c_str(), 0700);
  // Mode 0700 lets only the owner, root, execute the script. The failure shows that exec happens
  // under the new account, since root could have run it.
  auto p = start(Command{.program = script.string(), .user = "nobody"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec " + script.string() + ": permission denied");
  EXPECT_EQ(p.error().kind(), ErrorKind::Permission);
}

// A search as another account skips the hits it cannot run: one behind a
// root-only folder (a runtime manager's shims in /root), one without its
// execute bit, and a link into a root-only folder; with none left the error
// names the program, the account and what was skipped.
TEST(runAs, ProgramsAreFoundOnlyWhereTheAccountCanRunThem) {
  QOVA_REQUIRE_ROOT();
  TempDir tmp;
  namespace fs = std::filesystem;
  // www-data must be able to pass through the top folder, or it could not reach the program in
  // "open" either.
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path shut = tmp / "shut", plain = tmp / "plain", linked = tmp / "linked", open = tmp / "open";
  for (const auto& dir : {shut, plain, linked, open}) fs::create_directories(dir);
  fs::permissions(shut, fs::perms(0700));
  for (const auto& dir : {plain, linked, open}) fs::permissions(dir, fs::perms(0755));
  // Modes are set explicitly so that the umask has no say. In "shut" the file is runnable but its
  // folder is closed; in "plain" the folder is open but the file has no execute bit.
  for (const auto& [dir, mode] : {std::pair{shut, 0755}, std::pair{plain, 0644}, std::pair{open, 0755}}) {
    qova::testing::writeText(dir / "qova-probe", "#!/bin/sh\n");
    fs::permissions(dir / "qova-probe", fs::perms(mode));
  }
  fs::create_symlink(shut / "qova-probe", linked / "qova-probe");

  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The destructor restores PATH even when a failed ASSERT leaves the test early.
  struct Restore {
    std::string path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{saved};
  const std::string skipped = fmt::format("{}:{}:{}", shut.string(), plain.string(), linked.string());
  ::setenv("PATH", (skipped + ":" + open.string()).c_str(), 1);
  // Run as root, the plain search stops at the first folder, "shut". The search for www-data
  // passes over three entries and takes the fourth.
  EXPECT_EQ(lookPath("qova-probe").value_or(""), (shut / "qova-probe").string());
  EXPECT_EQ(lookPathFor("qova-probe", "www-data").value_or(""), (open / "qova-probe").string());

  ::setenv("PATH", skipped.c_str(), 1);
  auto none = lookPathFor("qova-probe", "www-data");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NotFound));
  // The list names the hits in "shut" and "linked" only; the file in "plain", executable by
  // nobody, is not mentioned.
  EXPECT_EQ(none.error().message(), fmt::format("no \"qova-probe\" on the PATH that www-data can run (skipped: {}, {})",
                                                (shut / "qova-probe").string(), (linked / "qova-probe").string()));
  // A named program is judged as it is.
  auto named = lookPathFor((shut / "qova-probe").string(), "www-data");
  // A path with a slash starts no search, so one that www-data cannot run is a Permission error
  // and not NotFound.
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().is(ErrorKind::Permission)) << named.error().message();
  EXPECT_EQ(lookPathFor((open / "qova-probe").string(), "www-data").value_or(""), (open / "qova-probe").string());
}

}  // namespace
}  // namespace qova::platform
