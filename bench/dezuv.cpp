// Up to healthy and Down of a stack with 20 lean sites, beside the time to
// start the same nginx and php-fpm by hand from the same rendered files and
// wait until both listen. Targets: Up <= hand start + 0.5 s, Down <= 1 s.
// Report-only: it prints its figures and never fails on them.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "dezuv/dezuv.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testsupport.h"
#include "lean_sites.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qova;

constexpr int kSites = 20;
constexpr int kRounds = 3;

using qova::testing::freePort;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns only once a connection succeeds. A refused attempt is repeated after a 5 ms pause, so a
// measured start can read a few milliseconds late.
void waitListening(const std::string& addr) {
  while (!platform::dialTcp(addr, std::chrono::milliseconds(200)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void waitClosed(const std::string& addr) {
  while (platform::dialTcp(addr, std::chrono::milliseconds(200)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  if (!platform::isRoot()) {
    std::printf("bench_dezuv needs root (the stack runs its services as www-data)\n");
    return 0;
  }
  // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qova-bench-dezuv-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  // mkdtemp creates the folder with mode 0700; www-data needs to pass through it to reach the site
  // roots below.
  fs::permissions(home, fs::perms(0755));
  platform::Paths paths = platform::Resolve(home.string());
  if (!paths.EnsureDirs()) return 1;

  config::Config cfg = config::Default();
  int http = freePort();
  cfg.Server.Listen = "127.0.0.1:" + std::to_string(http);
  cfg.Server.PHPFPMLoopbackPort = freePort();
  bench::addLeanSites(cfg, home, kSites);

  auto o = dezuv::Orchestrator::New(paths, cfg, Logger::discard());
  if (!o) {
    std::printf("orchestrator: %s\n", o.error().message().c_str());
    return 1;
  }
  // Larger than any real timing, so the first round's figure replaces each through std::min.
  // Keeping the minimum drops rounds slowed by other load.
  double upBest = 1e18, downBest = 1e18, handBest = 1e18;
  std::string phpAddr = "127.0.0.1:" + std::to_string(cfg.Server.PHPFPMLoopbackPort);
  std::string webAddr = cfg.Server.Listen;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto up = (*o)->Up(Context::background());
    // Ends the Up timing and begins that of Down, so only the error check falls between the two.
    auto t1 = Clock::now();
    if (!up) {
      std::printf("up: %s\n", up.error().message().c_str());
      return 1;
    }
    (*o)->Down();
    auto t2 = Clock::now();
    upBest = std::min(upBest, ms(t1 - t0));
    downBest = std::min(downBest, ms(t2 - t1));

    // The same servers by hand, from the files that Up rendered.
    std::string runtime = paths.RuntimeDir();
    std::string phpExe = "/usr/sbin/php-fpm8.2";
    std::vector<std::string> pools;
    // Runs after Down and so relies on the rendered files staying on disk when the stack stops.
    for (const auto& e : fs::directory_iterator(runtime + "/php")) {
      if (e.path().filename().string().starts_with("php-fpm-") && e.path().extension() == ".conf")
        pools.push_back(e.path());
    }
    // The clock covers both launches, and neither waits for the other. If php-fpm listens after 40
    // ms and nginx after 60 ms, the figure is about 60 ms, not 100.
    auto h0 = Clock::now();
    auto php = platform::start({.program = phpExe, .args = {"-F", "-y", pools.at(0), "-c", runtime + "/php/php.ini"}});
    auto nginx = platform::start(
        {.program = "/usr/sbin/nginx", .args = {"-p", runtime + "/nginx", "-c", runtime + "/nginx/nginx.conf"}});
    if (!php || !nginx) {
      std::printf("hand start failed\n");
      return 1;
    }
    waitListening(phpAddr);
    waitListening(webAddr);
    handBest = std::min(handBest, ms(Clock::now() - h0));
    // Both are ended and reaped outside the timed span.
    for (auto* p : {&*nginx, &*php}) {
      p->terminateTree();
      (void)p->wait(Context::background());
    }
    // The next round's Up binds this same port, so it must be free first.
    waitClosed(webAddr);
  }
  std::printf("dezuv stack of %d lean sites (best of %d)\n", kSites, kRounds);
  std::printf("  %-34s %9.1f ms\n", "hand start nginx + php-fpm", handBest);
  // With a hand start of 120 ms the target is 620 ms; an Up of 650 ms prints OVER, yet the exit
  // status stays 0.
  std::printf("  %-34s %9.1f ms   (target <= %.1f ms)%s\n", "Up to healthy", upBest, handBest + 500,
              upBest <= handBest + 500 ? "" : "  OVER");
  std::printf("  %-34s %9.1f ms   (target <= 1000 ms)%s\n", "Down", downBest, downBest <= 1000 ? "" : "  OVER");
  // Lets go of the orchestrator before the folder it works in is deleted.
  o->reset();
  fs::remove_all(home);
  return 0;
}
