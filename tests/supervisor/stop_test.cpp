// Stopping processes: stop commands, the tree stop, the hard kill after the
// limit, grandchildren and zombies.
#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fixture.h"
#include "testsupport.h"

namespace qova::supervisor {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using qova::testing::TempDir;

// A child that writes its id and then waits; TERM ends it unless trapped.
Spec pidWriter(const std::string& name, const std::filesystem::path& pidFile, bool trapTerm = false) {
  std::string script = fmt::format("echo $$ > {}; ", pidFile.string());
  if (trapTerm) script += "trap '' TERM; ";
  script += "while :; do sleep 0.05; done";
  return shellSpec(name, script);
}

TEST(SupervisorStop, StopCommandIsUsedFirst) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  // TERM is trapped: only the stop command's own signal can end it in time.
  Spec spec = pidWriter("db", dir / "db.pid", /*trap_term=*/true);
  spec.StopCommand = {
      "/bin/sh", "-c",
      fmt::format("echo \"$MARK\" > {}; kill -INT $(cat {})", (dir / "stopped").string(), (dir / "db.pid").string())};
  spec.Env = {"MARK=graceful"};
  spec.StopTimeout = 20s;
  s.Register(spec);
  ASSERT_TRUE(s.Start("db"));
  ASSERT_TRUE(eventually([&] { return readPid((dir / "db.pid").string()) > 0; }));
  ASSERT_TRUE(s.Stop("db"));
  EXPECT_EQ(qova::testing::readText(dir / "stopped"), "graceful\n");
  EXPECT_EQ(row(s, "db").State, kStopped);
  EXPECT_EQ(log.count("graceful stop command failed, will signal/kill"), 0);
  EXPECT_EQ(log.count("component did not stop in time, killing"), 0);
}

TEST(SupervisorStop, StopArgsRunThePathAgain) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  // /bin/sh -c SCRIPT as the server; /bin/sh -c STOPSCRIPT as its stop.
  Spec spec = pidWriter("web", dir / "web.pid", /*trap_term=*/true);
  spec.StopArgs = {"-c", fmt::format("kill -INT $(cat {})", (dir / "web.pid").string())};
  spec.StopTimeout = 20s;
  s.Register(spec);
  ASSERT_TRUE(s.Start("web"));
  ASSERT_TRUE(eventually([&] { return readPid((dir / "web.pid").string()) > 0; }));
  ASSERT_TRUE(s.Stop("web"));
  EXPECT_EQ(row(s, "web").State, kStopped);
}

TEST(SupervisorStop, FailingStopCommandFallsBackToTheTreeStop) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  for (const auto& cmd : std::vector<std::vector<std::string>>{{"/bin/sh", "-c", "exit 3"}, {"/nonexistent/stopper"}}) {
    Spec spec = pidWriter("svc", dir / "svc.pid");
    spec.StopCommand = cmd;
    spec.StopTimeout = 20s;
    s.Register(spec);
    ASSERT_TRUE(s.Start("svc"));
    ASSERT_TRUE(s.Stop("svc"));
    EXPECT_EQ(row(s, "svc").State, kStopped);
  }
  auto recs = log.records();
  int warned = 0;
  for (auto& r : recs) {
    if (r.msg == "graceful stop command failed, will signal/kill") {
      ++warned;
      EXPECT_EQ(r.level, "WARN");
    }
  }
  EXPECT_EQ(warned, 2);
  EXPECT_NE(recs.back().line.find("svc"), std::string::npos);
  EXPECT_EQ(log.count("component did not stop in time, killing"), 0);
}

TEST(SupervisorStop, TrappedTermEndsInTheHardKill) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  Spec spec = pidWriter("stubborn", dir / "s.pid", /*trap_term=*/true);
  spec.StopTimeout = 300ms;
  s.Register(spec);
  ASSERT_TRUE(s.Start("stubborn"));
  ASSERT_TRUE(eventually([&] { return readPid((dir / "s.pid").string()) > 0; }));
  int pid = readPid((dir / "s.pid").string());
  ASSERT_TRUE(s.Stop("stubborn"));
  EXPECT_EQ(log.count("component did not stop in time, killing", "stubborn"), 1);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(row(s, "stubborn").State, kStopped);
}

TEST(SupervisorStop, SucceedingStopCommandThatLeavesItRunningEndsInTheHardKill) {
  TempDir dir;
  LogCapture log;
  Supervisor s(log.logger(), dir / "logs");
  Spec spec = shellSpec("lazy", "sleep 30");
  spec.StopCommand = {"/bin/true"};
  spec.StopTimeout = 300ms;
  s.Register(spec);
  ASSERT_TRUE(s.Start("lazy"));
  int pid = row(s, "lazy").PID;
  ASSERT_TRUE(s.Stop("lazy"));
  EXPECT_EQ(log.count("component did not stop in time, killing", "lazy"), 1);
  EXPECT_EQ(log.count("graceful stop command failed, will signal/kill"), 0);
  EXPECT_FALSE(alive(pid));
}

TEST(SupervisorStop, GrandchildrenAreGoneAndNothingStaysAZombie) {
  TempDir dir;
  std::vector<std::filesystem::path> pidFiles;
  std::vector<int> grandchildren;
  {
    Supervisor s(Logger::discard(), dir / "logs");
    // Servers that fork helpers of their own.
    for (int i = 0; i < 3; ++i) {
      auto a = dir / fmt::format("gc{}a.pid", i);
      auto b = dir / fmt::format("gc{}b.pid", i);
      pidFiles.insert(pidFiles.end(), {a, b});
      s.Register(shellSpec(fmt::format("srv{}", i), fmt::format("sleep 300 & echo $! > {}; "
                                                                "(while :; do sleep 0.05; done) & echo $! > {}; wait",
                                                                a.string(), b.string())));
    }
    // One that ignores TERM, as does its helper: the hard kill takes both.
    auto c = dir / "stubborn-helper.pid";
    pidFiles.push_back(c);
    Spec stubborn = shellSpec("stubborn", fmt::format("(trap '' TERM; while :; do sleep 0.05; done) & "
                                                      "echo $! > {}; trap '' TERM; while :; do sleep 0.05; done",
                                                      c.string()));
    stubborn.StopTimeout = 200ms;
    s.Register(stubborn);
    // And some that crash, and one whose parent exits at once (an orphan).
    s.Register(shellSpec("crash", "exit 5"));
    s.Register(shellSpec("orphaner", "sleep 0.2 & exit 0"));
    ASSERT_TRUE(s.StartAll());
    for (const auto& file : pidFiles) {
      ASSERT_TRUE(eventually([&] { return readPid(file.string()) > 0; })) << file;
      grandchildren.push_back(readPid(file.string()));
    }
    for (int pid : grandchildren) EXPECT_TRUE(alive(pid)) << pid;
    ASSERT_TRUE(eventually([&] { return row(s, "crash").State == kFailed; }));
    s.StopAll();
    for (int pid : grandchildren) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
    // The orphan's end is collected by the supervisor while it lives.
    EXPECT_TRUE(eventually([] { return zombieChildren().empty(); }))
        << "zombies left: " << ::testing::PrintToString(zombieChildren());
  }
  EXPECT_TRUE(zombieChildren().empty()) << ::testing::PrintToString(zombieChildren());
}

// True once no process, not even a zombie, has this id any more.
bool vanished(int pid) {
  return eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

TEST(SupervisorStop, HelpersThatIgnoreTermEndWithTheirServer) {
  struct Case {
    const char* name;
    const char* then;  // what the server does after starting its helper
    bool stop;         // stopped by the supervisor, else it exits by itself
    State finalState;
  };
  for (Case c : {Case{"server obeys the stop", "while :; do sleep 0.05; done", true, kStopped},
                 Case{"server crashes", "exit 4", false, kFailed}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    Supervisor s(log.logger(), dir / "logs");
    // The helper ignores TERM (the ignored disposition survives its exec);
    // the server itself does not.
    Spec spec = shellSpec(
        "srv", fmt::format("(trap '' TERM; exec sleep 100) & echo $! > {}; {}", (dir / "helper.pid").string(), c.then));
    spec.StopTimeout = 60s;  // far beyond the server's own prompt exit
    s.Register(spec);
    ASSERT_TRUE(s.Start("srv"));
    ASSERT_TRUE(eventually([&] { return readPid((dir / "helper.pid").string()) > 0; }));
    int helper = readPid((dir / "helper.pid").string());
    if (c.stop) {
      int server = row(s, "srv").PID;
      ASSERT_TRUE(s.Stop("srv"));
      EXPECT_FALSE(alive(server));
    }
    EXPECT_TRUE(vanished(helper)) << helper;
    EXPECT_TRUE(eventually([&] { return row(s, "srv").State == c.finalState; }));
    EXPECT_EQ(log.count("component did not stop in time, killing"), 0);
    EXPECT_TRUE(eventually([] { return zombieChildren().empty(); })) << ::testing::PrintToString(zombieChildren());
  }
}

}  // namespace
}  // namespace qova::supervisor
