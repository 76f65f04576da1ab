// The daemon's peak resident memory (VmHWM) under bursts an attacker can
// send without credentials: deeply nested JSON bodies of 8 MiB at the
// sign-in route (one, then six in parallel), and 20 and 50 parallel
// password guesses against a real account. Each burst runs against a fresh
// `qova serve` on a temporary home, so one burst's peak is not another's.
// Prints each figure with its target. Usage: bench_auth_bursts [path to qova]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

namespace {

using bench::statusKb;

struct Burst {
  const char* what;
  long targetMb;
  std::function<void(int port, const std::string& token)> run;
};

// Runs one burst against a fresh daemon and returns its VmHWM in kB (-1 on
// failure).
long peakOf(const std::string& qova, const Burst& burst) {
  fs::path home = fs::temp_directory_path() / ("qova-bench-bursts-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  platform::Paths paths = platform::Resolve(home.string());
  int port = qova::testing::freePort();
  config::Config cfg = config::Default();
  cfg.Panel.Listen = "127.0.0.1:" + std::to_string(port);
  fs::create_directories(paths.Config);
  if (!config::Save(paths.ConfigFile(), cfg)) return -1;
  auto proc = bench::startServe(qova, home);
  if (!proc) return -1;
  httplib::Client c("127.0.0.1", port);
  bool up = false;
  for (int i = 0; i < 2000 && !up; ++i) {
    if (auto r = c.Get("/api/health"); r && r->status == 200)
      up = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  long peak = -1;
  if (up) {
    burst.run(port, bench::waitForToken(paths));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peak = statusKb(proc->pid(), "VmHWM");
  }
  ::kill(proc->pid(), SIGTERM);
  (void)proc->wait(Context::background());
  fs::remove_all(home);
  return peak;
}

void parallel(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

void nested(int port, int senders) {
  const std::string body(8 << 20, '[');
  parallel(senders, [&](int) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(60));
    c.set_write_timeout(std::chrono::seconds(60));
    (void)c.Post("/api/auth/login", body, "application/json");
  });
}

void guesses(int port, const std::string& token, int n) {
  httplib::Client admin("127.0.0.1", port);
  (void)admin.Post("/api/auth/setup", {{"Authorization", "Bearer " + token}},
                   R"({"username":"alice","password":"a-long-password"})", "application/json");
  parallel(n, [&](int i) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(60));
    (void)c.Post("/api/auth/login", R"({"username":"alice","password":"guess-)" + std::to_string(i) + R"("})",
                 "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A refused 8 MiB body is answered before it is read: our writes may then
  // meet a closed connection.
  ::signal(SIGPIPE, SIG_IGN);
  std::string qova = argc > 1 ? argv[1] : std::string(QOVA_BENCH_BUILD_DIR) + "/qova";
  const std::vector<Burst> bursts = {
      {"8 MiB of '[' at /api/auth/login", 150, [](int port, const std::string&) { nested(port, 1); }},
      {"6 x 8 MiB of '[' in parallel", 150, [](int port, const std::string&) { nested(port, 6); }},
      {"20 parallel password guesses", 300, [](int port, const std::string& t) { guesses(port, t, 20); }},
      {"50 parallel password guesses", 300, [](int port, const std::string& t) { guesses(port, t, 50); }},
  };
  std::printf("qova serve, peak resident memory (VmHWM) per burst, a fresh daemon each\n");
  for (const auto& b : bursts) {
    long kb = peakOf(qova, b);  // VmHWM counts KiB; the targets are in MB
    double mb = kb * 1024.0 / 1e6;
    bool ok = kb >= 0 && mb < static_cast<double>(b.targetMb);
    std::printf("%-38s %10.2f MB  target < %ld MB  %s\n", b.what, mb, b.targetMb, ok ? "ok" : "MISSED");
  }
  return 0;
}
