// Internal to the supervisor: the run-time record of one registered process
// and the steps that act on it. Lock order: the registry lock is never held
// while a record lock is taken, and no lock is held while waiting for a
// health check, a stop command, an exit or a back-off delay.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/process.h"
#include "supervisor/supervisor.h"

namespace qova::supervisor {

// What every task of one supervisor shares; outlives the tasks it runs.
struct Shared {
  Logger log;
  std::filesystem::path logDir;
  Clock clock;
  // Where started children are recorded; empty: nowhere. Set before the
  // first start and never changed after.
  std::filesystem::path recordDir;
  // Counts every change a status row can show (a registration, a state
  // change), so that readers can tell an unchanged report without building it.
  std::atomic<uint64_t> changes{0};

  // Runs fn on its own thread, tracked so that the supervisor can join it.
  // Takes the task lock.
  void spawn(std::function<void()> fn);
  // Joins every task, including the ones spawned meanwhile. Takes the task lock.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

// One registered process. Every field after `spec` is guarded by `mu`.
struct Managed {
  explicit Managed(Spec s) : spec(std::move(s)) {}

  const Spec spec;
  std::mutex mu;
  std::shared_ptr<platform::Process> cmd;  // current child; shared with its waiter
  State state = kStopped;
  std::chrono::steady_clock::time_point startedAt{};
  std::optional<Error> exitErr;  // last failed start or exit; none after exit status 0
  bool stopping = false;         // a stop of the running child is under way
  bool shutdown = false;         // a stop was requested: no keep-alive restart
  Duration backoff{0};           // delay of the last keep-alive restart
  // Raised (cancelled) by the waiter once the current child has exited.
  Context done = Context::background().withCancel();
  // Bumped by every start and every stop request. A keep-alive restart goes
  // ahead only while the generation it was scheduled in is still current,
  // checked under `mu` in the same hold that starts the child, so a stop
  // always wins over a pending restart.
  uint64_t generation = 0;
  // Ended by a stop request: wakes a keep-alive task sleeping its back-off.
  Context wake = Context::background().withCancel();
};

// Starts one process (see Supervisor::Start). With `onlyGeneration` set the
// start is a keep-alive restart: it happens only while the record's
// generation still equals it and no stop was requested. Returns true when
// this call started a child, false when it found nothing to do. Takes the
// record's lock (never across the health wait).
Result<bool> startManaged(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Managed>& rec,
                          std::optional<uint64_t> onlyGeneration = std::nullopt);

// Stops one process (see Supervisor::Stop): sets the stop request, and for a
// running child runs the graceful step, waits up to the stop limit and then
// hard-kills, always waiting for the real exit. Takes the record's lock.
void stopManaged(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Managed>& rec);

// The record of a started child (see RecordIn); failures are logged only:
// a record that cannot be written must not stop a server from starting.
void writeRecord(const Shared& sh, const Spec& spec, int pid);
// Removes the child's record when it still names `pid`.
void removeRecord(const Shared& sh, const std::string& name, int pid);

// The keep-alive task body: sleeps the delay (woken by a stop), then restarts
// the process if the generation is still current.
void keepAliveRestart(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Managed>& rec, Duration delay,
                      uint64_t generation, Context wake);

}  // namespace qova::supervisor
