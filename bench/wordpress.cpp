// The time of `qova site add NAME --app wordpress` through the built daemon:
// the first one, which also starts the stack and creates MariaDB's data
// folder, and the next ones on the running stack (the figure beside the
// target). Runs `qova serve` on a temporary home with every listener on a
// free port; prints each figure with its target and never fails on one.
// Usage: bench_wordpress [path to qova]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "serve.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace qova;
using Clock = std::chrono::steady_clock;

namespace {

using qova::testing::freePort;

constexpr int kRounds = 3;
constexpr double kTargetSeconds = 10;

std::string listen(int port) { return "127.0.0.1:" + std::to_string(port); }

// One provisioning's wall time in seconds, or -1 with its output printed.
double provision(const std::string& qova, const fs::path& home, const std::string& name) {
  auto start = Clock::now();
  auto r =
      platform::run(Context::background(),
                    {.program = qova, .args = {"--home", home.string(), "site", "add", name, "--app", "wordpress"}});
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "site add %s failed: %s\n", name.c_str(), r ? r->output.c_str() : r.error().message().c_str());
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_wordpress needs root (the stack's servers switch accounts)\n");
    return 1;
  }
  std::string qova = argc > 1 ? argv[1] : std::string(QOVA_BENCH_BUILD_DIR) + "/qova";
  fs::path home = fs::path("/var/tmp") / ("qova-bench-wordpress-" + std::to_string(::getpid()));
  fs::create_directories(home);
  fs::permissions(home, fs::perms(0755));
  platform::Paths paths = platform::Resolve(home.string());
  config::Config cfg = config::Default();
  cfg.Panel.Listen = listen(freePort());
  cfg.Server.Listen = listen(freePort());
  cfg.Server.HTTPSListen = listen(freePort());
  cfg.Server.ApacheLoopbackPort = freePort();
  cfg.Server.PHPFPMLoopbackPort = freePort();
  cfg.Server.MariaDBPort = freePort();
  cfg.Server.ToolsListen = "";
  cfg.Database.Enabled = true;
  cfg.Database.Engines = {"mariadb"};
  fs::create_directories(paths.Config);
  if (!config::Save(paths.ConfigFile(), cfg)) return 1;

  auto proc = bench::startServe(qova, home);
  if (!proc) {
    std::fprintf(stderr, "start: %s\n", proc.error().message().c_str());
    return 1;
  }
  if (bench::waitForToken(paths).empty()) {
    std::fprintf(stderr, "the daemon did not start; see %s\n", (home / "serve.out").c_str());
    return 1;
  }
  double first = provision(qova, home, "bench0");
  std::vector<double> next;
  for (int i = 1; i <= kRounds && first >= 0; ++i) {
    double t = provision(qova, home, "bench" + std::to_string(i));
    if (t < 0) break;
    next.push_back(t);
  }
  (void)platform::run(Context::background(), {.program = qova, .args = {"--home", home.string(), "down"}});
  ::kill(proc->pid(), SIGTERM);
  (void)proc->wait(Context::background());
  std::error_code ec;
  fs::remove_all(home, ec);
  if (first < 0 || next.empty()) return 1;

  std::sort(next.begin(), next.end());
  const double median = next[next.size() / 2];
  std::printf("WordPress provisioning (site add --app wordpress, Debian's package, real MariaDB)\n");
  std::printf("%-44s %8.2f s\n", "first, with the stack's start", first);
  std::printf("%-44s %8.2f s  target < %.0f s %s\n", "median of the next, stack running", median, kTargetSeconds,
              median < kTargetSeconds ? "ok" : "MISSED");
  return 0;
}
