#include <algorithm>

#include "tune/tune.h"

namespace qova::tune {

namespace {

// The figures that differ between the profiles, one column each.
struct ProfileFigures {
  double memoryFactor;  // share of the memory the servers may plan on
  int64_t phpChildMb;   // memory one PHP child is assumed to take
  int64_t phpChildrenCap;
  int64_t pgSharedBuffersCap;
  int64_t pgEffectiveCacheCap;
  int64_t pgMaxConnections;
  int64_t nginxWorkerConnections;
};

constexpr ProfileFigures kProduction{0.6, 56, 200, 8192, 24576, 100, 4096};
constexpr ProfileFigures kDevelopment{0.35, 48, 16, 256, 1024, 20, 1024};
constexpr std::string_view kProductionProfile = "prod";

constexpr int64_t kMinPHPChildren = 4;

// lo when v < lo, hi when v > hi, else v; unlike std::clamp it is defined for
// lo > hi, which small machines reach (the low bound wins there).
int64_t clamp(int64_t v, int64_t lo, int64_t hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

Recommendation Recommend(const Resources& r, const std::string& profile) {
  const ProfileFigures& f = profile == kProductionProfile ? kProduction : kDevelopment;
  const int64_t ram = r.TotalRAMMB;
  const auto budget = static_cast<int64_t>(static_cast<double>(ram) * f.memoryFactor);

  Recommendation rec;
  rec.Profile = profile;
  rec.NginxWorkerProcesses = r.CPUs;
  rec.NginxWorkerConnections = f.nginxWorkerConnections;

  const int64_t n = budget / f.phpChildMb;
  rec.PHPMaxChildren = n < kMinPHPChildren ? kMinPHPChildren : std::min(n, f.phpChildrenCap);
  rec.PHPStartServers = clamp(rec.PHPMaxChildren / 4, 2, rec.PHPMaxChildren);
  rec.PHPMinSpare = rec.PHPStartServers;
  rec.PHPMaxSpare = clamp(rec.PHPMaxChildren / 2, rec.PHPStartServers, rec.PHPMaxChildren);

  rec.PGSharedBuffersMB = clamp(ram / 4, 64, f.pgSharedBuffersCap);
  rec.PGEffectiveCacheMB = clamp((ram * 6) / 10, 128, f.pgEffectiveCacheCap);
  rec.PGMaxConnections = f.pgMaxConnections;
  rec.PGWorkMemMB = clamp(budget / (4 * rec.PGMaxConnections), 2, 64);
  return rec;
}

}  // namespace qova::tune
