// The registry: order, replacement, unknown names, status rows.
#include <gtest/gtest.h>

#include "fixture.h"
#include "testsupport.h"

namespace qova::supervisor {
namespace {

using namespace testing;
using qova::testing::TempDir;

TEST(SupervisorRegistry, SameNameTwiceKeepsFirstPlaceWithSecondSpec) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  s.Register(shellSpec("a", "exit 0"));
  s.Register(shellSpec("b", "exit 0"));
  s.Register(shellSpec("a", "sleep 30"));
  auto rows = s.Status();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "a");
  EXPECT_EQ(rows[1].Name, "b");
  EXPECT_EQ(rows[0].State, kStopped);

  // The second spec is the one that runs: it stays up.
  ASSERT_TRUE(s.Start("a"));
  EXPECT_EQ(row(s, "a").State, kRunning);
  s.StopAll();
  EXPECT_EQ(row(s, "a").State, kStopped);
}

TEST(SupervisorRegistry, UnknownNames) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  for (auto st : {s.Start("ghost"), s.Stop("ghost")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown component \"ghost\"");
    EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  }
}

TEST(SupervisorRegistry, StatusRowsAndJSON) {
  TempDir dir;
  FakeClock fake;  // no time passes: the running row's uptime is exactly 0s
  Supervisor s(Logger::discard(), dir / "logs", fake.clock());
  s.Register(shellSpec("up", "sleep 30"));
  s.Register(shellSpec("crash", "echo boom; exit 4"));
  s.Register(shellSpec("clean", "exit 0"));
  s.Register(shellSpec("idle", "exit 0"));
  ASSERT_TRUE(s.Start("up"));
  ASSERT_TRUE(s.Start("crash"));
  ASSERT_TRUE(s.Start("clean"));
  ASSERT_TRUE(eventually([&] { return row(s, "crash").State == kFailed && row(s, "clean").State == kFailed; }));

  auto rows = s.Status();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].State, kRunning);
  EXPECT_GT(rows[0].PID, 0);
  EXPECT_EQ(rows[0].Uptime, "0s");
  EXPECT_EQ(rows[1].Err, "exit status 4");
  EXPECT_EQ(rows[1].PID, 0);
  EXPECT_EQ(rows[1].Uptime, "");
  // An exit with status 0 that nobody asked for is a failure without text.
  EXPECT_EQ(rows[2].State, kFailed);
  EXPECT_EQ(rows[2].Err, "");
  EXPECT_EQ(rows[3].State, kStopped);

  nlohmann::ordered_json j = rows[1];
  EXPECT_EQ(j.dump(), R"({"name":"crash","state":"failed","pid":0,"error":"exit status 4"})");
  j = rows[3];
  EXPECT_EQ(j.dump(), R"({"name":"idle","state":"stopped","pid":0})");
  j = rows[0];
  EXPECT_EQ(j["uptime"], "0s");

  // Stop of a failed process succeeds and changes nothing visible.
  ASSERT_TRUE(s.Stop("crash"));
  EXPECT_EQ(row(s, "crash").State, kFailed);
  s.StopAll();
}

TEST(SupervisorRegistry, UptimeUsesTheClock) {
  TempDir dir;
  FakeClock fake;
  Supervisor s(Logger::discard(), dir / "logs", fake.clock());
  s.Register(shellSpec("up", "sleep 30"));
  ASSERT_TRUE(s.Start("up"));
  fake.advance(std::chrono::seconds(2 * 3600 + 5));
  EXPECT_EQ(row(s, "up").Uptime, "2h0m5s");
  fake.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(row(s, "up").Uptime, "2h0m5s");  // rounded to the nearest second
  fake.advance(std::chrono::milliseconds(2));
  EXPECT_EQ(row(s, "up").Uptime, "2h0m6s");
  s.StopAll();
}

}  // namespace
}  // namespace qova::supervisor
