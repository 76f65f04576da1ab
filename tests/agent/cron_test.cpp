// The cron runner: the schedule at injected times (first run one interval
// after first sight, no overlap, a warning per skipped interval, the
// interval start kept across a daemon restart) and real runs of a job.
#include <atomic>
#include <condition_variable>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/cron.h"
#include "jobs_fixture.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

config::CronJob job(std::string name, std::string schedule, bool enabled = true,
                    std::vector<std::string> command = {"true"}) {
  config::CronJob j;
  j.Name = std::move(name);
  j.Command = std::move(command);
  j.Schedule = std::move(schedule);
  j.Enabled = enabled;
  return j;
}

// Runs that only record their start and, while `hold` is set, stay under
// way until released.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  V started;
  bool hold = false;

  CronRunner::RunJob hook() {
    return [this](const config::CronJob& j) {
      std::unique_lock lock(mu);
      started.push_back(j.Name);
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
    };
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  V seen() {
    std::lock_guard lock(mu);
    return started;
  }
};

class Cron : public testing::DaemonOnFakeStack {
 protected:
  SystemTime t0_ = SystemTime(std::chrono::seconds(1'800'000'000));
};

TEST_F(Cron, FirstRunComesOneIntervalAfterFirstSightThenEveryInterval) {
  Runs runs;
  CronRunner r(*db, Logger::discard(), runs.hook());
  std::vector<config::CronJob> jobs = {job("m", "minutely"), job("off", "minutely", false), job("bad", "often")};
  r.tick(t0_, jobs);
  r.tick(t0_ + 59s, jobs);
  r.wait();
  EXPECT_TRUE(runs.seen().empty());
  r.tick(t0_ + 60s, jobs);
  r.wait();
  r.tick(t0_ + 61s, jobs);
  r.tick(t0_ + 119s, jobs);
  r.wait();
  EXPECT_EQ(runs.seen(), V{"m"});
  r.tick(t0_ + 120s, jobs);
  r.wait();
  EXPECT_EQ(runs.seen(), (V{"m", "m"}));
  // Disabled jobs and schedules that do not parse get no entry at all.
  EXPECT_FALSE(db->GetSetting(std::string(kCronLastRunKey) + "off").value());
  EXPECT_FALSE(db->GetSetting(std::string(kCronLastRunKey) + "bad").value());
  EXPECT_EQ(*db->GetSetting(std::string(kCronLastRunKey) + "m").value(), rfc3339(t0_ + 120s));
}

TEST_F(Cron, ARunUnderWayIsNeverOverlappedAndEachSkippedIntervalWarnsOnce) {
  Runs runs;
  runs.hold = true;
  CronRunner r(*db, logger(), runs.hook());
  std::vector<config::CronJob> jobs = {job("slow", "minutely")};
  r.tick(t0_, jobs);
  r.tick(t0_ + 60s, jobs);  // starts; the run hangs
  {
    std::unique_lock lock(runs.mu);
    runs.cv.wait(lock, [&] { return runs.started.size() == 1; });
  }
  for (auto s : {120s, 121s, 150s, 180s}) r.tick(t0_ + s, jobs);
  EXPECT_TRUE(r.busy("slow"));
  runs.release();
  r.wait();
  EXPECT_FALSE(r.busy("slow"));
  // Due again at once after the run ended; missed runs are not queued.
  r.tick(t0_ + 181s, jobs);
  r.wait();
  r.tick(t0_ + 182s, jobs);
  r.wait();
  EXPECT_EQ(runs.seen(), (V{"slow", "slow"}));
  // Warned at 120 s and 180 s, not at 121 s or 150 s.
  std::string log = logText();
  size_t n = 0;
  for (size_t at = log.find(kCronSkipped); at != std::string::npos; at = log.find(kCronSkipped, at + 1)) ++n;
  EXPECT_EQ(n, 2u) << log;
}

TEST_F(Cron, ARestartedDaemonKeepsTheSchedule) {
  Runs runs;
  std::vector<config::CronJob> jobs = {job("hourly", "hourly")};
  {
    CronRunner first(*db, Logger::discard(), runs.hook());
    first.tick(t0_, jobs);
  }
  // Restarts every 40 minutes: the job still runs one hour after it was
  // first seen, not one hour after the last restart.
  {
    CronRunner second(*db, Logger::discard(), runs.hook());
    second.tick(t0_ + 40min, jobs);
  }
  CronRunner third(*db, Logger::discard(), runs.hook());
  third.tick(t0_ + 59min, jobs);
  third.wait();
  EXPECT_TRUE(runs.seen().empty());
  third.tick(t0_ + 60min, jobs);
  third.wait();
  EXPECT_EQ(runs.seen(), V{"hourly"});
  // An overdue job runs at the first tick after the restart.
  CronRunner fourth(*db, Logger::discard(), runs.hook());
  fourth.tick(t0_ + 3h, jobs);
  fourth.wait();
  EXPECT_EQ(runs.seen(), (V{"hourly", "hourly"}));
}

// A job removed and added again under its name is a new job: its first run
// comes one interval after it is seen again, never on the old schedule,
// whether the daemon restarted in between or not.
TEST_F(Cron, AJobAddedAgainAfterItsRemovalStartsAFreshInterval) {
  Runs runs;
  auto jobs = [&] { return agent->snapshot().Cron; };
  auto add = [&] { return agent->addCron("tidy", {"true"}, "hourly", "", {}, "", ""); };
  ASSERT_TRUE(add());
  {
    CronRunner first(*db, Logger::discard(), runs.hook());
    first.tick(t0_, jobs());
  }
  ASSERT_TRUE(agent->removeCron("tidy"));
  ASSERT_TRUE(add());
  CronRunner second(*db, Logger::discard(), runs.hook());
  second.tick(t0_ + 2h, jobs());
  second.tick(t0_ + 2h + 59min, jobs());
  second.wait();
  EXPECT_TRUE(runs.seen().empty());
  second.tick(t0_ + 3h, jobs());
  second.wait();
  EXPECT_EQ(runs.seen(), V{"tidy"});

  ASSERT_TRUE(agent->removeCron("tidy"));
  second.tick(t0_ + 3h + 1s, jobs());
  ASSERT_TRUE(add());
  second.tick(t0_ + 3h + 2s, jobs());
  second.tick(t0_ + 4h + 1s, jobs());
  second.wait();
  EXPECT_EQ(runs.seen(), V{"tidy"});
  second.tick(t0_ + 4h + 2s, jobs());
  second.wait();
  EXPECT_EQ(runs.seen(), (V{"tidy", "tidy"}));
}

TEST_F(Cron, ARunAppendsItsOutputUnderAHeaderAndIsAudited) {
  auto ctx = Context::background();
  fs::path marker = dir / "ran";
  config::CronJob ok = job("hello", "minutely", true, {"/bin/echo", "hi", "there"});
  agent->runCronJob(ctx, ok);
  agent->runCronJob(ctx, ok);
  std::string out = readFile(fs::path(paths.Log) / "cron-hello.out.log").value_or("");
  EXPECT_TRUE(out.starts_with("\n=== hello run ")) << out;
  size_t first = out.find("===\nhi there\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("===\nhi there\n", first + 1), std::string::npos) << out;
  EXPECT_EQ(fs::status(fs::path(paths.Log) / "cron-hello.out.log").permissions() & fs::perms::all, fs::perms(0644));

  config::CronJob bad = job("bad", "minutely", true, {"/bin/false"});
  agent->runCronJob(ctx, bad);
  config::CronJob missing = job("missing", "minutely", true, {"/no/such/program"});
  agent->runCronJob(ctx, missing);
  config::CronJob empty = job("empty", "minutely", true, {});
  agent->runCronJob(ctx, empty);
  EXPECT_EQ(audits(), (V{"cron:cron.run:missing", "cron:cron.run:bad", "cron:cron.run:hello", "cron:cron.run:hello"}));
  std::string log = logText();
  EXPECT_NE(log.find("msg=\"cron job failed\" name=bad err=\"exit status 1\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"cron job failed\" name=missing"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"cron run\" name=hello"), std::string::npos) << log;
}

// The loop sleeps until the time a pass answers: the next job due, a
// second on while a due job's previous run still runs, never without jobs.
TEST_F(Cron, APassAnswersWhenTheNextJobFallsDue) {
  std::atomic<bool> release{false};
  CronRunner r(*db, Logger::discard(), [&](const config::CronJob&) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  std::vector<config::CronJob> jobs = {job("m", "minutely"), job("h", "hourly"), job("off", "minutely", false)};
  EXPECT_EQ(r.tick(t0_, jobs), t0_ + 60s);
  EXPECT_EQ(r.tick(t0_ + 30s, jobs), t0_ + 60s);
  EXPECT_EQ(r.tick(t0_ + 60s, jobs), t0_ + 120s);   // m started
  EXPECT_EQ(r.tick(t0_ + 120s, jobs), t0_ + 121s);  // m due, its run still under way
  release = true;
  r.wait();
  EXPECT_EQ(r.tick(t0_ + 121s, jobs), t0_ + 181s);
  r.wait();
  EXPECT_EQ(r.tick(t0_ + 122s, {job("off", "minutely", false)}), std::nullopt);
}

TEST_F(Cron, TheLoopRunsDueJobsOnlyWhileTheStackRuns) {
  ASSERT_TRUE(agent->addCron("tick", {"/bin/echo", "tock"}, "@every 1s", "", {}, "", ""));
  auto ctx = Context::background().withCancel();
  std::thread loop([&] { agent->runCron(ctx); });
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(fs::exists(fs::path(paths.Log) / "cron-tick.out.log"));
  // The loop sleeps while the stack is down; the start wakes it.
  ASSERT_TRUE(agent->up(Context::background()));
  std::string out;
  for (int i = 0; i < 100 && out.find("tock") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    out = readFile(fs::path(paths.Log) / "cron-tick.out.log").value_or("");
  }
  ctx.cancel();
  loop.join();
  EXPECT_NE(out.find("tock"), std::string::npos);
}

}  // namespace
}  // namespace qova::agent
