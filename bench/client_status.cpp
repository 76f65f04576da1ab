// Wall time of `qova status --json` against a running daemon, beside
// `curl -s` of the same route with the same token: the command line's own
// cost (start-up, configuration read, client, JSON output) over a bare HTTP
// request. Starts the built `qova serve` on a temporary home with the stack
// stopped. Prints both medians and their ratio with the target.
// Usage: bench_client_status [path to qova] [runs]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testsupport.h"
#include "median_run.h"
#include "serve.h"

namespace fs = std::filesystem;
using namespace qova;

namespace {

using bench::medianMs;
using qova::testing::freePort;

}  // namespace

int main(int argc, char** argv) {
  std::string qova = argc > 1 ? argv[1] : std::string(QOVA_BENCH_BUILD_DIR) + "/qova";
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  char tmpl[] = "/tmp/qova-bench-client-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path home = tmpl;
  auto paths = platform::Resolve(home.string());
  config::Config cfg = config::Default();
  int port = freePort();
  cfg.Panel.Listen = "127.0.0.1:" + std::to_string(port);
  fs::create_directories(paths.Config);
  if (!config::Save(paths.ConfigFile(), cfg)) return 1;

  auto daemon = bench::startServe(qova, home);
  if (!daemon) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    return 1;
  }
  std::string token = bench::waitForToken(paths);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  platform::Command status{.program = qova, .args = {"--home", home.string(), "status", "--json"}};
  platform::Command curl{.program = "curl",
                         .args = {"-s", "-f", "-H", "Authorization: Bearer " + token,
                                  "http://127.0.0.1:" + std::to_string(port) + "/api/status"}};
  // One warm-up each, so neither pays for a cold page cache.
  (void)medianMs(status, 1);
  (void)medianMs(curl, 1);
  double q = medianMs(status, runs);
  double c = medianMs(curl, runs);

  ::kill(daemon->pid(), SIGINT);
  (void)daemon->wait(Context::background());
  std::error_code ec;
  fs::remove_all(home, ec);
  if (q < 0 || c < 0) return 1;
  std::printf("qova status --json  median %.2f ms over %d runs\n", q, runs);
  std::printf("curl -s /api/status median %.2f ms over %d runs\n", c, runs);
  std::printf("ratio %.2fx   (target <= 1.5x)\n", q / c);
  return 0;
}
