#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/process.h"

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

}  // namespace
}  // namespace qova::platform
