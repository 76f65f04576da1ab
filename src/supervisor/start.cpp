// Start of one process and the waiter task that records its exit.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/beneath.h"
#include "platform/process.h"
#include "supervisor/health.h"
#include "supervisor/keepalive.h"
#include "supervisor/managed.h"

namespace qova::supervisor {

namespace {

namespace fs = std::filesystem;

constexpr fs::perms kDirMode = fs::perms(0755);
constexpr fs::perms kLogMode = fs::perms(0644);

// Creates the log folder (0755, with missing parents).
qova::Status ensureLogDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (!fs::create_directories(dir, ec) && ec) {
    return std::unexpected(sysError(fmt::format("mkdir {}", dir.string()), ec.value()));
  }
  fs::permissions(dir, kDirMode, ec);  // the process mask must not narrow it
  return {};
}

// Opens (creating 0644) and closes the output log, so that a log that cannot
// be written is reported as such before anything starts.
qova::Status checkLogFile(const fs::path& path) {
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return std::unexpected(sysError(fmt::format("open {}", path.string()), errno));
  std::fclose(f);
  if (!existed) fs::permissions(path, kLogMode, ec);
  return {};
}

platform::Command childCommand(const Spec& spec, const fs::path& logPath) {
  platform::Command cmd;
  cmd.program = spec.Path;
  cmd.args = spec.Args;
  cmd.dir = spec.Dir;
  cmd.env = spec.Env;
  cmd.outputFile = logPath;
  cmd.user = spec.User;
  cmd.group = spec.Group;
  // The record says "not running" as soon as the server's own process has
  // exited, and a restart must find its ports free: helpers left in its
  // group (workers, a shell's background jobs) end with it, on a crash as
  // on a stop. Descendants that left the group on purpose are not touched.
  cmd.endGroupOnExit = true;
  return cmd;
}

std::optional<Error> exitError(const Result<platform::ExitStatus>& res) {
  if (!res) return res.error();
  if (!res->success()) return Error(platform::exitText(*res));
  return std::nullopt;
}

// Waits for one child, records the exit and schedules a keep-alive restart.
void waitChild(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Managed>& rec,
               std::shared_ptr<platform::Process> proc, Context done) {
  // What is left of the child's group is killed before the child is reaped
  // (endGroupOnExit), while the group's id is still certainly its own.
  auto res = proc->wait(Context::background());
  removeRecord(*sh, rec->spec.Name, proc->pid());
  // Descendants that the child left behind come to us (we are their
  // reaper); collect them too so that none stays a zombie.
  platform::reapOrphans();
  std::optional<Error> err = exitError(res);

  bool failed = false;
  std::optional<Duration> restart;
  uint64_t generation = 0;
  Context wake = Context::background();
  {
    std::lock_guard lock(rec->mu);
    rec->exitErr = err;
    const Duration uptime = sh->clock.now() - rec->startedAt;
    rec->state = rec->stopping ? kStopped : kFailed;
    ++sh->changes;
    failed = rec->state == kFailed;
    if (failed && rec->spec.KeepAlive && !rec->shutdown) {
      rec->backoff = nextBackoff(rec->backoff, uptime);
      restart = rec->backoff;
      generation = rec->generation;
      wake = rec->wake;
    }
  }
  if (failed) {
    sh->log.error("component exited unexpectedly",
                  {{"name", rec->spec.Name}, {"err", err ? err->message() : std::string()}});
  }
  done.cancel();
  if (restart) {
    sh->spawn([sh, rec, delay = *restart, generation, wake] { keepAliveRestart(sh, rec, delay, generation, wake); });
  }
}

}  // namespace

Result<bool> startManaged(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Managed>& rec,
                          std::optional<uint64_t> onlyGeneration) {
  const Spec& spec = rec->spec;
  // Probed before the lock so that no lock waits on a connect; a listener
  // that is there before our child starts is someone else's.
  const bool taken = !spec.HealthAddr.empty() && accepting(spec.HealthAddr);

  std::shared_ptr<platform::Process> proc;
  Context done = Context::background();
  {
    std::lock_guard lock(rec->mu);
    if (onlyGeneration && (rec->shutdown || rec->generation != *onlyGeneration)) return false;
    if (rec->state == kRunning) return false;
    if (auto st = ensureLogDir(sh->logDir); !st) return std::unexpected(st.error());
    const fs::path logPath = sh->logDir / (spec.Name + std::string(kLogSuffix));
    if (auto st = checkLogFile(logPath); !st) return wrap(st.error(), "open log for {}", spec.Name);

    // The record is written from the id the start hands over before it
    // returns: a daemon killed at any later point leaves the child named in
    // the run folder, so the next daemon stops it.
    int spawned = 0;
    platform::Command cmd = childCommand(spec, logPath);
    cmd.onSpawn = [&](int pid) {
      spawned = pid;
      writeRecord(*sh, spec, pid);
    };
    Result<platform::Process> started =
        taken ? Result<platform::Process>(std::unexpected(portInUse(spec.HealthAddr))) : platform::start(cmd);
    if (!started) {
      if (spawned > 0) removeRecord(*sh, spec.Name, spawned);
      rec->state = kFailed;
      rec->exitErr = started.error();
      ++sh->changes;
      return wrap(started.error(), "start {}", spec.Name);
    }
    proc = std::make_shared<platform::Process>(std::move(*started));
    rec->cmd = proc;
    rec->state = kRunning;
    rec->startedAt = sh->clock.now();
    rec->exitErr.reset();
    ++sh->changes;
    rec->stopping = false;
    rec->shutdown = false;
    ++rec->generation;
    rec->done = Context::background().withCancel();
    rec->wake = Context::background().withCancel();
    done = rec->done;
  }
  platform::fs::pausePoint("supervisor-started-" + spec.Name);
  sh->log.info("component started", {{"name", spec.Name}, {"pid", proc->pid()}});
  sh->spawn([sh, rec, proc, done] { waitChild(sh, rec, proc, done); });

  if (!spec.HealthAddr.empty()) {
    const Duration limit = spec.StartTimeout > Duration::zero() ? spec.StartTimeout : kDefaultStartTimeout;
    if (auto healthy = waitHealthy(spec.Name, spec.HealthAddr, limit, done); !healthy) {
      stopManaged(sh, rec);
      return std::unexpected(healthy.error());
    }
  }
  return true;
}

}  // namespace qova::supervisor
