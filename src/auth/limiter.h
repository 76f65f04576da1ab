// The in-memory sign-in limiter: failures are counted per key ("ip:<addr>",
// "user:<name>") in a window fixed at the first failure; the fifth failure
// inside 15 minutes locks the key for 15 minutes. The table lives only as
// long as the daemon.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace qova::auth {

using Clock = store::Clock;

inline constexpr std::chrono::seconds kLimiterWindow{900};
inline constexpr int kLimiterThreshold = 5;
inline constexpr std::chrono::seconds kLimiterLock{900};
// What a guess refused for the attempts already in flight is told to wait.
inline constexpr std::chrono::seconds kBusyRetry{1};

// How an admitted attempt ended.
enum class Outcome {
  Failed,     // counts as a failure
  Succeeded,  // forgets the keys' failures
  Neither,    // (a missing second factor, a store error) leaves the count
};

class Limiter {
 public:
  // An empty table over the clock (the system clock when empty).
  explicit Limiter(Clock clock = {});

  // The longest remaining lock among the keys, zero when none is locked.
  // Takes the limiter's lock.
  std::chrono::nanoseconds lockedFor(const std::vector<std::string>& keys);
  // Counts one failure for each key; the fifth in a window locks the key.
  // Takes the limiter's lock.
  void fail(const std::vector<std::string>& keys);
  // Forgets the keys. Takes the limiter's lock.
  void reset(const std::vector<std::string>& keys);

  // Admits one attempt for the keys, counting it as in flight until
  // finish(): zero when admitted; else how long to wait, the longest
  // running lock, or kBusyRetry when the failures so far plus the attempts
  // in flight would already reach the threshold (so parallel guesses cannot
  // all pass the check before any of them has failed). Takes the lock.
  std::chrono::nanoseconds admit(const std::vector<std::string>& keys);
  // Ends an attempt that admit() let through. Takes the lock.
  void finish(const std::vector<std::string>& keys, Outcome outcome);

 private:
  struct attempt {
    int count = 0;
    SystemTime first{};
    SystemTime lockedUntil{};  // the epoch when never locked
    int inflight = 0;          // admitted attempts not yet finished
  };
  // One failure for one key (mu held).
  void failLocked(const std::string& key, SystemTime t);

  SystemTime now() const;
  // Drops entries whose lock and window have both run out (mu held).
  void purgeLocked(SystemTime now);

  Clock clock_;
  std::mutex mu;
  std::unordered_map<std::string, attempt> m;
};

// One attempt under a limiter: admitted on construction and, when it was
// admitted, finished with `outcome` as it goes out of scope, so no return
// path can leave the attempt counted as in flight.
class Attempt {
 public:
  Attempt(Limiter& limiter, std::vector<std::string> keys);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Zero when admitted; else how long to wait (as Limiter::admit).
  std::chrono::nanoseconds refusedFor() const { return wait_; }

  // How the attempt ended; Neither until the caller knows better.
  Outcome outcome = Outcome::Neither;

 private:
  Limiter& limiter_;
  std::vector<std::string> keys_;
  std::chrono::nanoseconds wait_;
};

// At most `slots` password hashes at once: each one takes 64 MiB and about
// 100 ms, so unbounded parallel sign-ins could take the machine's memory.
class HashGate {
 public:
  explicit HashGate(int slots) : free_(slots) {}
  // Waits up to `limit` for a slot; false when none came free.
  bool acquire(std::chrono::milliseconds limit);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace qova::auth
