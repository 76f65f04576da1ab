// The registry and the operations on all processes.
#include "supervisor/supervisor.h"

#include "base/text.h"
#include "platform/process.h"
#include "supervisor/managed.h"

namespace qova::supervisor {

namespace {

Error unknownComponent(const std::string& name) {
  return Error(fmt::format("unknown component {}", quote(name)), ErrorKind::NotFound);
}

}  // namespace

// The sleep ends after d or once wake is done, whichever comes first, and does not say which, so a
// caller has to check its own stop state afterwards.
Clock Clock::real() {
  return Clock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](Duration d,
                  const Context& wake) { wake.waitFor(std::chrono::duration_cast<Context::Clock::duration>(d)); },
  };
}

// Runs fn on its own thread and keeps the handle in tasks_ until a later spawn or joinAll joins
// it. The finished flag is owned jointly by the thread and its Task, so it stays valid whichever
// of them goes first.
void Shared::spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> doneTasks;
  {
    std::lock_guard lock(tasksMu_);
    // Collect the tasks that have ended, so a long-lived supervisor with a
    // crashing worker does not pile up threads.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        doneTasks.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
                            fn();
                            // Set after fn has returned, so joining a task seen as finished waits
                            // only for the thread's last few instructions.
                            finished->store(true);
                          }),
                          finished});
  }
  // Joined after the lock is released, so the joins do not hold up other callers of spawn.
  for (auto& t : doneTasks) t.thread.join();
}

void Shared::joinAll() {
  // A running task may itself call spawn, so one pass is not enough. Each round takes the current
  // list and joins it without the lock; the loop ends when a round finds the list empty.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }
}

Supervisor::Supervisor(Logger log, std::filesystem::path logDir, Clock clock) : shared_(std::make_shared<Shared>()) {
  shared_->log = std::move(log);
  shared_->logDir = std::move(logDir);
  shared_->clock = std::move(clock);
  // A failure is only logged: the supervisor still works, but orphans may then go to another
  // reaper.
  if (auto st = platform::becomeSubreaper(); !st) {
    shared_->log.debug("cannot become the reaper of orphaned descendants", {{"err", st.error().message()}});
  }
  // Descendants that outlive their parent come to us and may end at any
  // time; collect them as children exit so none stays a zombie.
  shared_->spawn([quit = reaperQuit_] {
    do {
      platform::reapOrphans();
      platform::waitChildExit(quit, kReapInterval);
    } while (!quit.done());
  });
}

Supervisor::~Supervisor() {
  // The order matters. Registered processes stop first, then the replaced records, while the
  // reaper still runs. The reaper loops until reaperQuit_ ends, so joinAll would block forever
  // without the cancel before it. The last reapOrphans collects what ended after the reaper's
  // final pass.
  StopAll();
  std::vector<std::shared_ptr<Managed>> retired;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  for (auto& rec : retired) stopManaged(shared_, rec);
  reaperQuit_.cancel();
  shared_->joinAll();
  platform::reapOrphans();
}

std::unique_ptr<Supervisor> New(std::optional<Logger> log, std::filesystem::path logDir) {
  return std::make_unique<Supervisor>(log ? std::move(*log) : Logger(), std::move(logDir));
}

void Supervisor::Register(const Spec& spec) {
  std::lock_guard lock(mu_);
  auto rec = std::make_shared<Managed>(spec);
  // try_emplace receives a copy of the pointer, so rec is still usable when the name is already
  // known. In that case order_ is untouched and the old record moves to retired_: registering a,
  // b, a leaves the order a, b and one retired record.
  auto [it, inserted] = procs_.try_emplace(spec.Name, rec);
  if (inserted) {
    order_.push_back(spec.Name);
  } else {
    retired_.push_back(std::move(it->second));
    it->second = std::move(rec);
  }
  ++shared_->changes;
}

// The returned pointer keeps the record alive after the lock is released, even if Register
// replaces it meanwhile. Start and Stop can therefore do their slow work without holding mu_.
Result<std::shared_ptr<Managed>> Supervisor::get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(name);
  if (it == procs_.end()) return std::unexpected(unknownComponent(name));
  return it->second;
}

qova::Status Supervisor::Start(const std::string& name) {
  auto rec = get(name);
  if (!rec) return std::unexpected(rec.error());
  auto started = startManaged(shared_, *rec);
  if (!started) return std::unexpected(started.error());
  return {};
}

qova::Status Supervisor::Stop(const std::string& name) {
  auto rec = get(name);
  if (!rec) return std::unexpected(rec.error());
  stopManaged(shared_, *rec);
  return {};
}

qova::Status Supervisor::StartAll() {
  std::vector<std::string> order;
  {
    std::lock_guard lock(mu_);
    order = order_;
  }
  std::vector<std::string> started;
  for (const auto& name : order) {
    auto rec = get(name);
    Result<bool> st = rec ? startManaged(shared_, *rec) : Result<bool>(std::unexpected(rec.error()));
    if (!st) {
      for (auto it = started.rbegin(); it != started.rend(); ++it) (void)Stop(*it);
      return std::unexpected(st.error());
    }
    // Only a true result is noted for the roll-back, so a process that was already up is left
    // alone: with a, b, c where b was running and c fails, only a is stopped.
    if (*st) started.push_back(name);
  }
  return {};
}

void Supervisor::StopAll() {
  std::vector<std::string> order;
  {
    std::lock_guard lock(mu_);
    order = order_;
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) (void)Stop(*it);
}

std::vector<supervisor::Status> Supervisor::Status() {
  std::vector<std::string> order;
  // Both copies are taken under one lock and Register adds each new name to both, so the at()
  // below finds every name in the order.
  std::map<std::string, std::shared_ptr<Managed>> procs;
  {
    std::lock_guard lock(mu_);
    order = order_;
    procs = procs_;
  }
  const auto now = shared_->clock.now();
  std::vector<supervisor::Status> rows;
  rows.reserve(order.size());
  for (const auto& name : order) {
    auto& rec = procs.at(name);
    supervisor::Status row;
    row.Name = name;
    std::lock_guard lock(rec->mu);
    row.State = rec->state;
    if (rec->state == kRunning && rec->cmd) {
      row.PID = rec->cmd->pid();
      // Rounded to the nearest second, not cut off: 187.6 s counts as 188 s.
      row.Uptime = durationText(std::chrono::round<std::chrono::seconds>(now - rec->startedAt));
    }
    if (rec->state == kFailed && rec->exitErr) row.Err = rec->exitErr->message();
    rows.push_back(std::move(row));
  }
  return rows;
}

uint64_t Supervisor::changes() const { return shared_->changes.load(); }

std::filesystem::path Supervisor::logPath(const std::string& name) const {
  return shared_->logDir / (name + std::string(kLogSuffix));
}

namespace {
// One body serves both JSON types: ordered_json keeps the keys in the order written here, while
// plain json sorts them by name.
template <class Json>
void writeStatus(Json& j, const supervisor::Status& s) {
  j = Json::object();
  j["name"] = s.Name;
  j["state"] = s.State;
  j["pid"] = s.PID;
  if (!s.Uptime.empty()) j["uptime"] = s.Uptime;
  if (!s.Err.empty()) j["error"] = s.Err;
}
}  // namespace

void to_json(nlohmann::json& j, const supervisor::Status& s) { writeStatus(j, s); }
void to_json(nlohmann::ordered_json& j, const supervisor::Status& s) { writeStatus(j, s); }

}  // namespace qova::supervisor
