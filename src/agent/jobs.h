// The daemon's view of workers and cron jobs: one row per definition, in
// configuration order, with the supervised state of each worker. The
// environment of a definition is never carried in a row.
#pragma once

#include <string>
#include <vector>

namespace qova::agent {

struct WorkerInfo {
  std::string Name{};
  std::vector<std::string> Command{};
  std::string Dir{};
  std::string Runtime{};
  std::string Site{};
  bool Enabled = false;
  std::string State{};   // "disabled", else the process's: running, stopped, failed
  int PID = 0;           // 0 unless running
  std::string Uptime{};  // "1h2m3s" style while running, else empty
};

struct CronInfo {
  std::string Name{};
  std::vector<std::string> Command{};
  std::string Schedule{};
  std::string Dir{};
  std::string Runtime{};
  std::string Site{};
  bool Enabled = false;
};

struct JobLists {
  std::vector<WorkerInfo> Workers;
  std::vector<CronInfo> Cron;
};

}  // namespace qova::agent
