// Shared pieces of the supervisor tests: a log that the tests can read, a
// clock whose back-off sleeps are recorded instead of waited, real children
// (/bin/sh scripts and a tiny compiled listener) and process probes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "supervisor/supervisor.h"

namespace qova::supervisor::testing {

// One parsed log record.
struct Record {
  std::string level;
  std::string msg;
  std::string name;
  std::string line;
};

class LogCapture {
 public:
  Logger logger();
  std::vector<Record> records() const;
  // Names of the records with this message, in order.
  std::vector<std::string> names(const std::string& msg) const;
  int count(const std::string& msg, const std::string& name = "") const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// A clock that records every back-off sleep and returns at once, except that
// after `block_after` sleeps it blocks until woken (a stop), so a crash loop
// parks itself. Time stands still but for the offset the test moves.
class FakeClock {
 public:
  explicit FakeClock(size_t blockAfter = SIZE_MAX) : blockAfter_(blockAfter) {}
  Clock clock();
  std::vector<Duration> sleeps() const;
  size_t sleepCount() const;
  // Number of sleeps that ended because a stop woke them.
  size_t woken() const;
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  std::vector<Duration> sleeps_;
  size_t woken_ = 0;
  size_t blockAfter_;
  Duration offset_{0};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The compiled listener: listener HOST PORT [args...].
std::string listenerPath();
Spec listenerSpec(const std::string& name, int port, std::vector<std::string> extra = {});
// /bin/sh -c SCRIPT.
Spec shellSpec(const std::string& name, const std::string& script);

// Polls pred every 10 ms until it holds or `limit` passes; returns pred().
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// True while a process with this id exists and is not a zombie.
bool alive(int pid);
// Children of this test process in state Z.
std::vector<int> zombieChildren();
// The state row of one supervised process.
supervisor::Status row(Supervisor& s, const std::string& name);
int readPid(const std::string& path);

}  // namespace qova::supervisor::testing
