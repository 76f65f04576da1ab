// What the supervisor pays per child: one start-to-exit run (target: within
// half again the machine's bare fork/exec/wait), one stop of a running tree,
// one health-check connect, and the same run again from a process the size
// of a busy daemon (many threads, hundreds of MiB resident), where copying
// the address space is what a fork costs. Prints each figure beside its
// target. Report-only: it never fails on the figure.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using qova::Context;
using namespace qova::platform;

double msSince(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

void report(const char* what, double ms, double targetMs) {
  std::printf("%-40s %9.3f ms   (target < %.1f ms)%s\n", what, ms, targetMs, ms < targetMs ? "" : "  OVER");
}

// The machine's own price of a child: bare fork, exec of /bin/true, wait.
double bareForkExecWait(int runs) {
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      ::execv("/bin/true", argv);
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
  }
  return msSince(t0, runs);
}

// run(/bin/true) to its end, in ms per run; negative when a run fails.
double runsOfTrue(int runs) {
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    auto r = run(Context::background(), Command{.program = "/bin/true"});
    if (!r) {
      std::fprintf(stderr, "run: %s\n", r.error().what());
      return -1;
    }
  }
  return msSince(t0, runs);
}

// Starting children from a daemon-sized process: `mib` of touched memory
// and `threads` threads that wake every millisecond, as a loaded daemon's do.
int daemonSized(int runs, size_t mib, int threads, double targetMs) {
  std::vector<char> resident(mib << 20);
  for (size_t i = 0; i < resident.size(); i += 4096) resident[i] = 1;
  std::atomic<bool> quit{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < threads; ++i) {
    busy.emplace_back([&] {
      while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  double bare = bareForkExecWait(runs);
  double ran = runsOfTrue(runs);
  quit = true;
  for (auto& t : busy) t.join();
  if (ran < 0) return 1;
  char what[64];
  std::snprintf(what, sizeof what, "bare fork/exec/wait, %zu MiB + %d threads", mib, threads);
  std::printf("%-40s %9.3f ms   (baseline)\n", what, bare);
  std::snprintf(what, sizeof what, "run /bin/true, %zu MiB + %d threads", mib, threads);
  // The start must not grow with the daemon: the target is the small
  // process's, not this one's bare price.
  report(what, ran, targetMs);
  return 0;
}

}  // namespace

int main() {
  constexpr int kRuns = 200;
  double bare = bareForkExecWait(kRuns);
  std::printf("%-40s %9.3f ms   (baseline)\n", "bare fork/exec/wait of /bin/true", bare);
  double ran = runsOfTrue(kRuns);
  if (ran < 0) return 1;
  report("run /bin/true to its end", ran, bare * 1.5);

  constexpr int kStops = 50;
  auto t0 = Clock::now();
  for (int i = 0; i < kStops; ++i) {
    auto p = start(Command{.program = "/bin/sleep", .args = {"100"}});
    if (!p) return 1;
    auto ctx = Context::background().withCancel();
    ctx.cancel();
    (void)p->wait(ctx);
  }
  report("start and stop a sleeping child", msSince(t0, kStops), 100.0);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4096) != 0) return 1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  constexpr int kDials = 1000;
  t0 = Clock::now();
  for (int i = 0; i < kDials; ++i) {
    (void)dialTcp(target, std::chrono::milliseconds(500));
    // Accept and drop, so the queue never fills.
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
  report("health-check connect (dial_tcp)", msSince(t0, kDials), 1.0);
  ::close(fd);

  // Last, as the memory stays with the process.
  return daemonSized(kRuns, 512, 16, bare * 1.5);
}
