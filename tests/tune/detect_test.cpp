#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tune/tune.h"

namespace qova::tune {
namespace {

TEST(TuneFromMachine, FallbacksAndRounding) {
  struct Case {
    int64_t cpus;
    uint64_t bytes;
    int64_t wantCpus;
    int64_t wantMb;
  } cases[] = {
      {4, 16ull << 30, 4, 16384},
      {0, 0, 1, kFallbackRAMMB},                  // unreadable memory, bad count
      {-3, (1ull << 20) - 1, 1, kFallbackRAMMB},  // below one MiB counts as unreadable
      {2, (3ull << 20) + 12345, 2, 3},            // rounded down
  };
  for (const auto& c : cases) {
    Resources r = fromMachine(c.cpus, c.bytes);
    EXPECT_EQ(r.CPUs, c.wantCpus);
    EXPECT_EQ(r.TotalRAMMB, c.wantMb);
  }
}

// The figures must match what the kernel itself reports.
TEST(TuneDetect, MatchesTheKernel) {
  Resources r = Detect();
  EXPECT_GE(r.CPUs, 1);
  EXPECT_LE(r.CPUs, static_cast<int64_t>(std::thread::hardware_concurrency()));

  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = 0;
  in >> key >> kb;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(r.TotalRAMMB, kb / 1024);
}

}  // namespace
}  // namespace qova::tune
