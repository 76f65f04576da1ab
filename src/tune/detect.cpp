/*
 * Turns the platform's raw processor count and memory size into usable Resources.
 */
#include "platform/platform.h"
#include "tune/tune.h"

namespace qova::tune {

namespace {
constexpr uint64_t kMiB = 1024 * 1024;
}

Resources fromMachine(int64_t cpus, uint64_t memoryBytes) {
  Resources r;
  r.CPUs = cpus < 1 ? 1 : cpus;
  // Division rounds down, so less than 1 MiB takes the fallback too.
  const auto mb = static_cast<int64_t>(memoryBytes / kMiB);
  r.TotalRAMMB = mb > 0 ? mb : kFallbackRAMMB;
  return r;
}

Resources Detect() { return fromMachine(platform::cpuCount(), platform::totalMemory()); }

}  // namespace qova::tune
