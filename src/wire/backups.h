// Records of backups and restores.
#pragma once

#include <cstdint>
#include <string>

#include "wire/codec.h"

namespace qova::wire {

struct RestoreReport {
  std::string preBackup;
  bool config = false;
  List<std::string> sites;
  List<std::string> databases;
};
constexpr auto describe(const RestoreReport*) {
  using R = RestoreReport;
  return keys(key("pre_backup", &R::preBackup), key("config", &R::config), key("sites", &R::sites),
              key("databases", &R::databases));
}

// Request of POST /api/restore. A part flag that is absent (or null) means
// true: decoding leaves such a key at its default, so only an explicit false
// leaves that part alone.
struct RestoreRequest {
  std::string archive;
  bool config = true;
  bool sites = true;
  bool db = true;
  bool force = false;
};
constexpr auto describe(const RestoreRequest*) {
  using R = RestoreRequest;
  return keys(key("archive", &R::archive), key("config", &R::config), key("sites", &R::sites), key("db", &R::db),
              key("force", &R::force));
}

// Request of POST /api/backups/schedule. A retention of 0 (or none) keeps
// the stored one.
struct BackupScheduleRequest {
  std::string schedule;
  int64_t retention = 0;
};
constexpr auto describe(const BackupScheduleRequest*) {
  return keys(key("schedule", &BackupScheduleRequest::schedule), key("retention", &BackupScheduleRequest::retention));
}

// Backup archive row.
struct BackupInfo {
  std::string name;
  int64_t size = 0;
  std::string modified;  // RFC 3339 with fraction and local offset
};
constexpr auto describe(const BackupInfo*) {
  return keys(key("name", &BackupInfo::name), key("size", &BackupInfo::size), key("modified", &BackupInfo::modified));
}

}  // namespace qova::wire
