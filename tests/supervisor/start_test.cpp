// Starting processes: order, output logs, environment, failures of StartAll.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixture.h"
#include "testsupport.h"

namespace qova::supervisor {
namespace {

using namespace testing;
using qova::testing::readText;
using qova::testing::TempDir;

// Each script sleeps 30 seconds, so none should exit on its own while the running states and the
// log order are checked.
TEST(SupervisorStart, OrderAndReverseStop) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  const std::vector<std::string> names = {"db", "cache", "php", "web"};
  for (const auto& n : names) s.Register(shellSpec(n, "sleep 30"));
  ASSERT_TRUE(s.StartAll());
  EXPECT_EQ(log.names("component started"), names);
  for (auto& r : s.Status()) EXPECT_EQ(r.State, kRunning) << r.Name;

  // Called explicitly, while the supervisor is still in scope, so that the stop records and the
  // final rows can be read.
  s.StopAll();
  EXPECT_EQ(log.names("stopping component"), (std::vector<std::string>{"web", "php", "cache", "db"}));
  for (auto& r : s.Status()) {
    EXPECT_EQ(r.State, kStopped) << r.Name;
    EXPECT_EQ(r.PID, 0);
  }
}

// Runs a short-lived script twice and compares the whole log file, so a truncated log, a lost
// stream or a wrong folder or variable would all show up.
TEST(SupervisorStart, OutputAppendsAcrossStartsWithEnvAndDir) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs" / "nested");
  // Both streams are expected in the one log file. The script exits with 0, yet the loop below
  // waits for kFailed: an exit nobody asked for counts as a failure whatever its code.
  Spec spec = shellSpec("echoer", "echo \"out $GREETING $(pwd)\"; echo err >&2; exit 0");
  spec.Dir = dir.path().string();
  spec.Env = {"GREETING=first", "GREETING=hello"};  // the later entry wins
  s.Register(spec);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.Start("echoer"));
    // The first run must have ended before the next Start, because starting a running process does
    // nothing and the log would then hold one run's output instead of two.
    ASSERT_TRUE(eventually([&] { return row(s, "echoer").State == kFailed; }));
  }
  const auto logPath = dir / "logs" / "nested" / "echoer.out.log";
  EXPECT_EQ(s.logPath("echoer"), logPath);
  const std::string line = "out hello " + dir.path().string() + "\nerr\n";
  EXPECT_EQ(readText(logPath), line + line);

  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "logs" / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(SupervisorStart, StartOfRunningProcessChangesNothing) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  s.Register(shellSpec("one", "sleep 30"));
  ASSERT_TRUE(s.Start("one"));
  int pid = row(s, "one").PID;
  ASSERT_TRUE(s.Start("one"));
  EXPECT_EQ(row(s, "one").PID, pid);
  EXPECT_EQ(log.count("component started"), 1);
  s.StopAll();
}

TEST(SupervisorStart, Failures) {
  TempDir dir;
  // A regular file where a parent folder is needed makes creating the log folder fail even for
  // root, which permission bits would not.
  qova::testing::writeText(dir / "file", "not a folder");
  struct Case {
    const char* what;
    std::filesystem::path logDir;
    Spec spec;
    std::string wantPrefix;
    State wantState;
  } cases[] = {
      {"missing executable", dir / "logs",
       [] {
         Spec s;
         s.Name = "ghost";
         s.Path = "/nonexistent/server";
         return s;
       }(),
       "start ghost: ", kFailed},
      {"log folder is a file", dir / "file" / "logs", shellSpec("x", "sleep 30"), "mkdir ", kStopped},
      {"log file is a folder", dir / "logs2", shellSpec("x", "sleep 30"), "open log for x: ", kStopped},
  };
  // A folder already sitting at the log file's own path makes opening it for writing fail, while
  // the log folder itself is fine.
  std::filesystem::create_directories(dir / "logs2" / "x.out.log");
  for (auto& c : cases) {
    // A new supervisor for each case, since two cases share the name "x" and no state may carry
    // over.
    Supervisor s(Logger::discard(), c.logDir);
    s.Register(c.spec);
    auto st = s.Start(c.spec.Name);
    ASSERT_FALSE(st) << c.what;
    // rfind with position 0 can match only at the start, so 0 means the message has the prefix and
    // npos means it does not.
    EXPECT_EQ(st.error().message().rfind(c.wantPrefix, 0), 0u) << c.what << ": " << st.error().message();
    auto r = row(s, c.spec.Name);
    // Failures while preparing the log leave the process kStopped; only a failed launch makes it
    // kFailed.
    EXPECT_EQ(r.State, c.wantState) << c.what;
    if (c.wantState == kFailed) {
      EXPECT_FALSE(r.Err.empty()) << c.what;
    }
  }
}

TEST(SupervisorStart, ThirdOfFiveFailsStopsTheFirstTwoInReverse) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  s.Register(shellSpec("p1", "sleep 30"));
  s.Register(shellSpec("p2", "sleep 30"));
  Spec bad;
  bad.Name = "p3";
  bad.Path = "/nonexistent/p3";
  s.Register(bad);
  s.Register(shellSpec("p4", "sleep 30"));
  s.Register(shellSpec("p5", "sleep 30"));

  auto st = s.StartAll();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("start p3: ", 0), 0u) << st.error().message();
  EXPECT_EQ(log.names("component started"), (std::vector<std::string>{"p1", "p2"}));
  // Only p1 and p2 had started, so the rollback stops p2, then p1, and logs no stop for p3.
  EXPECT_EQ(log.names("stopping component"), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(row(s, "p1").State, kStopped);
  EXPECT_EQ(row(s, "p3").State, kFailed);
  // p4 and p5 were never reached; a registered process that has not been started also reads
  // kStopped.
  EXPECT_EQ(row(s, "p4").State, kStopped);
  EXPECT_EQ(row(s, "p5").State, kStopped);
}

TEST(SupervisorStart, NoHealthAddressIsRunningAtOnce) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  s.Register(shellSpec("plain", "sleep 30"));
  ASSERT_TRUE(s.Start("plain"));
  auto r = row(s, "plain");
  EXPECT_EQ(r.State, kRunning);
  EXPECT_TRUE(alive(r.PID));
  s.StopAll();
  // Uses the PID saved before the stop, as a stopped row reports 0. There is no polling here: the
  // process must be gone by the time StopAll returns.
  EXPECT_FALSE(alive(r.PID));
}

}  // namespace
}  // namespace qova::supervisor
