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
  for (const std::string& key : keys) {
    auto it = m.find(key);
    // A new window opens when the old one has run out, but never over a
    // running lock: an attempt that was already in flight when the key got
    // locked must not lift that lock by opening a fresh window.
    bool window_over = it == m.end() || (t - it->second.first > kLimiterWindow && it->second.lockedUntil <= t);
    if (window_over) it = m.insert_or_assign(key, attempt{0, t, SystemTime{}}).first;
    attempt& a = it->second;
    a.count++;
    if (a.count >= kLimiterThreshold) a.lockedUntil = t + kLimiterLock;
  }
}

void Limiter::reset(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu);
  for (const std::string& key : keys) m.erase(key);
}

void Limiter::purgeLocked(SystemTime t) {
  std::erase_if(m, [t](const auto& entry) {
    const attempt& a = entry.second;
    return a.lockedUntil < t && t - a.first > kLimiterWindow;
  });
}

}  // namespace qova::auth
