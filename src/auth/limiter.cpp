/*
 * Counts failed attempts per key and turns too many into a timed lock. An attempt enters through
 * admit(), which checks its keys and raises their in-flight counts under one hold of the mutex,
 * and leaves through finish(), which lowers them and books the outcome; Attempt binds the two to a
 * scope. Methods ending in "Locked" need mu held already, as std::mutex cannot be taken twice.
 * HashGate is independent, a counter of free slots with its own mutex.
 */
#include "auth/limiter.h"

#include <algorithm>

namespace qova::auth {

Limiter::Limiter(Clock clock) : clock_(std::move(clock)) {}

SystemTime Limiter::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

std::chrono::nanoseconds Limiter::lockedFor(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu);
  SystemTime t = now();
  std::chrono::nanoseconds longest{0};
  for (const std::string& key : keys) {
    auto it = m.find(key);
    if (it != m.end() && it->second.lockedUntil > t) longest = std::max(longest, it->second.lockedUntil - t);
  }
  return longest;
}

void Limiter::fail(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu);
  SystemTime t = now();
  purgeLocked(t);
  for (const std::string& key : keys) failLocked(key, t);
}

void Limiter::failLocked(const std::string& key, SystemTime t) {
  auto it = m.find(key);
  // A new window opens when the old one has run out, but never over a
  // running lock: an attempt that was already in flight when the key got
  // locked must not lift that lock by opening a fresh window.
  bool windowOver = it == m.end() || (t - it->second.first > kLimiterWindow && it->second.lockedUntil <= t);
  if (windowOver) {
    // Attempts still in flight outlive the old window and will each call finish(), so their number
    // moves into the new entry.
    int inflight = it == m.end() ? 0 : it->second.inflight;
    it = m.insert_or_assign(key, attempt{0, t, SystemTime{}, inflight}).first;
  }
  attempt& a = it->second;
  a.count++;
  // A failure during a lock moves its end: the fifth at 100 s locks until 1000 s, and a sixth, in
  // flight since before, at 130 s extends that to 1030 s.
  if (a.count >= kLimiterThreshold) a.lockedUntil = t + kLimiterLock;
}

void Limiter::reset(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu);
  for (const std::string& key : keys) {
    auto it = m.find(key);
    if (it == m.end()) continue;
    // With attempts in flight only the history is cleared; erasing the entry would hide them from
    // admit().
    if (it->second.inflight == 0) {
      m.erase(it);
    } else {
      it->second = attempt{0, now(), SystemTime{}, it->second.inflight};
    }
  }
}

std::chrono::nanoseconds Limiter::admit(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu);
  SystemTime t = now();
  std::chrono::nanoseconds longest{0};
  bool crowded = false;
  for (const std::string& key : keys) {
    auto it = m.find(key);
    if (it == m.end()) continue;
    const attempt& a = it->second;
    if (a.lockedUntil > t) longest = std::max(longest, std::chrono::nanoseconds(a.lockedUntil - t));
    // Failures from a window that has run out count as 0 although the entry is still there. With 3
    // failures and 2 attempts in flight the sum is 5 and the next one waits; with 1 in flight it
    // is admitted.
    const int counted = t - a.first > kLimiterWindow ? 0 : a.count;
    if (counted + a.inflight >= kLimiterThreshold) crowded = true;
  }
  if (longest.count() > 0) return longest;
  if (crowded) return kBusyRetry;
  // Reached only when all keys passed, so a refused attempt leaves no count behind to be finished.
  for (const std::string& key : keys) m[key].inflight++;
  return std::chrono::nanoseconds(0);
}

void Limiter::finish(const std::vector<std::string>& keys, Outcome outcome) {
  std::lock_guard lock(mu);
  SystemTime t = now();
  for (const std::string& key : keys) {
    auto it = m.find(key);
    // The count drops before the outcome is booked, because both a failure and a success may
    // rebuild the entry from the remaining inflight.
    if (it != m.end() && it->second.inflight > 0) it->second.inflight--;
    switch (outcome) {
      case Outcome::Failed:
        failLocked(key, t);
        break;
      case Outcome::Succeeded:
        if (it != m.end()) it->second = attempt{0, t, SystemTime{}, it->second.inflight};
        break;
      case Outcome::Neither:
        break;
    }
  }
  purgeLocked(t);
}

// The members are initialised in the order of their declaration, so keys_ must stay declared
// before wait_: admit() reads it.
Attempt::Attempt(Limiter& limiter, std::vector<std::string> keys)
    : limiter_(limiter), keys_(std::move(keys)), wait_(limiter_.admit(keys_)) {}

Attempt::~Attempt() {
  // A refused attempt never raised the in-flight counts, so finishing it would take away another
  // attempt's.
  if (wait_.count() == 0) limiter_.finish(keys_, outcome);
}

void Limiter::purgeLocked(SystemTime t) {
  std::erase_if(m, [t](const auto& entry) {
    const attempt& a = entry.second;
    // An entry in flight must stay, or finish() would find nothing to lower. One without failures
    // need not wait for its window.
    return a.inflight == 0 && a.lockedUntil < t && (a.count == 0 || t - a.first > kLimiterWindow);
  });
}

bool HashGate::acquire(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wake-ups and is tested once more at the time limit, so a
  // slot freed at the last moment is still taken.
  if (!cv_.wait_for(lock, limit, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void HashGate::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace qova::auth
