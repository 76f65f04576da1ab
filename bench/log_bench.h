// What the two log benches share: the traffic their lines stand for (the
// paths asked for, the request ids) and the timing of the request timeline
// for a sample of ids, the figure both hold against the same target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"

namespace qova::bench {

// The paths of the shop the benches' requests go to.
inline constexpr const char* kRequestPaths[] = {"/",
                                                "/index.php",
                                                "/wp-login.php",
                                                "/api/v1/items",
                                                "/static/app.js",
                                                "/images/logo.png",
                                                "/shop/cart?item=42",
                                                "/search?q=shoes"};

inline const char* randomPath(std::mt19937_64& rng) { return kRequestPaths[rng() % std::size(kRequestPaths)]; }

// A request id as the web servers write it: 32 hex digits.
inline std::string requestId(std::mt19937_64& rng) { return fmt::format("{:016x}{:016x}", rng(), rng()); }

struct TimelineTimes {
  double meanMs = 0;
  double worstMs = 0;
  size_t rows = 0;  // over all the ids
};

inline TimelineTimes timeTimelines(store::Store& store, const std::vector<std::string>& ids) {
  using Clock = std::chrono::steady_clock;
  TimelineTimes out;
  double total = 0;
  for (const std::string& id : ids) {
    auto t = Clock::now();
    auto got = store.RequestTimeline(id);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    total += ms;
    out.worstMs = std::max(out.worstMs, ms);
    if (got) out.rows += got->size();
  }
  out.meanMs = ids.empty() ? 0 : total / ids.size();
  return out;
}

}  // namespace qova::bench
