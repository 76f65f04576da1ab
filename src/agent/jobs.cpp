// Workers and cron jobs: add, list and remove them in the live
// configuration. A worker change restarts a running stack (workers are
// supervised processes); a cron change does not (the runner reads the live
// list at every tick).
#include <utility>

#include "agent/agent.h"
#include "agent/cron.h"
#include "base/text.h"
#include "config/names.h"
#include "platform/account.h"

namespace qova::agent {

namespace {

// A definition's name as the add operations accept it: it becomes a
// process name and the name of a log file.
Status checkJobName(const std::string& name) { return config::checkJobName(name); }

// The folder a job runs in must be one its account can use: refused when
// the job is added, not at its first run.
Status checkJobFolder(const dezuv::Launch& l) {
  if (l.as.user.empty() || l.Dir.empty()) return {};
  return platform::checkUsableFolder(l.Dir, l.as.user);
}

}  // namespace

Jobs Agent::listJobs() {
  std::vector<config::Worker> workers;
  std::vector<config::CronJob> cron;
  {
    std::lock_guard lock(mu_);
    syncForReadLocked();
    workers = cfg_.Workers;
    cron = cfg_.Cron;
  }
  // Both lists are present, empty when nothing is defined.
  Jobs out{.workers = std::vector<WorkerInfo>{}, .cron = std::vector<CronInfo>{}};
  for (const auto& w : workers) {
    auto [state, pid, uptime] = orch_->ProcStatus("worker-" + w.Name);
    out.workers->push_back({.name = w.Name,
                            .command = w.Command,
                            .dir = w.Dir,
                            .runtime = w.Runtime,
                            .site = w.Site,
                            .enabled = w.Enabled,
                            .state = w.Enabled ? state : std::string(kDisabled),
                            .pid = pid,
                            .uptime = uptime});
  }
  for (const auto& j : cron) {
    out.cron->push_back({.name = j.Name,
                         .command = j.Command,
                         .schedule = j.Schedule,
                         .dir = j.Dir,
                         .runtime = j.Runtime,
                         .site = j.Site,
                         .enabled = j.Enabled});
  }
  return out;
}

Status Agent::addWorker(const std::string& name, const std::vector<std::string>& command, const std::string& dir,
                        const std::vector<std::string>& env, const std::string& runtime, const std::string& site) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  if (name.empty() || command.empty()) return fail(ErrorKind::Invalid, "worker name and command are required");
  for (const auto& w : cfg_.Workers) {
    if (w.Name == name) return fail(ErrorKind::Exists, "worker {} already exists", quote(name));
  }
  if (auto st = checkJobName(name); !st) return wrap(st.error(), "worker {}", quote(name));
  if (auto st = checkJobFolder(orch_->ResolveLaunch(command, dir, env, runtime, site)); !st) {
    return wrap(st.error(), "worker {}", quote(name));
  }
  cfg_.Workers.push_back(
      {.Name = name, .Command = command, .Dir = dir, .Env = env, .Runtime = runtime, .Site = site, .Enabled = true});
  Status st = cfg_.Validate();
  if (st) st = persistLocked();
  if (!st) {
    cfg_.Workers.pop_back();
    return st;
  }
  audit("worker.add", name);
  return restartIfRunningLocked();
}

Status Agent::removeWorker(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  auto before = cfg_.Workers;
  std::erase_if(cfg_.Workers, [&](const config::Worker& w) { return w.Name == name; });
  if (cfg_.Workers.size() == before.size()) return fail(ErrorKind::NotFound, "worker {} not found", quote(name));
  if (auto st = persistLocked(); !st) {
    cfg_.Workers = std::move(before);
    return st;
  }
  audit("worker.remove", name);
  return restartIfRunningLocked();
}

Status Agent::addCron(const std::string& name, const std::vector<std::string>& command, const std::string& schedule,
                      const std::string& dir, const std::vector<std::string>& env, const std::string& runtime,
                      const std::string& site) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  if (name.empty() || command.empty()) return fail(ErrorKind::Invalid, "cron name and command are required");
  for (const auto& j : cfg_.Cron) {
    if (j.Name == name) return fail(ErrorKind::Exists, "cron job {} already exists", quote(name));
  }
  if (auto st = checkJobName(name); !st) return wrap(st.error(), "cron {}", quote(name));
  if (auto st = checkJobFolder(orch_->ResolveLaunch(command, dir, env, runtime, site)); !st) {
    return wrap(st.error(), "cron {}", quote(name));
  }
  cfg_.Cron.push_back({.Name = name,
                       .Command = command,
                       .Schedule = schedule,
                       .Dir = dir,
                       .Env = env,
                       .Runtime = runtime,
                       .Site = site,
                       .Enabled = true});
  Status st = cfg_.Validate();
  if (st) st = persistLocked();
  if (!st) {
    cfg_.Cron.pop_back();
    return st;
  }
  audit("cron.add", name);
  return {};
}

Status Agent::removeCron(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  auto before = cfg_.Cron;
  std::erase_if(cfg_.Cron, [&](const config::CronJob& j) { return j.Name == name; });
  if (cfg_.Cron.size() == before.size()) return fail(ErrorKind::NotFound, "cron job {} not found", quote(name));
  if (auto st = persistLocked(); !st) {
    cfg_.Cron = std::move(before);
    return st;
  }
  // A job added later under this name is new: its first run comes one
  // interval after it is added, not on the removed job's schedule.
  (void)store_.SetSetting(std::string(kCronLastRunKey) + name, "");
  audit("cron.remove", name);
  return {};
}

}  // namespace qova::agent
