/*
 * Runs backups at a configured interval and logs how each one went. The loop at the end builds one
 * scheduler on the agent's store, log and configuration, calls start once, then tick after every
 * wait that lets it go on. Start has to come first, since tick measures elapsed time from the
 * reference that start loads or creates.
 */
#include "agent/backup_scheduler.h"

#include <array>

#include "base/text.h"
#include "platform/platform.h"

namespace qova::agent {
namespace {

struct Cadence {
  std::string_view schedule;
  std::chrono::seconds interval;
};
constexpr std::array<Cadence, 2> kCadences = {{
    {"hourly", std::chrono::hours(1)},
    {"daily", std::chrono::hours(24)},
}};

// The file name of an archive path.
std::string baseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::chrono::seconds> backupInterval(std::string_view schedule) {
  for (const auto& c : kCadences) {
    if (c.schedule == schedule) return c.interval;
  }
  return std::nullopt;
}

BackupScheduler::BackupScheduler(store::Store& store, Logger log, Clock clock, Schedule schedule, Backup backup)
    : store_(store),
      log_(std::move(log)),
      clock_(std::move(clock)),
      schedule_(std::move(schedule)),
      backup_(std::move(backup)) {}

void BackupScheduler::start() {
  auto stored = store_.GetSetting(kBackupLastRunKey);
  if (stored && *stored) {
    if (auto t = parseRfc3339(**stored)) {
      reference_ = *t;
      return;
    }
  }
  remember(clock_());
}

// Memory is updated before the store, so a failed write costs only a warning: this process keeps
// its spacing, and a restart falls back to the older stored time.
void BackupScheduler::remember(SystemTime t) {
  reference_ = t;
  if (auto st = store_.SetSetting(kBackupLastRunKey, rfc3339(t)); !st) {
    log_.warn("store backup schedule time", {{"err", st.error().message()}});
  }
}

bool BackupScheduler::tick() {
  auto interval = backupInterval(schedule_());
  if (!interval) return false;
  // With "hourly" and a reference of 10:00:00, a look at 10:59:30 sees 3570 s, less than 3600, and
  // waits; one at 11:00:30 runs.
  if (clock_() - reference_ < *interval) return false;
  auto written = backup_();
  if (!written) {
    log_.error(kScheduledBackupFailed, {{"err", written.error().message()}});
    return false;
  }
  // The clock is read again, so the backup's own duration isn't counted towards the next interval.
  remember(clock_());
  std::vector<Attr> attrs{{"file", baseName(written->Path)}};
  if (!written->skipped.empty()) attrs.emplace_back("skipped", join(written->skipped, ","));
  log_.info(kScheduledBackupWritten, std::move(attrs));
  return true;
}

void Agent::runBackupScheduler(const Context& ctx) {
  BackupScheduler s(
      store_, log_, [] { return std::chrono::system_clock::now(); },
      [this] {
        // The lock ends with this callback, before the backup callback runs.
        std::lock_guard lock(mu_);
        syncForReadLocked();
        return cfg_.Backup.Schedule;
      },
      [this] { return writeBackup(); });
  s.start();
  while (!ctx.waitFor(kBackupSchedulerTick)) s.tick();
}

}  // namespace qova::agent
