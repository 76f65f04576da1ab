// The daemon's peak resident memory (VmHWM) under bursts an attacker can
// send without credentials: deeply nested JSON bodies of 8 MiB at the
// sign-in route (one, then six in parallel), and 20 and 50 parallel
// password guesses against a real account, 1,200 connections from one
// address that never finish their request heads, 8 x 256 of them from
// 127.0.0.2-9 under an open-file limit of 1,024 that the daemon cannot
// raise, and 17 x 256 from 127.0.0.2-18, more than the daemon's fixed cap
// on connections (/api/health is asked from another address meanwhile, and
// whether and how fast it was answered printed). The daemons run under the
// open-file limits the systemd unit gives (1,024 soft, 8,192 hard) unless a
// burst says otherwise. Each burst runs against a fresh `qova serve` on a
// temporary home, so one burst's peak is not another's.
// Prints each figure with its target. Usage: bench_auth_bursts [path to qova]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// The open-file limits of the installed service ("soft:hard").
constexpr const char* kUnitOpenFiles = "1024:8192";

struct Burst {
  const char* what;
  long targetMb;
  std::function<void(int port, const std::string& token)> run;
  std::string openFiles = kUnitOpenFiles;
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
  auto proc = bench::startServe(qova, home, burst.openFiles);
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

int connectFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Opens `perAddress` connections from each of `addresses` loopback
// addresses from 127.0.0.1 on (127.0.0.2 on when more than one) that send
// half a request head and then nothing, asks /api/health three times from
// the next address and prints whether and how fast it was answered, then
// lets go.
void slowHeads(int port, int addresses, int perAddress) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;  // our own sockets; the daemon keeps its limit
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const int first = addresses == 1 ? 1 : 2;
  const std::string half = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n";
  std::vector<int> fds;
  for (int a = 0; a < addresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(first + a);
    for (int i = 0; i < perAddress; ++i) {
      int fd = connectFrom(from.c_str(), port);
      if (fd < 0) break;
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  const std::string asker = "127.0.0." + std::to_string(first + addresses);
  std::string answers;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    if (int fd = connectFrom(asker.c_str(), port); fd >= 0) {
      const std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      ssize_t got;
      while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(got));
      ::close(fd);
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    char line[64];
    std::snprintf(line, sizeof line, "%s%s in %.1f ms", round == 0 ? "" : ", ",
                  reply.starts_with("HTTP/1.1 200") ? "200" : "no answer", ms);
    answers += line;
  }
  std::printf("  (%zu slow connections made; /api/health from %s: %s)\n", fds.size(), asker.c_str(), answers.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : fds) ::close(fd);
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
      {"1,200 slow heads from one address", 150, [](int port, const std::string&) { slowHeads(port, 1, 1200); }},
      {"8 x 256 slow heads, limits 1024:1024", 150, [](int port, const std::string&) { slowHeads(port, 8, 256); },
       "1024:1024"},
      {"17 x 256 slow heads (over the cap)", 150, [](int port, const std::string&) { slowHeads(port, 17, 256); }},
  };
  std::printf("qova serve, peak resident memory (VmHWM) per burst, a fresh daemon each (open files %s unless said)\n",
              kUnitOpenFiles);
  for (const auto& b : bursts) {
    long kb = peakOf(qova, b);  // VmHWM counts KiB; the targets are in MB
    double mb = kb * 1024.0 / 1e6;
    bool ok = kb >= 0 && mb < static_cast<double>(b.targetMb);
    std::printf("%-38s %10.2f MB  target < %ld MB  %s\n", b.what, mb, b.targetMb, ok ? "ok" : "MISSED");
  }
  return 0;
}
