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
#include "testsupport.h"

using namespace std::chrono_literals;

namespace qova::platform {
namespace {

// The parent id and state letter of a process; (0, 0) when it is gone.
std::pair<int, char> parent_and_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  char state = 0;
  int ppid = 0;
  std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
  return {ppid, state};
}

// Waits (bounded) until pid is an exited child of ours.
bool becomes_our_zombie(int pid) {
  for (int i = 0; i < 500; ++i) {
    auto [ppid, state] = parent_and_state(pid);
    if (ppid == ::getpid() && state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Reaper, ReapsOrphansButLeavesOwnedChildrenToTheirOwners) {
  ASSERT_TRUE(become_subreaper());

  auto owned = start(Command{.program = "/bin/sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(owned);
  ASSERT_TRUE(becomes_our_zombie(owned->pid()));

  // A grandchild whose parent exits at once is re-parented to us.
  auto r = run(Context::background(),
               Command{.program = "/bin/sh", .args = {"-c", "sleep 0.2 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(r);
  int orphan = std::stoi(std::string(trim_space(r->output)));
  ASSERT_TRUE(becomes_our_zombie(orphan));

  // A child whose Process was dropped unwaited is nobody's any more.
  int dropped_pid;
  {
    auto dropped = start(Command{.program = "/bin/true"});
    ASSERT_TRUE(dropped);
    dropped_pid = dropped->pid();
  }
  ASSERT_TRUE(becomes_our_zombie(dropped_pid));

  EXPECT_EQ(reap_orphans(), 2);
  EXPECT_EQ(parent_and_state(orphan).first, 0);
  EXPECT_EQ(parent_and_state(dropped_pid).first, 0);
  EXPECT_EQ(parent_and_state(owned->pid()).second, 'Z');

  auto st = owned->wait(Context::background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(reap_orphans(), 0);
}

TEST(Reaper, ConcurrentReapingNeverStealsAnOwnedStatus) {
  ASSERT_TRUE(become_subreaper());
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) reap_orphans();
  });
  std::vector<std::thread> starters;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        int code = (t * 15 + i) % 100 + 1;
        // Each child also leaves an orphan behind for the reaper.
        auto p = start(Command{.program = "/bin/sh",
                               .args = {"-c", "/bin/true >/dev/null 2>&1 & exit " + std::to_string(code)}});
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

// True once no process (not even a zombie) has this id any more, collecting
// orphans meanwhile: we are the subreaper, so leftovers come to us.
bool gone(int pid) {
  for (int i = 0; i < 1000; ++i) {
    reap_orphans();
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A leader whose helper ignores TERM (the ignored disposition survives the
// helper's exec); the helper's id goes to `pid_file`, then the leader runs
// `then`.
Command leader_with_stubborn_helper(const std::filesystem::path& pid_file, const std::string& then) {
  return Command{.program = "/bin/sh",
                 .args = {"-c", "(trap '' TERM; exec sleep 100) & echo $! > " + pid_file.string() + "; " + then}};
}

int wait_for_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(Reaper, NoHelperOutlivesTheStopOfALeaderThatObeysIt) {
  ASSERT_TRUE(become_subreaper());
  struct Case {
    const char* name;
    const char* then;        // what the leader does after starting its helper
    bool end_group_on_exit;  // the command's setting
    // Stops (or not) the started process and returns its status.
    std::function<Result<ExitStatus>(Process&)> stop;
    bool helper_survives;
  };
  auto wait_plain = [](Process& p) { return p.wait(Context::background()); };
  auto terminate_while_waiting = [](Process& p) {
    std::optional<Result<ExitStatus>> waited;
    std::thread waiter([&] { waited = p.wait(Context::background()); });
    p.terminate_tree();
    waiter.join();
    return *waited;
  };
  auto cancelled_wait = [](Process& p) {
    auto ctx = Context::background().with_cancel();
    ctx.cancel();
    // A grace far beyond the leader's prompt exit: the helper is not taken
    // by the kill after the grace.
    auto w = p.wait(ctx, std::chrono::minutes(1));
    EXPECT_FALSE(w);
    auto st = p.poll();
    return st ? Result<ExitStatus>(*st) : Result<ExitStatus>(std::unexpected(Error("not reaped")));
  };
  const std::vector<Case> cases = {
      {"terminate while another thread waits", "wait", false, terminate_while_waiting, false},
      {"cancelled wait", "wait", false, cancelled_wait, false},
      {"leader exits by itself, group ends with it", "exit 3", true, wait_plain, false},
      {"leader exits by itself, group kept", "exit 3", false, wait_plain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qova::testing::TempDir dir;
    Command cmd = leader_with_stubborn_helper(dir / "helper.pid", c.then);
    cmd.end_group_on_exit = c.end_group_on_exit;
    auto p = start(cmd);
    ASSERT_TRUE(p);
    int leader = p->pid();
    int helper = wait_for_pid(dir / "helper.pid");
    ASSERT_GT(helper, 0);

    auto st = c.stop(*p);
    ASSERT_TRUE(st) << st.error().message();
    if (std::string(c.then) == "wait") {
      EXPECT_EQ(st->signal, SIGTERM);
    } else {
      EXPECT_EQ(st->code, 3);
    }
    EXPECT_EQ(::kill(leader, 0), -1);
    if (c.helper_survives) {
      char state = parent_and_state(helper).second;
      EXPECT_TRUE(state != 0 && state != 'Z') << state;
      ::kill(helper, SIGKILL);
    }
    EXPECT_TRUE(gone(helper)) << helper;
  }
}

}  // namespace
}  // namespace qova::platform
