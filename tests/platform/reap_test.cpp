#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/process.h"
#include "proc_stat.h"
#include "testsupport.h"

using namespace std::chrono_literals;

namespace qova::platform {
namespace {

using testing::parentAndState;

// Waits (bounded) until pid is an exited child of ours.
bool becomesOurZombie(int pid) {
  for (int i = 0; i < 500; ++i) {
    auto [ppid, state] = parentAndState(pid);
    if (ppid == ::getpid() && state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Reaper, ReapsOrphansButLeavesOwnedChildrenToTheirOwners) {
  ASSERT_TRUE(becomeSubreaper());

  auto owned = start(Command{.program = "/bin/sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(owned);
  ASSERT_TRUE(becomesOurZombie(owned->pid()));

  // A grandchild whose parent exits at once is re-parented to us.
  auto r =
      run(Context::background(), Command{.program = "/bin/sh", .args = {"-c", "sleep 0.2 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(r);
  int orphan = std::stoi(std::string(trimSpace(r->output)));
  ASSERT_TRUE(becomesOurZombie(orphan));

  // A child whose Process was dropped unwaited is nobody's any more.
  int droppedPid;
  {
    auto dropped = start(Command{.program = "/bin/true"});
    ASSERT_TRUE(dropped);
    droppedPid = dropped->pid();
  }
  ASSERT_TRUE(becomesOurZombie(droppedPid));

  EXPECT_EQ(reapOrphans(), 2);
  EXPECT_EQ(parentAndState(orphan).first, 0);
  EXPECT_EQ(parentAndState(droppedPid).first, 0);
  EXPECT_EQ(parentAndState(owned->pid()).second, 'Z');

  auto st = owned->wait(Context::background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(reapOrphans(), 0);
}

TEST(Reaper, ConcurrentReapingNeverStealsAnOwnedStatus) {
  ASSERT_TRUE(becomeSubreaper());
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) reapOrphans();
  });
  std::vector<std::thread> starters;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        int code = (t * 15 + i) % 100 + 1;
        // Each child also leaves an orphan behind for the reaper.
        auto p = start(
            Command{.program = "/bin/sh", .args = {"-c", "/bin/true >/dev/null 2>&1 & exit " + std::to_string(code)}});
        if (!p) {
          ++wrong;
          continue;
        }
        auto st = p->wait(Context::background());
        if (!st || st->code != code) ++wrong;
      }
    });
  }
  for (auto& th : starters) th.join();
  stop = true;
  reaper.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The tests' own shell runner lives beside a supervisor's reaper in many
// real tests: the status of the command it runs must never be taken from it.
TEST(Reaper, TestShellKeepsItsStatusBesideAConcurrentReaper) {
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) reapOrphans();
  });
  int wrong = 0;
  for (int i = 0; i < 60; ++i) {
    int code = i % 50 + 1;
    int status = 0;
    std::string out = qova::testing::shell("echo out; exit " + std::to_string(code), &status);
    if (status != code || out != "out\n") ++wrong;
  }
  stop = true;
  reaper.join();
  EXPECT_EQ(wrong, 0);
}

// True once no process (not even a zombie) has this id any more, collecting
// orphans meanwhile: we are the subreaper, so leftovers come to us.
bool gone(int pid) {
  for (int i = 0; i < 1000; ++i) {
    reapOrphans();
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A leader whose helper ignores TERM (the ignored disposition survives the
// helper's exec); the helper's id goes to `pidFile`, then the leader runs
// `then`.
Command leaderWithStubbornHelper(const std::filesystem::path& pidFile, const std::string& then) {
  return Command{.program = "/bin/sh",
                 .args = {"-c", "(trap '' TERM; exec sleep 100) & echo $! > " + pidFile.string() + "; " + then}};
}

int waitForPid(const std::filesystem::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(Reaper, NoHelperOutlivesTheStopOfALeaderThatObeysIt) {
  ASSERT_TRUE(becomeSubreaper());
  struct Case {
    const char* name;
    const char* then;     // what the leader does after starting its helper
    bool endGroupOnExit;  // the command's setting
    // Stops (or not) the started process and returns its status.
    std::function<Result<ExitStatus>(Process&)> stop;
    bool helperSurvives;
  };
  auto waitPlain = [](Process& p) { return p.wait(Context::background()); };
  auto terminateWhileWaiting = [](Process& p) {
    std::optional<Result<ExitStatus>> waited;
    std::thread waiter([&] { waited = p.wait(Context::background()); });
    p.terminateTree();
    waiter.join();
    return *waited;
  };
  auto cancelledWait = [](Process& p) {
    auto ctx = Context::background().withCancel();
    ctx.cancel();
    // A grace far beyond the leader's prompt exit: the helper is not taken
    // by the kill after the grace.
    auto w = p.wait(ctx, std::chrono::minutes(1));
    EXPECT_FALSE(w);
    auto st = p.poll();
    return st ? Result<ExitStatus>(*st) : Result<ExitStatus>(std::unexpected(Error("not reaped")));
  };
  const std::vector<Case> cases = {
      {"terminate while another thread waits", "wait", false, terminateWhileWaiting, false},
      {"cancelled wait", "wait", false, cancelledWait, false},
      {"leader exits by itself, group ends with it", "exit 3", true, waitPlain, false},
      {"leader exits by itself, group kept", "exit 3", false, waitPlain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qova::testing::TempDir dir;
    Command cmd = leaderWithStubbornHelper(dir / "helper.pid", c.then);
    cmd.endGroupOnExit = c.endGroupOnExit;
    auto p = start(cmd);
    ASSERT_TRUE(p);
    int leader = p->pid();
    int helper = waitForPid(dir / "helper.pid");
    ASSERT_GT(helper, 0);

    auto st = c.stop(*p);
    ASSERT_TRUE(st) << st.error().message();
    if (std::string(c.then) == "wait") {
      EXPECT_EQ(st->signal, SIGTERM);
    } else {
      EXPECT_EQ(st->code, 3);
    }
    EXPECT_EQ(::kill(leader, 0), -1);
    if (c.helperSurvives) {
      char state = parentAndState(helper).second;
      EXPECT_TRUE(state != 0 && state != 'Z') << state;
      ::kill(helper, SIGKILL);
    }
    EXPECT_TRUE(gone(helper)) << helper;
  }
}

}  // namespace
}  // namespace qova::platform
