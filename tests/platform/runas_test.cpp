#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/process.h"
#include "testsupport.h"

namespace qova::platform {
namespace {

using qova::testing::readText;
using qova::testing::TempDir;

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
  EXPECT_EQ(readText(dir / "out.log"), "nobody\n");
}

TEST(runAs, UnknownAccountsAreClearErrors) {
  QOVA_REQUIRE_ROOT();
  auto u = start(Command{.program = "/bin/true", .user = "qova-no-such-user"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "unknown user \"qova-no-such-user\"");
  EXPECT_EQ(u.error().kind(), ErrorKind::NotFound);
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
  auto p = start(Command{.program = script.string(), .user = "nobody"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec " + script.string() + ": permission denied");
  EXPECT_EQ(p.error().kind(), ErrorKind::Permission);
}

}  // namespace
}  // namespace qova::platform
