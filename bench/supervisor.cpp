// Supervisor figures, printed with their targets (report only):
//  - time to start and health-check 50 trivial listeners, and to stop them;
//  - resident memory of this process per supervised process;
//  - delay from a worker's crash to its port accepting again at the first
//    back-off step.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "supervisor/supervisor.h"
#include "testsupport.h"

namespace sup = qova::supervisor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kListeners = 50;
constexpr int kCrashRounds = 3;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using qova::testing::free_port;

std::vector<int> distinct_ports(int n) {
  std::set<int> seen;
  std::vector<int> out;
  while (static_cast<int>(out.size()) < n) {
    int p = free_port();
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

sup::Spec listener(const std::string& name, int port) {
  sup::Spec s;
  s.Name = name;
  s.Path = QOVA_BENCH_LISTENER;
  s.Args = {"127.0.0.1", std::to_string(port)};
  s.HealthAddr = "127.0.0.1:" + std::to_string(port);
  return s;
}

bool wait_accepting(const std::string& addr, milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (qova::platform::dial_tcp(addr, milliseconds(100))) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// The listener's own start: spawn to first accepted connection, no supervisor.
double child_start_ms() {
  int port = free_port();
  auto t0 = Clock::now();
  auto p = qova::platform::start({.program = QOVA_BENCH_LISTENER, .args = {"127.0.0.1", std::to_string(port)}});
  if (!p) return -1;
  wait_accepting("127.0.0.1:" + std::to_string(port), milliseconds(5000));
  double ms = ms_since(t0);
  p->kill_tree();
  (void)p->wait(qova::Context::background());
  return ms;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("qova-bench-supervisor-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const double child_ms = child_start_ms();

  // 1 and 2: many listeners.
  {
    auto ports = distinct_ports(kListeners);
    const long rss_before = rss_kib();
    sup::Supervisor s(qova::Logger::discard(), dir / "logs");
    for (int i = 0; i < kListeners; ++i) s.Register(listener("l" + std::to_string(i), ports[i]));
    auto t0 = Clock::now();
    auto st = s.StartAll();
    const double start_ms = ms_since(t0);
    if (!st) {
      std::printf("start failed: %s\n", st.error().what());
      return 1;
    }
    const long rss_after = rss_kib();
    auto t1 = Clock::now();
    s.StopAll();
    const double stop_ms = ms_since(t1);
    const double per_start = start_ms / kListeners;
    const double poll_ms = static_cast<double>(sup::kHealthPoll.count());
    std::printf("start + health-check %d listeners: %.0f ms (%.1f ms each; target <= %.0f ms health poll + %.1f ms child start)\n",
                kListeners, start_ms, per_start, poll_ms, child_ms);
    std::printf("stop %d listeners: %.0f ms (%.1f ms each; tree stop, no stop command)\n", kListeners, stop_ms,
                stop_ms / kListeners);
    std::printf("resident memory per supervised process: %.1f KiB (target <= 100 KiB; %ld KiB -> %ld KiB)\n",
                static_cast<double>(rss_after - rss_before) / kListeners, rss_before, rss_after);
  }

  // 3: crash to accepting again, each round on a fresh supervisor so the
  // delay is the first back-off step.
  for (int round = 0; round < kCrashRounds; ++round) {
    int port = free_port();
    sup::Supervisor s(qova::Logger::discard(), dir / "logs");
    sup::Spec spec = listener("worker-bench", port);
    spec.KeepAlive = true;
    s.Register(spec);
    if (!s.Start("worker-bench")) return 1;
    int pid = s.Status()[0].PID;
    auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    // Wait for the port to close, then for it to accept again.
    const std::string addr = spec.HealthAddr;
    while (qova::platform::dial_tcp(addr, milliseconds(100))) std::this_thread::sleep_for(milliseconds(1));
    bool back = wait_accepting(addr, milliseconds(10000));
    const double ms = ms_since(t0);
    std::printf("crash to accepting again (round %d): %s%.0f ms (target <= 1000 ms back-off + %.1f ms child start + 50 ms = %.0f ms)\n",
                round + 1, back ? "" : "NEVER after ", ms, child_ms, 1000 + child_ms + 50);
    s.StopAll();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
