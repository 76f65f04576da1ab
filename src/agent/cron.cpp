// The cron runner: the schedule (CronRunner), the daemon's loop around it
// and one run of a job.
#include "agent/cron.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "base/text.h"
#include "platform/account.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::agent {

namespace fs = std::filesystem;

CronRunner::CronRunner(store::Store& store, Logger log, RunJob run)
    : store_(store), log_(std::move(log)), run_(std::move(run)) {}

CronRunner::~CronRunner() { wait(); }

void Wakeup::ring() {
  {
    std::lock_guard lock(mu_);
    ++rings_;
  }
  cv_.notify_all();
}

uint64_t Wakeup::rings() const {
  std::lock_guard lock(mu_);
  return rings_;
}

void Wakeup::waitFor(const Context& ctx, uint64_t seen, std::chrono::steady_clock::duration d) {
  // The cancel callback runs under the context's lock and takes ours; no
  // context call is made while ours is held.
  auto watch = ctx.onCancel([this] { ring(); });
  if (ctx.done()) return;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return rings_ != seen; });
}

std::optional<SystemTime> CronRunner::tick(SystemTime now, const std::vector<config::CronJob>& jobs) {
  reap(false);
  std::optional<SystemTime> wake;
  auto wakeBy = [&](SystemTime t) {
    if (!wake || t < *wake) wake = t;
  };
  {
    // A job that left the list is new again if it comes back.
    std::lock_guard lock(mu_);
    std::erase_if(next_, [&](const auto& entry) {
      return std::none_of(jobs.begin(), jobs.end(), [&](const config::CronJob& j) { return j.Name == entry.first; });
    });
  }
  for (const auto& job : jobs) {
    if (!job.Enabled) continue;
    auto every = config::ParseSchedule(job.Schedule);
    if (!every) continue;
    auto interval = std::chrono::duration_cast<SystemTime::duration>(*every);
    const std::string key = std::string(kCronLastRunKey) + job.Name;

    std::lock_guard lock(mu_);
    auto next = next_.find(job.Name);
    if (next == next_.end()) {
      // First sight since the daemon started: continue the stored interval,
      // or begin one now (also where removing the job cleared it).
      SystemTime began = now;
      auto stored = store_.GetSetting(key);
      std::optional<SystemTime> t;
      if (stored && *stored) {
        if (auto parsed = parseRfc3339(**stored)) t = *parsed;
      }
      if (t) {
        began = *t;
      } else {
        (void)store_.SetSetting(key, rfc3339(now));
      }
      next = next_.emplace(job.Name, began + interval).first;
    }
    if (now < next->second) {
      wakeBy(next->second);
      continue;
    }
    if (running_[job.Name]) {
      wakeBy(now + kRetryBusy);
      // A hung run blocks its job; say so once per interval rather than
      // skip in silence.
      auto warn = warnAt_.find(job.Name);
      if (warn == warnAt_.end() || now >= warn->second) {
        log_.warn(kCronSkipped, {{"name", job.Name}});
        warnAt_[job.Name] = now + interval;
      }
      continue;
    }
    next->second = now + interval;
    wakeBy(next->second);
    running_[job.Name] = true;
    warnAt_.erase(job.Name);
    (void)store_.SetSetting(key, rfc3339(now));
    start(job);
  }
  return wake;
}

// REQUIRES: mu_ held.
void CronRunner::start(const config::CronJob& job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, job, done] {
    run_(job);
    {
      std::lock_guard lock(mu_);
      running_[job.Name] = false;
    }
    done->store(true);
  });
  threads_.push_back({std::move(t), done});
}

void CronRunner::reap(bool all) {
  std::vector<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void CronRunner::wait() { reap(true); }

bool CronRunner::busy(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = running_.find(name);
  return it != running_.end() && it->second;
}

void Agent::runCron(const Context& ctx) {
  CronRunner runner(store_, log_, [this, ctx](const config::CronJob& job) { runCronJob(ctx, job); });
  for (;;) {
    // Read before the pass: a change made during it wakes the sleep at once.
    const uint64_t seen = cronWake_.rings();
    std::optional<SystemTime> due;
    const SystemTime now = std::chrono::system_clock::now();
    if (orch_->Running()) {
      std::vector<config::CronJob> jobs;
      {
        std::lock_guard lock(mu_);
        syncForReadLocked();
        jobs = cfg_.Cron;
      }
      due = runner.tick(now, jobs);
    }
    // Asleep until the next job falls due, the configuration changes or the
    // stack starts; never longer than kCronIdleCheck, so a step of the wall
    // clock is caught up with.
    std::chrono::steady_clock::duration sleep = kCronIdleCheck;
    if (due) {
      sleep = std::clamp<std::chrono::steady_clock::duration>(std::chrono::ceil<std::chrono::milliseconds>(*due - now),
                                                              std::chrono::milliseconds(1), kCronIdleCheck);
    }
    cronWake_.waitFor(ctx, seen, sleep);
    if (ctx.done()) break;
  }
  // Runs still under way end with the daemon (their process trees are
  // stopped by the ended context), so none outlives the state store.
  runner.wait();
}

void Agent::runCronJob(const Context& ctx, const config::CronJob& job) {
  if (job.Command.empty()) return;
  log_.info("cron run", {{"name", job.Name}});
  dezuv::Launch l = orch_->ResolveLaunch(job.Command, job.Dir, job.Env, job.Runtime, job.Site);

  platform::Command cmd{.program = l.Exe, .args = l.Args, .dir = l.Dir, .env = l.Env};
  platform::applyRunAs(cmd, l.as);
  // Found as the account it runs as, which must be able to use its folder
  // (a hand-edited job is checked here, not only when it is added).
  Status usable;
  if (!l.as.user.empty()) {
    if (!l.Dir.empty()) usable = platform::checkUsableFolder(l.Dir, l.as.user);
    if (l.Exe.find('/') == std::string::npos) {
      if (auto program = platform::lookPathFor(l.Exe, l.as.user)) cmd.program = *program;
    }
  }
  // The output file is only ever appended to; when it cannot be opened the
  // run goes ahead with its output discarded.
  fs::path out = fs::path(paths_.Log) / fmt::format("cron-{}.out.log", job.Name);
  {
    std::error_code ec;
    bool existed = fs::exists(out, ec);
    std::ofstream f(out, std::ios::app | std::ios::binary);
    if (f) {
      f << fmt::format("\n=== {} run {} ===\n", job.Name, rfc3339(std::chrono::system_clock::now()));
      f.close();
      if (f) {
        cmd.outputFile = out;
        if (!existed) fs::permissions(out, fs::perms(0644), ec);
      }
    }
  }

  auto failed = [&](const std::string& why) { log_.warn("cron job failed", {{"name", job.Name}, {"err", why}}); };
  if (l.Exe.empty()) {
    failed("no program to run");
  } else if (!usable) {
    failed(usable.error().message());
  } else if (auto p = platform::start(cmd); !p) {
    failed(p.error().message());
  } else if (auto st = p->wait(ctx); !st) {
    failed(st.error().message());
  } else if (!st->success()) {
    failed(platform::exitText(*st));
  }
  (void)store_.AddAudit(kActorCron, "cron.run", job.Name);
}

}  // namespace qova::agent
