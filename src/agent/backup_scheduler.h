// The backup schedule: every minute the scheduler looks whether an interval
// of the configured schedule has passed since its reference time, the end
// of the last successful scheduled backup. The reference time is kept in
// the state store, so a daemon restarted more often than the interval still
// backs up on time; on the very first start the start time is stored.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "store/store.h"

namespace qova::agent {

// The settings key of the reference time (UTC RFC 3339).
inline constexpr std::string_view kBackupLastRunKey = "backup_last_run";
inline constexpr std::chrono::seconds kBackupSchedulerTick{60};
inline constexpr std::string_view kScheduledBackupFailed = "scheduled backup failed";
inline constexpr std::string_view kScheduledBackupWritten = "scheduled backup written";

// "hourly" one hour, "daily" 24 hours; anything else (off, empty) none.
std::optional<std::chrono::seconds> backupInterval(std::string_view schedule);

class BackupScheduler {
 public:
  using Clock = std::function<SystemTime()>;
  using Schedule = std::function<std::string()>;
  using Backup = std::function<Result<BackupWritten>()>;

  BackupScheduler(store::Store& store, Logger log, Clock clock, Schedule schedule, Backup backup);

  // Reads the reference time from the store; when there is none (or it
  // cannot be read back), takes the clock's now and stores it.
  void start();
  // One look at the schedule; true when a backup was written. A failed
  // backup is logged and leaves the reference time, so the next tick tries
  // again; a written one moves it to the clock's now and stores it.
  bool tick();
  SystemTime reference() const { return reference_; }

 private:
  void remember(SystemTime t);

  store::Store& store_;
  Logger log_;
  Clock clock_;
  Schedule schedule_;
  Backup backup_;
  SystemTime reference_{};
};

}  // namespace qova::agent
