// The cron runner's schedule: which interval jobs are due at a given tick,
// with never two runs of one job at once. Time comes from the caller (the
// daemon's loop, which sleeps until the next due job, or a test), so the rules can be checked without
// waiting. The time each job's current interval began is kept in the state
// store, so a daemon that restarts more often than a job's interval still
// runs it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "store/store.h"

namespace qova::agent {

// Settings key prefix of a job's interval start: the time its last run
// began, or, before its first run, when the runner first saw it.
inline constexpr std::string_view kCronLastRunKey = "cron_last_run:";
// How soon the runner looks again at a due job whose previous run is still
// under way.
inline constexpr std::chrono::seconds kRetryBusy{1};
inline constexpr std::string_view kCronSkipped = "cron run skipped: previous run still running";

// Wakes a sleeping loop when something it depends on changed (the cron
// runner: the configuration, the stack's start).
class Wakeup {
 public:
  // Wakes every waiter whose `seen` is older.
  void ring();
  // The count of rings so far, to pass to waitFor.
  uint64_t rings() const;
  // Sleeps up to `d`, until a ring after `seen`, or until ctx is cancelled.
  void waitFor(const Context& ctx, uint64_t seen, std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rings_ = 0;
};

class CronRunner {
 public:
  // Starts one run and returns when it has ended. Called on a thread of
  // its own with a copy of the job.
  using RunJob = std::function<void(const config::CronJob&)>;

  CronRunner(store::Store& store, Logger log, RunJob run);
  // Waits for every run under way.
  ~CronRunner();
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // One pass over the jobs at `now` (the caller checked that the stack
  // runs). Disabled jobs and schedules that do not parse are skipped
  // silently. A job seen for the first time is due one interval after its
  // stored interval start (stored now when there is none). A due job whose
  // previous run still runs is not started; a warning says so once per
  // interval. A job missing from `jobs` is forgotten, so one that comes
  // back under its name is seen for the first time again. Takes the
  // runner's lock per job; no other lock.
  // Answers when the next pass has something to do: the earliest time a
  // job falls due, a second from now while a due job waits for its previous
  // run, nullopt without jobs to run.
  std::optional<SystemTime> tick(SystemTime now, const std::vector<config::CronJob>& jobs);

  // Waits until no run is under way.
  void wait();
  // True while a run of the job is under way.
  bool busy(const std::string& name);

 private:
  void start(const config::CronJob& job);
  void reap(bool all);

  store::Store& store_;
  Logger log_;
  RunJob run_;
  std::mutex mu_;  // guards the three tables and threads_
  std::map<std::string, SystemTime> next_;
  std::map<std::string, bool> running_;
  std::map<std::string, SystemTime> warnAt_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> threads_;
};

}  // namespace qova::agent
