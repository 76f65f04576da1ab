// Writes one archive of a 200 MiB site tree with the backup package and
// times `tar czf` of the same tree in the same run, alternating the two;
// prints the best time of each and their ratio beside the target.
// Report-only: it never fails on the figure.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/backup.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kTreeBytes = 200LL * 1024 * 1024;
constexpr int kRounds = 3;
constexpr double kTargetRatio = 1.2;

// A site's mix: markup and scripts that compress well, images and uploads
// that do not; files from a few KiB to a few MiB in nested folders.
void makeTree(const fs::path& root) {
  std::mt19937_64 rng(42);
  const std::string words[] = {"<div class=\"post\">", "function",   "return", "the", "content", "</p>",
                               "{ margin: 0 }",        "wp-content", "const",  "=>",  "SELECT",  "<a href=\"/blog/"};
  int64_t written = 0;
  for (int i = 0; written < kTreeBytes; ++i) {
    fs::path dir = root / ("section" + std::to_string(i % 17)) / ("part" + std::to_string(i % 5));
    fs::create_directories(dir);
    bool binary = i % 3 == 0;
    int64_t size = binary ? 64 * 1024 + static_cast<int64_t>(rng() % (3 * 1024 * 1024))
                          : 2 * 1024 + static_cast<int64_t>(rng() % (160 * 1024));
    size = std::min(size, kTreeBytes - written);
    std::string data;
    data.reserve(static_cast<size_t>(size));
    if (binary) {
      while (static_cast<int64_t>(data.size()) < size) {
        uint64_t r = rng();
        data.append(reinterpret_cast<const char*>(&r), sizeof r);
      }
    } else {
      while (static_cast<int64_t>(data.size()) < size) {
        data += words[rng() % std::size(words)];
        data += (rng() % 8 == 0) ? "\n" : " ";
      }
    }
    data.resize(static_cast<size_t>(size));
    std::ofstream(dir / ("file" + std::to_string(i) + (binary ? ".jpg" : ".html")), std::ios::binary) << data;
    written += size;
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  if (std::system("command -v tar >/dev/null && command -v gzip >/dev/null") != 0) {
    std::printf("backup archive: tar and gzip are needed for the comparison; skipped\n");
    return 0;
  }
  qova::testing::TempDir tmp;
  const fs::path site = tmp / "site";
  makeTree(site);
  qova::backup::Manager m{(tmp / "backups").string()};
  const std::string tarCmd = "tar czf " + (tmp / "tar.tar.gz").string() + " -C " + site.string() + " .";

  double bestOurs = 1e9;
  double bestTar = 1e9;
  int64_t oursSize = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto path = m.Write("bench-" + std::to_string(round) + ".tar.gz", {{"www/site", site.string()}});
    auto t1 = Clock::now();
    if (!path) {
      std::printf("backup archive: write failed: %s\n", path.error().message().c_str());
      return 1;
    }
    oursSize = static_cast<int64_t>(fs::file_size(*path));
    fs::remove(*path);
    bestOurs = std::min(bestOurs, seconds(t1 - t0));

    t0 = Clock::now();
    if (std::system(tarCmd.c_str()) != 0) {
      std::printf("backup archive: tar czf failed\n");
      return 1;
    }
    t1 = Clock::now();
    bestTar = std::min(bestTar, seconds(t1 - t0));
  }
  int64_t tarSize = static_cast<int64_t>(fs::file_size(tmp / "tar.tar.gz"));
  std::printf("backup archive of a 200 MiB site tree (best of %d):\n", kRounds);
  std::printf("  qova backup   %7.2f s  %6.1f MiB\n", bestOurs, oursSize / 1048576.0);
  std::printf("  tar czf       %7.2f s  %6.1f MiB\n", bestTar, tarSize / 1048576.0);
  std::printf("  ratio %.2fx (target <= %.1fx)\n", bestOurs / bestTar, kTargetRatio);
  return 0;
}
