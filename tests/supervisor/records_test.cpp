// Records of started children in the run folder, and the stop of servers a
// crashed daemon left behind: only the very process recorded, newest first,
// a hard kill after the recorded limit.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "fixture.h"
#include "platform/process.h"
#include "testsupport.h"

namespace qova::supervisor {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using qova::testing::TempDir;
namespace fs = std::filesystem;

// A child in its own group, as a daemon that then died would have left it.
platform::Process orphan(const std::string& script) {
  auto p = platform::start(platform::Command{.program = "/bin/sh", .args = {"-c", script}});
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return std::move(*p);
}

void record(const fs::path& dir, const std::string& name, int pid, uint64_t start, int64_t seq,
            int64_t limitMs = 2000) {
  fs::create_directories(dir);
  nlohmann::json j = {{"name", name}, {"pid", pid}, {"start", start}, {"stop_timeout_ms", limitMs}, {"seq", seq}};
  qova::testing::writeText(dir / (name + ".json"), j.dump());
}

TEST(SupervisorRecords, AStartedChildIsRecordedUntilItsExitIsSeen) {
  TempDir dir;
  Supervisor s(Logger::discard(), dir / "logs");
  s.recordIn(dir / "processes");
  s.Register(shellSpec("srv", "while :; do sleep 0.05; done"));
  ASSERT_TRUE(s.Start("srv"));
  auto text = readFile(dir / "processes" / "srv.json");
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["pid"], row(s, "srv").PID);
  EXPECT_EQ(j["start"], platform::processStartTime(row(s, "srv").PID).value_or(1));
  ASSERT_TRUE(s.Stop("srv"));
  EXPECT_FALSE(fs::exists(dir / "processes" / "srv.json"));
}

TEST(SupervisorRecords, LeftoversAreStoppedNewestFirstAndReusedIdsLeftAlone) {
  TempDir dir;
  const fs::path records = dir / "processes";
  const fs::path order = dir / "order";
  // Each writes its name when asked to stop, so the order can be read back,
  // and marks when its trap is set (a busy machine may take a while).
  auto ready = [&](const char* name) { return (dir / (std::string(name) + ".ready")).string(); };
  auto first = orphan(fmt::format("trap 'echo first >> {}; exit 0' TERM; : > {}; while :; do sleep 0.05; done",
                                  order.string(), ready("first")));
  auto second = orphan(fmt::format("trap 'echo second >> {}; exit 0' TERM; : > {}; while :; do sleep 0.05; done",
                                   order.string(), ready("second")));
  auto stranger = orphan("while :; do sleep 0.05; done");
  // TERM is ignored: only the hard kill after the limit ends it.
  auto stubborn = orphan(fmt::format("trap '' TERM; : > {}; while :; do sleep 0.05; done", ready("stubborn")));
  for (const char* name : {"first", "second", "stubborn"}) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(ready(name)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready(name))) << name << " never set its trap";
  }
  record(records, "first", first.pid(), *platform::processStartTime(first.pid()), 1);
  record(records, "second", second.pid(), *platform::processStartTime(second.pid()), 2);
  // Same id, other start time: a process that reused the id since.
  record(records, "stranger", stranger.pid(), *platform::processStartTime(stranger.pid()) + 1, 3);
  record(records, "stubborn", stubborn.pid(), *platform::processStartTime(stubborn.pid()), 0, 300);
  // No start time was readable when it was recorded: nothing proves the id
  // is still that process.
  record(records, "nostart", stranger.pid(), 0, 4);
  qova::testing::writeText(records / "junk.json", "{not json");

  LogCapture log;
  auto aliveAfter = stopRecorded(records, log.logger());
  EXPECT_TRUE(aliveAfter.empty());
  for (auto* p : {&first, &second, &stubborn}) {
    auto st = p->wait(Context::background());
    ASSERT_TRUE(st);
  }
  EXPECT_EQ(qova::testing::readText(order), "second\nfirst\n");
  EXPECT_EQ(log.count("component did not stop in time, killing", "stubborn"), 1);
  EXPECT_FALSE(stranger.poll()) << "a process that only shares the id must be left alone";
  EXPECT_TRUE(fs::is_empty(records));
  stranger.killTree();
  (void)stranger.wait(Context::background());
}

TEST(SupervisorRecords, AGroupThatOutlivesTheKillKeepsItsRecord) {
  TempDir dir;
  const fs::path records = dir / "processes";
  // Owned by root: a stop without the right to signal it cannot end it,
  // which is what a group that survives the kill looks like.
  auto survivor = orphan("while :; do sleep 0.05; done");
  record(records, "survivor", survivor.pid(), *platform::processStartTime(survivor.pid()), 1, 100);
  qova::testing::writeText(records / "junk.json", "{not json");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(records, fs::perms::all);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto alive = stopRecorded(records, Logger::discard());
    ::_exit(alive == std::vector<std::string>{"survivor"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stop names the survivor";
  EXPECT_FALSE(survivor.poll());
  EXPECT_TRUE(fs::exists(records / "survivor.json")) << "the next stop must still know of it";
  EXPECT_FALSE(fs::exists(records / "junk.json"));
  survivor.killTree();
  (void)survivor.wait(Context::background());
}

TEST(SupervisorRecords, NoFolderNothingToStop) {
  TempDir dir;
  EXPECT_TRUE(stopRecorded(dir / "missing", Logger::discard()).empty());
}

}  // namespace
}  // namespace qova::supervisor
