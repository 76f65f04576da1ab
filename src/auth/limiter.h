// The in-memory sign-in limiter: failures are counted per key ("ip:<addr>",
// "user:<name>") in a window fixed at the first failure; the fifth failure
// inside 15 minutes locks the key for 15 minutes. The table lives only as
// long as the daemon.
#pragma once

#include <chrono>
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

 private:
  struct attempt {
    int count = 0;
    SystemTime first{};
    SystemTime lockedUntil{};  // the epoch when never locked
  };

  SystemTime now() const;
  // Drops entries whose lock and window have both run out (mu held).
  void purgeLocked(SystemTime now);

  Clock clock_;
  std::mutex mu;
  std::unordered_map<std::string, attempt> m;
};

}  // namespace qova::auth
