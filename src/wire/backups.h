// Records of backups and restores.
#pragma once

#include <cstdint>
#include <string>

#include "wire/codec.h"

namespace qova::wire {

struct RestoreReport {
  std::string pre_backup;
  bool config = false;
  List<std::string> sites;
  List<std::string> databases;
};
constexpr auto describe(const RestoreReport*) {
  using R = RestoreReport;
  return keys(key("pre_backup", &R::pre_backup), key("config", &R::config), key("sites", &R::sites),
              key("databases", &R::databases));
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
