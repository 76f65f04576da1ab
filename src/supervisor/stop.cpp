// Stop of one process: graceful step, tree stop, hard kill after the limit.
#include "platform/process.h"
#include "supervisor/managed.h"

namespace qova::supervisor {

namespace {

// Runs a graceful stop command to its end, as the process's own account and
// with its folder and environment; its output is discarded.
qova::Status runStopCommand(const Spec& spec, const std::string& program, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.dir = spec.Dir;
  cmd.env = spec.Env;
  cmd.env.insert(cmd.env.end(), spec.stopEnv.begin(), spec.stopEnv.end());
  cmd.user = spec.User;
  cmd.group = spec.Group;
  auto res = platform::run(Context::background(), std::move(cmd));
  if (!res) return std::unexpected(res.error());
  if (!res->status.success()) return fail("{}", platform::exitText(res->status));
  return {};
}

// The tree stop: every process of the child's group is asked to end.
void terminate(platform::Process& proc) { proc.terminateTree(); }

// Waits for the completion signal without a limit.
void waitDone(const Context& done) {
  while (!done.waitFor(std::chrono::hours(1))) {
  }
}

}  // namespace

void stopManaged(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Managed>& rec) {
  std::shared_ptr<platform::Process> proc;
  Context done = Context::background();
  {
    std::lock_guard lock(rec->mu);
    rec->shutdown = true;
    ++rec->generation;
    rec->wake.cancel();
    if (rec->state != kRunning || !rec->cmd) return;
    rec->stopping = true;
    proc = rec->cmd;
    done = rec->done;
  }
  const Spec& spec = rec->spec;
  sh->log.info("stopping component", {{"name", spec.Name}});

  qova::Status graceful;
  bool gracefulRan = true;
  if (!spec.StopCommand.empty()) {
    graceful = runStopCommand(spec, spec.StopCommand.front(),
                              std::vector<std::string>(spec.StopCommand.begin() + 1, spec.StopCommand.end()));
  } else if (!spec.StopArgs.empty()) {
    graceful = runStopCommand(spec, spec.Path, spec.StopArgs);
  } else {
    gracefulRan = false;
  }
  if (gracefulRan && !graceful) {
    sh->log.warn("graceful stop command failed, will signal/kill",
                 {{"name", spec.Name}, {"err", graceful.error().message()}});
  }
  if (!gracefulRan || !graceful) terminate(*proc);

  const Duration limit = spec.StopTimeout > Duration::zero() ? spec.StopTimeout : kDefaultStopTimeout;
  if (!done.waitFor(std::chrono::duration_cast<Context::Clock::duration>(limit))) {
    sh->log.warn("component did not stop in time, killing", {{"name", spec.Name}});
    proc->killTree();
    waitDone(done);
  }
  platform::reapOrphans();
}

}  // namespace qova::supervisor
