// Routes of backups: list, take one now, restore one, and the schedule.
#include "api/routes.h"

namespace qova::api::detail {
namespace {

// Each handler calls its `Deps` operation and turns the result into a JSON reply, or into an
// error: 500 when listing, taking or restoring fails, 400 when a schedule is refused. The route
// table binds the handlers to their paths, and `body` hands the two that take a request record
// that record.
constexpr std::string_view kNotForced = "restore is destructive; set force=true";

void backupList(Api& api, Request&, Response& res) {
  auto rows = api.deps.BackupList();
  if (!rows) return writeErr(res, 500, rows.error());
  writeJSON(res, 200, sortedObject({{"backups", wire::encode(*rows)}}));
}

void backupNow(Api& api, Request&, Response& res) {
  auto path = api.deps.BackupNow();
  if (!path) return writeErr(res, 500, path.error());
  writeJSON(res, 200, sortedObject({{"path", *path}}));
}

void restore(Api& api, Request&, Response& res, RestoreRequest& r) {
  // Tested before the operation is called, so a request without force restores nothing.
  if (!r.force) return writeErr(res, 400, kNotForced);
  auto report = api.deps.Restore(r.archive, r.config, r.sites, r.db);
  if (!report) return writeErr(res, 500, report.error());
  writeJSON(res, 200, wire::encode(*report));
}

// A retention of 0 is passed on as -1, while 7 stays 7.
void backupSchedule(Api& api, Request&, Response& res, BackupScheduleRequest& r) {
  // 0 (or no retention at all) keeps the stored one.
  int64_t retention = r.retention == 0 ? -1 : r.retention;
  if (auto ok = api.deps.SetBackupSchedule(r.schedule, retention); !ok) return writeErr(res, 400, ok.error());
  writeJSON(res, 200, sortedObject({{"status", "ok"}}));
}

// `needs` names the operation a route depends on; registerOffered leaves the route out while that
// field is empty.
constexpr Route kRoutes[] = {
    {"GET", "/api/backups", backupList, needs<&Deps::BackupList>},
    {"POST", "/api/backups", backupNow, needs<&Deps::BackupNow>},
    {"POST", "/api/restore", body<RestoreRequest, restore>, needs<&Deps::Restore>},
    {"POST", "/api/backups/schedule", body<BackupScheduleRequest, backupSchedule>, needs<&Deps::SetBackupSchedule>},
};

}  // namespace

std::span<const Route> backupRoutes() { return kRoutes; }

}  // namespace qova::api::detail
