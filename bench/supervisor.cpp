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

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using qova::testing::freePort;

// A port reported free is not reserved, so freePort may return the same one twice. The set drops
// repeats, and the loop goes on until n different ports are found.
std::vector<int> distinctPorts(int n) {
  std::set<int> seen;
  std::vector<int> out;
  while (static_cast<int>(out.size()) < n) {
    int p = freePort();
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

// Reads the first word of each line as the key and skips the rest, so "VmRSS: 5120 kB" yields
// 5120. Answers -1 when the file can't be opened or has no such line.
long rssKib() {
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

// The port appears both in the arguments and in the health address; the two must agree, or the
// check would probe a port this child doesn't listen on.
sup::Spec listener(const std::string& name, int port) {
  sup::Spec s;
  s.Name = name;
  s.Path = QOVA_BENCH_LISTENER;
  s.Args = {"127.0.0.1", std::to_string(port)};
  s.HealthAddr = "127.0.0.1:" + std::to_string(port);
  return s;
}

// The limit is checked only before a dial, so a call can overrun it by about one dial timeout. The
// 1 ms pause sets how finely a start can be timed.
bool waitAccepting(const std::string& addr, milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (qova::platform::dialTcp(addr, milliseconds(100))) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// The listener's own start: spawn to first accepted connection, no supervisor.
double childStartMs() {
  int port = freePort();
  auto t0 = Clock::now();
  auto p = qova::platform::start({.program = QOVA_BENCH_LISTENER, .args = {"127.0.0.1", std::to_string(port)}});
  if (!p) return -1;
  waitAccepting("127.0.0.1:" + std::to_string(port), milliseconds(5000));
  // Taken before the kill and the wait, so that cleaning up the child is not counted as start
  // time.
  double ms = msSince(t0);
  p->killTree();
  (void)p->wait(qova::Context::background());
  return ms;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("qova-bench-supervisor-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Measured before any supervisor exists, because the start and crash targets below both include
  // it.
  const double childMs = childStartMs();

  // 1 and 2: many listeners.
  {
    auto ports = distinctPorts(kListeners);
    // Read after the ports are chosen but before the supervisor is built, so the supervisor's own
    // memory is shared out over the 50 processes too.
    const long rssBefore = rssKib();
    sup::Supervisor s(qova::Logger::discard(), dir / "logs");
    for (int i = 0; i < kListeners; ++i) s.Register(listener("l" + std::to_string(i), ports[i]));
    auto t0 = Clock::now();
    auto st = s.StartAll();
    const double startMs = msSince(t0);
    if (!st) {
      std::printf("start failed: %s\n", st.error().what());
      return 1;
    }
    // Has to come before StopAll, while all the listeners are still supervised.
    const long rssAfter = rssKib();
    auto t1 = Clock::now();
    s.StopAll();
    const double stopMs = msSince(t1);
    const double perStart = startMs / kListeners;
    const double pollMs = static_cast<double>(sup::kHealthPoll.count());
    std::printf(
        "start + health-check %d listeners: %.0f ms (%.1f ms each; target <= %.0f ms health poll + %.1f ms child "
        "start)\n",
        kListeners, startMs, perStart, pollMs, childMs);
    std::printf("stop %d listeners: %.0f ms (%.1f ms each; tree stop, no stop command)\n", kListeners, stopMs,
                stopMs / kListeners);
    // For example, growth from 10000 to 12500 KiB over 50 listeners prints as 50.0 KiB each.
    std::printf("resident memory per supervised process: %.1f KiB (target <= 100 KiB; %ld KiB -> %ld KiB)\n",
                static_cast<double>(rssAfter - rssBefore) / kListeners, rssBefore, rssAfter);
  }

  // 3: crash to accepting again, each round on a fresh supervisor so the
  // delay is the first back-off step.
  for (int round = 0; round < kCrashRounds; ++round) {
    int port = freePort();
    sup::Supervisor s(qova::Logger::discard(), dir / "logs");
    sup::Spec spec = listener("worker-bench", port);
    spec.KeepAlive = true;
    s.Register(spec);
    if (!s.Start("worker-bench")) return 1;
    // The worker is the only spec registered, so it is entry 0. Its pid is read before the kill,
    // as the restarted worker will have another.
    int pid = s.Status()[0].PID;
    // The clock starts before the kill, so the delay also covers the old worker's death and the
    // closing of its port.
    auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    // Wait for the port to close, then for it to accept again.
    const std::string addr = spec.HealthAddr;
    while (qova::platform::dialTcp(addr, milliseconds(100))) std::this_thread::sleep_for(milliseconds(1));
    // Meaningful only once a dial has failed in the loop above; otherwise the dying worker could
    // answer and the delay would come out near zero. After 10 s without an answer the round is
    // printed as NEVER.
    bool back = waitAccepting(addr, milliseconds(10000));
    const double ms = msSince(t0);
    // With a child start of 8 ms the printed target is 1000 + 8 + 50 = 1058 ms.
    std::printf(
        "crash to accepting again (round %d): %s%.0f ms (target <= 1000 ms back-off + %.1f ms child start + 50 ms = "
        "%.0f ms)\n",
        round + 1, back ? "" : "NEVER after ", ms, childMs, 1000 + childMs + 50);
    // Ends the restarted worker before the next round picks a port and builds its own supervisor.
    s.StopAll();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
