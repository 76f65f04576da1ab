// The daemon's resident memory when idle (stack stopped) and after 1,000
// authenticated API requests, and its start time to a first health answer.
// Runs the built `qova serve` on a temporary home; prints each figure with
// its target. Usage: bench_daemon [path to qova]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testsupport.h"
#include "serve.h"

namespace fs = std::filesystem;
using namespace qova;
using Clock = std::chrono::steady_clock;

namespace {

using qova::testing::freePort;

using bench::statusKb;

// Starts the daemon on a free port with a fresh configuration, polls it until it answers, and
// reads its memory from the process status before and after a run of requests. The daemon is then
// stopped, and only afterwards are the rows printed. Each row gets its verdict from the caller,
// and the target text is only a label, so a changed limit must be edited in both places. Failed
// requests are counted and printed but do not change the exit code.
void row(const char* what, double value, const char* unit, const char* target, bool ok) {
  std::printf("%-38s %10.2f %-3s  target %-10s %s\n", what, value, unit, target, ok ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string qova = argc > 1 ? argv[1] : std::string(QOVA_BENCH_BUILD_DIR) + "/qova";
  fs::path home = fs::temp_directory_path() / ("qova-bench-daemon-" + std::to_string(::getpid()));
  fs::create_directories(home);
  platform::Paths paths = platform::Resolve(home.string());
  int port = freePort();
  config::Config cfg = config::Default();
  cfg.Panel.Listen = "127.0.0.1:" + std::to_string(port);
  fs::create_directories(paths.Config);
  // Must be saved before the daemon starts, because the client below connects to the port chosen
  // here.
  if (!config::Save(paths.ConfigFile(), cfg)) return 1;

  // Taken before the spawn, so the first figure includes creating the process.
  auto start = Clock::now();
  auto proc = bench::startServe(qova, home);
  if (!proc) {
    std::fprintf(stderr, "start: %s\n", proc.error().message().c_str());
    return 1;
  }
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  // Stays -1 if no health answer arrives; the check for >= 0 below then reports the row as MISSED.
  double firstMs = -1;
  // The sleeps alone allow about 10 s (20,000 x 0.5 ms). The short pause keeps the polling error
  // small beside the 100 ms target.
  for (int i = 0; i < 20000; ++i) {
    if (auto r = c.Get("/api/health"); r && r->status == 200) {
      firstMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Lets start-up work settle, so that the next readings show the idle state.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int pid = proc->pid();
  // RssAnon covers only anonymous memory such as heap and stacks; VmRSS also includes resident
  // file-backed pages such as the program's code.
  long idleAnon = statusKb(pid, "RssAnon");
  long idleRss = statusKb(pid, "VmRSS");

  std::string token = bench::waitForToken(paths);
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    // Odd i asks for the status and even i for health, 500 requests each, all through the one
    // keep-alive client.
    auto r = c.Get(i % 2 ? "/api/status" : "/api/health", auth);
    if (!r || r->status != 200) ++failures;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long afterAnon = statusKb(pid, "RssAnon");
  long afterRss = statusKb(pid, "VmRSS");

  ::kill(pid, SIGTERM);
  (void)proc->wait(Context::background());
  fs::remove_all(home);

  std::printf("qova serve, stack stopped (%d failed requests of 1000)\n", failures);
  row("first health answer after start", firstMs, "ms", "<= 100 ms", firstMs >= 0 && firstMs <= 100);
  // Values and limits are compared in kB and only the printed value is divided: 7,680 kB prints as
  // 7.50 MiB and passes the limit of 8,192.
  row("RssAnon idle", idleAnon / 1024.0, "MiB", "<= 8 MB", idleAnon <= 8 * 1024);
  row("VmRSS idle", idleRss / 1024.0, "MiB", "<= 16 MB", idleRss <= 16 * 1024);
  // This row is for information: it has no target and its verdict is fixed.
  row("RssAnon after 1000 requests", afterAnon / 1024.0, "MiB", "", true);
  row("RssAnon growth over the requests", (afterAnon - idleAnon) / 1024.0, "MiB", "<= 1 MB",
      afterAnon - idleAnon <= 1024);
  row("VmRSS after 1000 requests", afterRss / 1024.0, "MiB", "", true);
  return 0;
}
