// Keep-alive restarts: the back-off rule, crash loops, and stops that must
// win over a pending restart.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "supervisor/keepalive.h"
#include "testsupport.h"

namespace qova::supervisor {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using qova::testing::freePort;
using qova::testing::TempDir;

TEST(SupervisorNextBackoff, Table) {
  struct Case {
    Duration previous, uptime, want;
  } cases[] = {
      {0s, 0s, 1s},   {1s, 0s, 2s},   {2s, 1s, 4s},    {8s, 0s, 16s},
      {16s, 0s, 30s}, {30s, 0s, 30s}, {20s, 30s, 30s},  // exactly 30 s of uptime is not "more than"
      {30s, 31s, 1s}, {4s, 45s, 1s},  {0s, 60s, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextBackoff(c.previous, c.uptime), c.want)
        << "previous " << c.previous.count() << " uptime " << c.uptime.count();
  }
}

Spec crasher(const std::string& name) {
  Spec s = shellSpec(name, "exit 3");
  s.KeepAlive = true;
  return s;
}

TEST(SupervisorKeepAlive, CrashLoopBacksOff) {
  TempDir dir;
  LogCapture log;
  FakeClock fake(/*block_after=*/7);
  Supervisor s(log.logger(), dir / "logs", fake.clock());
  s.Register(crasher("worker-q"));
  ASSERT_TRUE(s.Start("worker-q"));
  ASSERT_TRUE(eventually([&] { return fake.sleepCount() == 8; }));
  EXPECT_EQ(fake.sleeps(), (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(log.count("keep-alive restarted", "worker-q"), 7);
  EXPECT_EQ(log.count("component exited unexpectedly", "worker-q"), 8);

  ASSERT_TRUE(s.Stop("worker-q"));  // wakes the parked eighth delay
  ASSERT_TRUE(eventually([&] { return fake.woken() == 1; }));
  EXPECT_EQ(log.count("component started", "worker-q"), 8);
  EXPECT_EQ(row(s, "worker-q").State, kFailed);
}

TEST(SupervisorKeepAlive, LongRunStartsTheBackoffOver) {
  TempDir dir;
  FakeClock fake;
  Supervisor s(Logger::discard(), dir / "logs", fake.clock());
  // Crashes each time the test drops the file "go".
  const auto go = dir / "go";
  Spec spec =
      shellSpec("worker-b", fmt::format("while [ ! -f {0} ]; do sleep 0.02; done; rm {0}; exit 1", go.string()));
  spec.KeepAlive = true;
  s.Register(spec);
  ASSERT_TRUE(s.Start("worker-b"));
  auto crash = [&](size_t sleepsAfter) {
    qova::testing::writeText(go, "");
    return eventually([&] { return fake.sleepCount() == sleepsAfter && row(s, "worker-b").State == kRunning; });
  };
  ASSERT_TRUE(crash(1));
  ASSERT_TRUE(crash(2));
  ASSERT_TRUE(crash(3));
  fake.advance(31s);  // this run lasts more than 30 s
  ASSERT_TRUE(crash(4));
  ASSERT_TRUE(crash(5));
  EXPECT_EQ(fake.sleeps(), (std::vector<Duration>{1s, 2s, 4s, 1s, 2s}));
  s.StopAll();
}

TEST(SupervisorKeepAlive, RestartedWorkerServesAgain) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");  // real clock: first delay is 1 s
  int port = freePort();
  // The listener must outlive the health poll even on a loaded machine, or
  // the first start itself fails; it then quits so keep-alive brings it back.
  Spec spec = listenerSpec("worker-web", port, {"--exit-after-ms", "2000"});
  spec.KeepAlive = true;
  s.Register(spec);
  ASSERT_TRUE(s.Start("worker-web"));
  int first = row(s, "worker-web").PID;
  ASSERT_TRUE(eventually([&] { return log.count("keep-alive restarted", "worker-web") >= 1; }));
  EXPECT_NE(row(s, "worker-web").PID, first);
  s.StopAll();
  EXPECT_EQ(row(s, "worker-web").State, kStopped);
}

TEST(SupervisorKeepAlive, NonWorkerStaysFailed) {
  TempDir dir;
  LogCapture log;
  FakeClock fake;
  Supervisor s(log.logger(), dir / "logs", fake.clock());
  Spec spec = shellSpec("nginx", "exit 1");
  s.Register(spec);
  ASSERT_TRUE(s.Start("nginx"));
  ASSERT_TRUE(eventually([&] { return row(s, "nginx").State == kFailed; }));
  // Give a wrongly scheduled restart every chance to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.sleepCount(), 0u);
  EXPECT_EQ(log.count("component started", "nginx"), 1);
  EXPECT_EQ(row(s, "nginx").Err, "exit status 1");
}

TEST(SupervisorKeepAlive, StopDuringTheDelayCancelsAndStartReenables) {
  TempDir dir;
  LogCapture log;
  FakeClock fake(/*block_after=*/0);  // every delay parks until a stop
  Supervisor s(log.logger(), dir / "logs", fake.clock());
  s.Register(crasher("worker-a"));
  ASSERT_TRUE(s.Start("worker-a"));
  ASSERT_TRUE(eventually([&] { return fake.sleepCount() == 1; }));
  ASSERT_TRUE(s.Stop("worker-a"));
  ASSERT_TRUE(eventually([&] { return fake.woken() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("component started", "worker-a"), 1);
  EXPECT_EQ(log.count("keep-alive restarted", "worker-a"), 0);

  // A later start clears the stop request: the next crash is restarted again.
  ASSERT_TRUE(s.Start("worker-a"));
  ASSERT_TRUE(eventually([&] { return fake.sleepCount() == 2; }));
  EXPECT_EQ(fake.sleeps()[1], 2s);  // the back-off carries over
  s.StopAll();
}

// A stop racing the restart must win every time: after Stop returns, the
// worker is never started again.
TEST(SupervisorKeepAlive, StopAlwaysWinsOverARestart) {
  TempDir dir;
  for (int round = 0; round < 15; ++round) {
    LogCapture log;
    FakeClock fake;  // restarts follow each crash at once
    auto s = std::make_unique<Supervisor>(log.logger(), dir / "logs", fake.clock());
    Spec spec = shellSpec("worker-r", "exit 1");
    spec.KeepAlive = true;
    s->Register(spec);
    ASSERT_TRUE(s->Start("worker-r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    ASSERT_TRUE(s->Stop("worker-r"));
    const int started = log.count("component started", "worker-r");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count("component started", "worker-r"), started) << "round " << round;
    EXPECT_NE(row(*s, "worker-r").State, kRunning) << "round " << round;
  }
}

}  // namespace
}  // namespace qova::supervisor
