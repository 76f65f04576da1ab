// Package supervisor owns the child processes of one running stack: an
// ordered registry of process specs, start with output appended to a
// per-process log, TCP health waits, keep-alive restarts with back-off, stops
// with a graceful step, a tree stop and a hard kill, and status rows. It
// knows nothing of nginx, PHP or databases: everything process-specific
// arrives in a Spec. It reaps every child it starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace qova::supervisor {

using Duration = std::chrono::nanoseconds;

// One process to supervise; passed by value and copied into the registry.
struct Spec {
  std::string Name;                      // unique: registry key, log file stem, status name
  std::string Path;                      // the executable
  std::vector<std::string> Args;         // arguments after the executable
  std::string Dir;                       // working folder; empty keeps the daemon's
  std::vector<std::string> Env;          // extra "KEY=VALUE" after the daemon's environment (later wins)
  bool KeepAlive = false;                // restart after an exit that no stop requested
  std::string HealthAddr;                // "host:port" that must accept a connection; empty: no wait
  Duration StartTimeout{0};              // limit of the health wait; 0 means 15 s
  Duration StopTimeout{0};               // wait for the exit before the hard kill; 0 means 8 s
  std::vector<std::string> StopArgs;     // graceful stop: Path run again with these
  std::vector<std::string> StopCommand;  // graceful stop: own command line; wins over StopArgs
  std::vector<std::string> stopEnv;      // extra "KEY=VALUE" for the graceful stop only (after Env)
  int64_t RunAsUID = 0;                  // carried for the database managers; not applied
  int64_t RunAsGID = 0;
  // The account the process (and its stop command) runs as, by name; only
  // applied when the daemon runs as root. Empty keeps the daemon's identity.
  std::string User;
  std::string Group;
};

// A process's state as text: "stopped", "running" or "failed".
using State = std::string;
inline const State kStopped = "stopped";
inline const State kRunning = "running";
inline const State kFailed = "failed";

// One row of the status report.
struct Status {
  std::string Name;
  supervisor::State State;
  int PID = 0;         // while running, else 0
  std::string Uptime;  // while running, "3m7s" style; else empty
  std::string Err;     // last error text, only in state "failed"
};
// {"name","state","pid"[,"uptime"][,"error"]}: uptime and error left out when empty.
void to_json(nlohmann::json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const Status& s);

// Suffix of a process's output log: <log dir>/<name>.out.log.
inline constexpr std::string_view kLogSuffix = ".out.log";

// Limits of the health wait and the stop; the polling figures are fixed.
inline constexpr Duration kDefaultStartTimeout = std::chrono::seconds(15);
inline constexpr Duration kDefaultStopTimeout = std::chrono::seconds(8);
inline constexpr std::chrono::milliseconds kHealthPoll = std::chrono::milliseconds(200);
// For its first kHealthFastWindow the health wait probes every
// kHealthFastPoll: a server opens its port within milliseconds to a few
// hundred, and a restart's sites stay down until the wait notices it. A
// probe of a closed loopback port costs some microseconds.
inline constexpr std::chrono::milliseconds kHealthFastPoll = std::chrono::milliseconds(2);
inline constexpr std::chrono::milliseconds kHealthFastWindow = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kHealthDial = std::chrono::milliseconds(500);
// How often orphaned descendants are collected where child exits cannot be
// watched; elsewhere they are collected at every exit.
inline constexpr std::chrono::milliseconds kReapInterval = std::chrono::seconds(1);

// Time as the keep-alive logic sees it. Injectable so that tests need not
// wait real back-off delays.
struct Clock {
  // Monotonic now: start times, uptimes and back-off decisions.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Sleeps up to d and returns early once `wake` ends (a stop ends it).
  std::function<void(Duration d, const Context& wake)> sleep;

  static Clock real();
};

struct Managed;
struct Shared;

class Supervisor {
 public:
  // An empty registry writing output logs to log_dir. Also makes this
  // process the reaper of orphaned descendants, so a server that forks and
  // exits leaves no zombie behind.
  Supervisor(Logger log, std::filesystem::path logDir, Clock clock = Clock::real());
  // Stops whatever still runs (reverse order) and joins every task, so no
  // child outlives its supervisor unnoticed.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Takes the registry lock. A new name is appended to the order; a known
  // name keeps its place and gets a fresh record (state "stopped").
  // REQUIRES: the name's earlier record is not running.
  void Register(const Spec& spec);

  // Starts one process ("unknown component %q" for an unknown name). Success
  // for a running one. With a health address the call returns once the
  // address accepts connections and this child is still alive; a port that
  // already accepts before the start belongs to someone else and is refused
  // ("start %s: port %s already in use by another process", state "failed").
  // Errors: the log folder's error, "open log for %s: %w", "start %s: %w"
  // (state "failed"), "%s exited before becoming healthy" (state "failed"),
  // "%s not healthy on %s within %s" (the process is stopped, state
  // "stopped"). Takes the registry lock, then the record's lock (never held
  // across the health wait).
  qova::Status Start(const std::string& name);

  // Stops one process and waits until it has really exited; cancels any
  // pending keep-alive restart. Graceful step: StopCommand, else Path with
  // StopArgs, else the tree stop; the tree stop also when the command fails;
  // the hard kill of the tree after StopTimeout. Whatever is left of the
  // process's group when the process itself exits is killed then (also
  // after a crash), so no helper outlives it. Only error: "unknown
  // component %q". Takes the record's lock (never across the waits).
  qova::Status Stop(const std::string& name);

  // Starts every process in registration order; on the first failure stops
  // the ones this call started (reverse order) and returns that error.
  qova::Status StartAll();

  // Stops every process in reverse registration order.
  void StopAll();

  // One row per registered name, in registration order. Copies the registry
  // under its lock, then takes each record's lock in turn.
  std::vector<supervisor::Status> Status();
  // A count that moves whenever a row of Status() changes other than by the
  // passing of time (uptimes); equal counts mean equal rows. Lock-free.
  uint64_t changes() const;

  // Where the output of a process goes: <log dir>/<name>.out.log.
  std::filesystem::path logPath(const std::string& name) const;

  // From now on every started child is recorded in `dir` as
  // "<name>.json" (id, start time, stop limit) until its exit is seen, so
  // that a later daemon finds servers that outlived a crashed one. The
  // record is written from the id the start hands over before the start
  // returns, so no moment is left in which a child runs unrecorded while
  // its start goes on.
  // REQUIRES: called before the first Start.
  void recordIn(std::filesystem::path dir);

 private:
  Result<std::shared_ptr<Managed>> get(const std::string& name);  // takes the registry lock
  std::shared_ptr<Shared> shared_;
  Context reaperQuit_ = Context::background().withCancel();  // ends the orphan reaper
  std::mutex mu_;                                            // guards procs_ and order_
  std::map<std::string, std::shared_ptr<Managed>> procs_;
  std::vector<std::string> order_;
  // Records replaced by a later Register, stopped with the rest at the end.
  std::vector<std::shared_ptr<Managed>> retired_;
};

// Stops every process recorded in `dir` (see RecordIn) that is still the
// process it was when recorded (same id and start time; a reused id, or a
// record without a start time, is left alone), in reverse start order, as a
// stop does: SIGTERM to its group, and SIGKILL after its stop limit. Removes
// the records, except those of groups that still have live members
// afterwards, whose names it returns. REQUIRES: no supervisor is
// recording into `dir` meanwhile.
std::vector<std::string> stopRecorded(const std::filesystem::path& dir, const Logger& log);

// A fresh supervisor; without a logger the default (standard error) one.
std::unique_ptr<Supervisor> New(std::optional<Logger> log, std::filesystem::path logDir);

}  // namespace qova::supervisor
