// Records of workers and cron jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace qova::wire {

// Lays out the list rows, the combined reply and the requests for workers and cron jobs, each
// struct followed by a describe overload that ties its members to wire keys. The overloads never
// read their pointer argument; its type alone selects the table. Rows mark optional fields with
// Empty::Omit, while requests mark their lists with Empty::Null. A new member stays off the wire
// until its describe names it too.
struct WorkerInfo {
  std::string name;
  std::vector<std::string> command;
  std::string dir;
  std::string runtime;
  std::string site;
  bool enabled = false;
  std::string state;
  int64_t pid = 0;
  std::string uptime;
};
constexpr auto describe(const WorkerInfo*) {
  using R = WorkerInfo;
  constexpr auto kO = Empty::Omit;
  // A pid of 0 counts as empty, so that key is then left out; command, enabled and state carry no
  // such mark.
  return keys(key("name", &R::name), key("command", &R::command), key("dir", &R::dir, kO),
              key("runtime", &R::runtime, kO), key("site", &R::site, kO), key("enabled", &R::enabled),
              key("state", &R::state), key("pid", &R::pid, kO), key("uptime", &R::uptime, kO));
}

// Unlike WorkerInfo it has no state, pid or uptime: a row tells whether the job is enabled, not
// whether it is running.
struct CronInfo {
  std::string name;
  std::vector<std::string> command;
  std::string schedule;
  std::string dir;
  std::string runtime;
  std::string site;
  bool enabled = false;
};
constexpr auto describe(const CronInfo*) {
  using R = CronInfo;
  constexpr auto kO = Empty::Omit;
  return keys(key("name", &R::name), key("command", &R::command), key("schedule", &R::schedule),
              key("dir", &R::dir, kO), key("runtime", &R::runtime, kO), key("site", &R::site, kO),
              key("enabled", &R::enabled));
}

// Reply of GET /api/workers (keys in ascending order: an ad hoc object).
struct Jobs {
  List<WorkerInfo> workers;
  List<CronInfo> cron;
};
// The argument order here, not the member order above, puts cron before workers.
constexpr auto describe(const Jobs*) { return keys(key("cron", &Jobs::cron), key("workers", &Jobs::workers)); }

// Request of POST /api/workers: every key always sent, an empty list as null.
struct WorkerRequest {
  std::string name;
  std::vector<std::string> command;
  std::string dir;
  // Present only in the request: WorkerInfo has no env member, so the worker list cannot return
  // these values.
  std::vector<std::string> env;
  std::string runtime;
  std::string site;
};
constexpr auto describe(const WorkerRequest*) {
  using R = WorkerRequest;
  return keys(key("name", &R::name), key("command", &R::command, Empty::Null), key("dir", &R::dir),
              key("env", &R::env, Empty::Null), key("runtime", &R::runtime), key("site", &R::site));
}

// Request of POST /api/cron: every key always sent, an empty list as null.
struct CronRequest {
  std::string name;
  std::vector<std::string> command;
  std::string schedule;
  std::string dir;
  std::vector<std::string> env;
  std::string runtime;
  std::string site;
};
constexpr auto describe(const CronRequest*) {
  using R = CronRequest;
  return keys(key("name", &R::name), key("command", &R::command, Empty::Null), key("schedule", &R::schedule),
              key("dir", &R::dir), key("env", &R::env, Empty::Null), key("runtime", &R::runtime),
              key("site", &R::site));
}

}  // namespace qova::wire
