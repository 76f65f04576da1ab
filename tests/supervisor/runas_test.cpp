// Processes and their stop commands run as the account the spec names.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "testsupport.h"

namespace qova::supervisor {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using qova::testing::TempDir;

TEST(SupervisorRunAs, ServerAndStopCommandRunAsTheAccount) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("/usr/bin/id");
  TempDir dir;
  auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);

  Supervisor s(Logger::discard(), dir / "logs");
  Spec spec = shellSpec("app-site", fmt::format("id -un > {}/server.txt; echo $$ > {}/server.pid; "
                                                "trap '' TERM; while :; do sleep 0.05; done",
                                                shared.string(), shared.string()));
  spec.StopCommand = {"/bin/sh", "-c",
                      fmt::format("id -un > {0}/stop.txt; kill -INT $(cat {0}/server.pid)", shared.string())};
  spec.StopTimeout = 20s;
  spec.User = "nobody";
  s.Register(spec);
  ASSERT_TRUE(s.Start("app-site"));
  ASSERT_TRUE(eventually([&] { return readPid((shared / "server.pid").string()) > 0; }));
  ASSERT_TRUE(s.Stop("app-site"));
  EXPECT_EQ(qova::testing::readText(shared / "server.txt"), "nobody\n");
  // Had the stop command run as anyone else, it could not have written here
  // as "nobody", and its signal would not have ended the server in time.
  EXPECT_EQ(qova::testing::readText(shared / "stop.txt"), "nobody\n");
  EXPECT_EQ(row(s, "app-site").State, kStopped);
}

TEST(SupervisorRunAs, UnknownAccountFailsTheStart) {
  QOVA_REQUIRE_ROOT();
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  Spec spec = shellSpec("x", "sleep 30");
  spec.User = "no-such-account-qova";
  s.Register(spec);
  auto st = s.Start("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("start x: ", 0), 0u) << st.error().message();
  EXPECT_EQ(row(s, "x").State, kFailed);
}

}  // namespace
}  // namespace qova::supervisor
