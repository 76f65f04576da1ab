// The median wall time of a command run again and again: what the benches of
// the command line set beside a bare tool doing the same.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace qova::bench {

// Median wall time of `runs` runs of the command, in milliseconds; -1 when a
// run fails.
inline double medianMs(const platform::Command& cmd, int runs) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = platform::run(Context::background(), cmd);
    auto t1 = Clock::now();
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "run failed: %s\n", r ? r->output.c_str() : r.error().message().c_str());
      return -1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace qova::bench
