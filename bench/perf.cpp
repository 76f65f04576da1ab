// The daemon's five everyday figures in one run, each beside its reference:
//   1. `qova status --json` beside curl of the same route (medians);
//   2. the daemon's VmRSS idle and with a stack of 20 lean sites;
//   3. the daemon's idle CPU with that stack running beside Debian's
//      supervisord running the same nginx and php-fpm;
//   4. `qova up` of the 20 sites beside starting the same nginx and php-fpm
//      by hand from the same rendered files (medians);
//   5. GET /api/status under wrk (requests/s, p99) beside the same route
//      serving canned data.
// Also `qova version`'s wall time and page faults, the process's own floor.
// Report-only: prints figures and goals and never fails on them. Needs root,
// nginx, php-fpm8.2, curl, wrk and supervisord.
// Usage: bench_perf [path to qova] [rounds] [cpu window seconds]
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/gate.h"
#include "api/server.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "store/store.h"
#include "testsupport.h"
#include "canned_api.h"
#include "lean_sites.h"
#include "serve.h"

namespace fs = std::filesystem;
using namespace qova;
using Clock = std::chrono::steady_clock;

namespace {

using qova::testing::freePort;

constexpr int kSites = 20;
constexpr double kRssGoalMiB = 16;
constexpr double kRssAfterGoalMiB = 17;
constexpr double kUpSlackMs = 150;
constexpr double kGapGoalMs = 150;
constexpr double kStatusGoalRps = 40000;
constexpr double kStatusGoalP99Ms = 5;
const char* const kPhpFpm = "/usr/sbin/php-fpm8.2";
const char* const kNginx = "/usr/sbin/nginx";

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadAverage() {
  std::string s = std::string(trimSpace(readFile("/proc/loadavg").value_or("")));
  auto parts = fields(s);
  if (parts.size() < 3) return s;
  return parts[0] + " " + parts[1] + " " + parts[2];
}

// Runs the command to its end; false (with its output on stderr) on failure.
bool runOk(const platform::Command& cmd) {
  auto r = platform::run(Context::background(), cmd);
  if (r && r->status.success()) return true;
  std::fprintf(stderr, "%s failed: %s\n", cmd.program.c_str(), r ? r->output.c_str() : r.error().message().c_str());
  return false;
}

// Wall time of one run in milliseconds, -1 when it fails.
double timedRun(const platform::Command& cmd) {
  auto t0 = Clock::now();
  return runOk(cmd) ? msSince(t0) : -1;
}

double medianRun(const platform::Command& cmd, int runs) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    double t = timedRun(cmd);
    if (t < 0) return -1;
    v.push_back(t);
  }
  return median(v);
}

double vmRssMiB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// CPU time of every thread of the process so far, in nanoseconds (the
// scheduler's own account, finer than the tick counts of /proc/PID/stat).
uint64_t cpuNs(int pid) {
  uint64_t sum = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(e.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

// Times any thread of the process went to sleep or was put off the CPU so
// far: each wake-up of a sleeping thread ends in one of these.
uint64_t contextSwitches(int pid) {
  uint64_t sum = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(e.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        sum += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return sum;
}

struct Idle {
  double cpuPercent = -1;  // share of one CPU
  double wakeups = -1;     // per second
};

// CPU share and wake-ups a second of the process over the window.
Idle idleUse(int pid, std::chrono::seconds window) {
  uint64_t a = cpuNs(pid);
  uint64_t wa = contextSwitches(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  uint64_t b = cpuNs(pid);
  uint64_t wb = contextSwitches(pid);
  double ms = msSince(t0);
  return {100.0 * static_cast<double>(b - a) / (ms * 1e6), static_cast<double>(wb - wa) * 1000.0 / ms};
}

bool waitListening(const std::string& addr, std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto until = Clock::now() + limit;
  while (!platform::dialTcp(addr, std::chrono::milliseconds(200))) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void waitClosed(const std::string& addr) {
  while (platform::dialTcp(addr, std::chrono::milliseconds(200)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct WrkResult {
  double rps = -1;
  double p99Ms = -1;
};

double latencyMs(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

WrkResult runWrk(const std::string& url, const std::string& token, const std::string& duration) {
  auto r = platform::run(Context::background(), {.program = "wrk",
                                                 .args = {"-t2", "-c50", "-d" + duration, "--latency", "-H",
                                                          "Authorization: Bearer " + token, url}});
  WrkResult out;
  if (!r || !r->status.success()) return out;
  std::istringstream in(r->output);
  std::string line;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() >= 2 && f[0] == "Requests/sec:") out.rps = std::atof(f[1].c_str());
    if (f.size() >= 2 && f[0] == "99%") out.p99Ms = latencyMs(f[1]);
  }
  return out;
}

// The status route over canned data: the same route table, gate and
// transport as the daemon, with nothing behind the operation.
struct CannedApi {
  fs::path dir;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<auth::Service> auth;
  std::unique_ptr<api::Server> server;
  std::thread serving;
  std::string token;
  int port = 0;

  bool start() {
    char tmpl[] = "/tmp/qova-bench-canned-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    auto st = store::Store::Open((dir / "qova.db").string());
    if (!st) return false;
    store = std::move(*st);
    token = randomHexChars(64).value();
    auth = auth::New(*store, token);
    api::Deps deps = bench::cannedDeps(auth);
    auto router = std::make_shared<api::Router>();
    api::Register(*router, deps);
    server = std::make_unique<api::Server>(api::RequireAuth(api::routeHandler(router), auth));
    auto p = server->bind("127.0.0.1:0");
    if (!p) return false;
    port = *p;
    serving = std::thread([this] { (void)server->serve(); });
    return waitListening("127.0.0.1:" + std::to_string(port));
  }
  ~CannedApi() {
    if (serving.joinable()) {
      server->shutdown(std::chrono::seconds(5));
      serving.join();
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

struct Pools {
  std::string pool;
  std::string ini;
  std::string nginxPrefix;
  std::string nginxConf;
};

// The files that the last start rendered.
Pools renderedFiles(const platform::Paths& paths) {
  Pools p;
  std::string runtime = paths.RuntimeDir();
  for (const auto& e : fs::directory_iterator(runtime + "/php")) {
    std::string n = e.path().filename().string();
    if (n.starts_with("php-fpm-") && e.path().extension() == ".conf") p.pool = e.path().string();
  }
  p.ini = runtime + "/php/php.ini";
  p.nginxPrefix = runtime + "/nginx";
  p.nginxConf = runtime + "/nginx/nginx.conf";
  return p;
}

// Ends the servers started by hand (null: not started) and waits until
// both addresses refuse connections.
void stopServers(std::initializer_list<platform::Process*> servers, const std::string& phpAddr,
                 const std::string& webAddr) {
  for (platform::Process* p : servers) {
    if (p == nullptr) continue;
    p->terminateTree();
    (void)p->wait(Context::background());
  }
  waitClosed(webAddr);
  waitClosed(phpAddr);
}

// Starts nginx and php-fpm by hand and waits until both listen; -1 on failure.
double handStart(const Pools& f, const std::string& phpAddr, const std::string& webAddr) {
  auto t0 = Clock::now();
  auto php = platform::start({.program = kPhpFpm, .args = {"-F", "-y", f.pool, "-c", f.ini}});
  auto nginx = platform::start({.program = kNginx, .args = {"-p", f.nginxPrefix, "-c", f.nginxConf}});
  double t = -1;
  if (php && nginx && waitListening(phpAddr) && waitListening(webAddr)) t = msSince(t0);
  stopServers({nginx ? &*nginx : nullptr, php ? &*php : nullptr}, phpAddr, webAddr);
  return t;
}

// supervisord running the same two servers; its own CPU over the window.
Idle supervisordCpu(const fs::path& home, const Pools& f, const std::string& phpAddr, const std::string& webAddr,
                    std::chrono::seconds window) {
  fs::path conf = home / "supervisord.conf";
  std::ofstream(conf) << fmt::format(
      "[supervisord]\nnodaemon=true\nlogfile={0}/supervisord.log\npidfile={0}/supervisord.pid\n"
      "childlogdir={0}\n\n"
      "[program:php]\ncommand={1} -F -y {2} -c {3}\nautorestart=true\nstartsecs=1\n\n"
      "[program:nginx]\ncommand={4} -p {5} -c {6}\nautorestart=true\nstartsecs=1\n",
      home.string(), kPhpFpm, f.pool, f.ini, kNginx, f.nginxPrefix, f.nginxConf);
  auto sv = platform::start({.program = "supervisord", .args = {"-c", conf.string()}, .outputFile = home / "sv.out"});
  if (!sv) return {};
  Idle cpu;
  if (waitListening(phpAddr) && waitListening(webAddr)) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    cpu = idleUse(sv->pid(), window);
  }
  sv->terminateTree();
  (void)sv->wait(Context::background());
  waitClosed(webAddr);
  waitClosed(phpAddr);
  return cpu;
}

// Probes `addr` every 10 ms while `change` runs, and answers the longest
// time the address refused connections (from the first failed probe to the
// next good one); -1 when `change` fails.
double longestGap(const std::string& addr, const std::function<bool()>& change) {
  std::atomic<bool> stop{false};
  double longest = 0;
  std::thread prober([&] {
    bool down = false;
    Clock::time_point downSince{};
    while (!stop.load()) {
      auto t = Clock::now();
      bool up = platform::dialTcp(addr, std::chrono::milliseconds(50)).has_value();
      if (!up && !down) {
        down = true;
        downSince = t;
      }
      if (up && down) {
        longest = std::max(longest, std::chrono::duration<double, std::milli>(t - downSince).count());
        down = false;
      }
      std::this_thread::sleep_until(t + std::chrono::milliseconds(10));
    }
    if (down) longest = std::max(longest, msSince(downSince));
  });
  bool ok = change();
  // Until the address answers again (or a bound), so the gap is complete.
  for (int i = 0; i < 300 && !platform::dialTcp(addr, std::chrono::milliseconds(50)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop = true;
  prober.join();
  return ok ? longest : -1;
}

// `nginx -s stop` then a new start from the same files, by hand: the gap a
// plain stop-then-start of the web server leaves.
double handRestartGap(const Pools& f, const std::string& webAddr) {
  auto nginx = platform::start({.program = kNginx, .args = {"-p", f.nginxPrefix, "-c", f.nginxConf}});
  if (!nginx || !waitListening(webAddr)) return -1;
  std::optional<platform::Process> again;
  double gap = longestGap(webAddr, [&] {
    if (!runOk({.program = kNginx, .args = {"-p", f.nginxPrefix, "-c", f.nginxConf, "-s", "stop"}})) return false;
    (void)nginx->wait(Context::background());
    auto p = platform::start({.program = kNginx, .args = {"-p", f.nginxPrefix, "-c", f.nginxConf}});
    if (!p) return false;
    again.emplace(std::move(*p));
    return true;
  });
  if (again) {
    again->terminateTree();
    (void)again->wait(Context::background());
  }
  waitClosed(webAddr);
  return gap;
}

// The whole stack stopped and started in turn by hand, as a configuration
// change does it: nginx asked to quit and reaped, php-fpm's group ended,
// then php-fpm started and awaited, then nginx. The gap at the web address
// is what the two servers themselves need in that order.
double handStackRestartGap(const Pools& f, const std::string& phpAddr, const std::string& webAddr) {
  const std::vector<std::string> nginxArgs = {"-p", f.nginxPrefix, "-c", f.nginxConf};
  const std::vector<std::string> phpArgs = {"-F", "-y", f.pool, "-c", f.ini};
  auto php = platform::start({.program = kPhpFpm, .args = phpArgs});
  if (!php || !waitListening(phpAddr)) return -1;
  auto nginx = platform::start({.program = kNginx, .args = nginxArgs});
  if (!nginx || !waitListening(webAddr)) return -1;
  std::optional<platform::Process> php2, nginx2;
  double gap = longestGap(webAddr, [&] {
    auto quit = nginxArgs;
    quit.insert(quit.end(), {"-s", "quit"});
    if (!runOk({.program = kNginx, .args = quit})) return false;
    (void)nginx->wait(Context::background());
    php->terminateTree();
    (void)php->wait(Context::background());
    auto p = platform::start({.program = kPhpFpm, .args = phpArgs});
    if (!p) return false;
    php2.emplace(std::move(*p));
    if (!waitListening(phpAddr)) return false;
    auto n = platform::start({.program = kNginx, .args = nginxArgs});
    if (!n) return false;
    nginx2.emplace(std::move(*n));
    return true;
  });
  stopServers({nginx2 ? &*nginx2 : nullptr, php2 ? &*php2 : nullptr}, phpAddr, webAddr);
  return gap;
}

// `qova version`: median wall time and minor page faults per run.
std::pair<double, double> versionCost(const std::string& qova, int runs) {
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  double t = medianRun({.program = qova, .args = {"version"}}, runs);
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  return {t, static_cast<double>(after.ru_minflt - before.ru_minflt) / runs};
}

void row(const char* name, const std::string& figure, const std::string& reference, const std::string& goal) {
  std::printf("  %-34s %-22s %-30s %s\n", name, figure.c_str(), reference.c_str(), goal.c_str());
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::string qova = argc > 1 ? argv[1] : (qova::testing::buildDir() / "qova").string();
  int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  auto window = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 10);
  if (!platform::isRoot()) {
    std::printf("bench_perf needs root (the stack runs its services as www-data)\n");
    return 0;
  }
  for (const char* p : {"curl", "wrk", "supervisord", kNginx, kPhpFpm}) {
    if (!platform::lookPath(p)) {
      std::printf("bench_perf needs %s\n", p);
      return 0;
    }
  }
  std::string loadBefore = loadAverage();

  char tmpl[] = "/tmp/qova-bench-perf-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path home = tmpl;
  fs::permissions(home, fs::perms(0755));
  platform::Paths paths = platform::Resolve(home.string());
  if (!paths.EnsureDirs()) return 1;

  config::Config cfg = config::Default();
  int apiPort = freePort();
  cfg.Panel.Listen = "127.0.0.1:" + std::to_string(apiPort);
  cfg.Server.Listen = "127.0.0.1:" + std::to_string(freePort());
  cfg.Server.HTTPSListen = "127.0.0.1:" + std::to_string(freePort());
  cfg.Server.PHPFPMLoopbackPort = freePort();
  cfg.Server.ApacheLoopbackPort = freePort();
  cfg.Server.ToolsListen.clear();
  bench::addLeanSites(cfg, home, kSites);
  if (!config::Save(paths.ConfigFile(), cfg)) return 1;
  const std::string phpAddr = "127.0.0.1:" + std::to_string(cfg.Server.PHPFPMLoopbackPort);
  const std::string webAddr = cfg.Server.Listen;
  const std::string url = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/status";

  auto daemon = bench::startServe(qova, home);
  if (!daemon) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    return 1;
  }
  std::string token = bench::waitForToken(paths);
  if (token.empty() || !waitListening(cfg.Panel.Listen)) {
    std::fprintf(stderr, "daemon did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int pid = daemon->pid();
  auto q = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home.string()});
    return platform::Command{.program = qova, .args = std::move(args)};
  };

  // Idle daemon, stack stopped.
  double rssIdle = vmRssMiB(pid);
  Idle cpuIdleStopped = idleUse(pid, window);
  auto [versionMs, versionFaults] = versionCost(qova, rounds);

  // 1. status --json beside curl.
  platform::Command statusCmd = q({"status", "--json"});
  platform::Command curlCmd{.program = "curl",
                            .args = {"-s", "-f", "-o", "/dev/null", "-H", "Authorization: Bearer " + token, url}};
  (void)timedRun(statusCmd);
  (void)timedRun(curlCmd);
  std::vector<double> st, cu;
  for (int i = 0; i < rounds; ++i) {  // interleaved, so both see the same load
    st.push_back(timedRun(statusCmd));
    cu.push_back(timedRun(curlCmd));
  }
  double statusMs = median(st), curlMs = median(cu);

  // 4. up beside the hand start (medians of a few rounds).
  const int upRounds = std::max(3, rounds / 6);
  std::vector<double> ups, hands;
  Pools files;
  for (int i = 0; i < upRounds; ++i) {
    double t = timedRun(q({"up"}));
    if (t < 0) return 1;
    ups.push_back(t);
    if (!runOk(q({"down"}))) return 1;
    waitClosed(webAddr);
    if (i == 0) files = renderedFiles(paths);
    hands.push_back(handStart(files, phpAddr, webAddr));
  }
  double upMs = median(ups), handMs = median(hands);
  double handGapMs = handRestartGap(files, webAddr);
  double handStackGapMs = handStackRestartGap(files, phpAddr, webAddr);

  // 2, 3 and 5 with the stack running.
  if (!runOk(q({"up"}))) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double rssStack = vmRssMiB(pid);
  // A configuration change on the running stack: one more lean site.
  fs::path extraRoot = home / "www" / "extra";
  fs::create_directories(extraRoot);
  std::ofstream(extraRoot / "index.php") << "<?php echo 'ok';\n";
  fs::permissions(extraRoot, fs::perms(0755));
  double changeGapMs = longestGap(webAddr, [&] {
    return runOk(q({"site", "add", "extra", "--domain", "extra.test", "--root", extraRoot.string(), "--engine", "lean",
                    "--tls", "off"}));
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Idle cpuStack = idleUse(pid, window);
  WrkResult real = runWrk(url, token, "5s");
  double rssAfterWrk = vmRssMiB(pid);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  double rssMinuteAfterWrk = vmRssMiB(pid);
  (void)runOk(q({"down"}));
  waitClosed(webAddr);

  Idle cpuSupervisord = supervisordCpu(home, files, phpAddr, webAddr, window);
  WrkResult canned;
  {
    CannedApi c;
    if (c.start()) canned = runWrk("http://127.0.0.1:" + std::to_string(c.port) + "/api/status", c.token, "5s");
  }

  ::kill(pid, SIGINT);
  (void)daemon->wait(Context::background());
  std::error_code ec;
  fs::remove_all(home, ec);

  std::printf("qova performance, %d sites, %d rounds, %lds CPU windows; load average %s before, %s after\n", kSites,
              rounds, static_cast<long>(window.count()), loadBefore.c_str(), loadAverage().c_str());
  row("figure", "measured", "reference", "goal");
  row("status --json (median)", fmt::format("{:.1f} ms", statusMs), fmt::format("curl {:.1f} ms", curlMs),
      fmt::format("<= 1.0x curl: {:.2f}x {}", statusMs / curlMs, verdict(statusMs <= curlMs)));
  row("daemon VmRSS idle", fmt::format("{:.1f} MiB", rssIdle), "",
      fmt::format("<= {:.0f} MiB {}", kRssGoalMiB, verdict(rssIdle <= kRssGoalMiB)));
  row("daemon VmRSS, 20-site stack", fmt::format("{:.1f} MiB", rssStack),
      fmt::format("after wrk {:.1f} MiB", rssAfterWrk),
      fmt::format("<= {:.0f} MiB {}", kRssGoalMiB, verdict(rssStack <= kRssGoalMiB)));
  row("daemon VmRSS a minute after wrk", fmt::format("{:.1f} MiB", rssMinuteAfterWrk), "",
      fmt::format("< {:.0f} MiB {}", kRssAfterGoalMiB, verdict(rssMinuteAfterWrk < kRssAfterGoalMiB)));
  row("idle CPU, stack running", fmt::format("{:.3f} %", cpuStack.cpuPercent),
      fmt::format("supervisord {:.3f} %", cpuSupervisord.cpuPercent),
      fmt::format("<= supervisord {}", verdict(cpuStack.cpuPercent <= cpuSupervisord.cpuPercent)));
  row("idle wake-ups/s, stack running", fmt::format("{:.2f}", cpuStack.wakeups),
      fmt::format("supervisord {:.2f}", cpuSupervisord.wakeups), "about 0 (report)");
  row("idle CPU, stack stopped", fmt::format("{:.3f} %", cpuIdleStopped.cpuPercent),
      fmt::format("{:.2f} wake-ups/s", cpuIdleStopped.wakeups), "(report)");
  row("qova up, 20 lean sites (median)", fmt::format("{:.0f} ms", upMs), fmt::format("by hand {:.0f} ms", handMs),
      fmt::format("<= hand + {:.0f} ms {}", kUpSlackMs, verdict(upMs <= handMs + kUpSlackMs)));
  row("site add on a running stack, gap", fmt::format("{:.0f} ms", changeGapMs),
      fmt::format("nginx -s stop+start {:.0f} ms; both in turn by hand {:.0f} ms", handGapMs, handStackGapMs),
      fmt::format("<= {:.0f} ms {}", kGapGoalMs, verdict(changeGapMs >= 0 && changeGapMs <= kGapGoalMs)));
  row("GET /api/status req/s", fmt::format("{:.0f}", real.rps), fmt::format("canned {:.0f}", canned.rps),
      fmt::format(">= {:.0f} {}", kStatusGoalRps, verdict(real.rps >= kStatusGoalRps)));
  row("GET /api/status p99", fmt::format("{:.2f} ms", real.p99Ms), fmt::format("canned {:.2f} ms", canned.p99Ms),
      fmt::format("<= {:.0f} ms {}", kStatusGoalP99Ms, verdict(real.p99Ms >= 0 && real.p99Ms <= kStatusGoalP99Ms)));
  row("qova version (median)", fmt::format("{:.1f} ms", versionMs), fmt::format("{:.0f} minor faults", versionFaults),
      "(report)");
  return 0;
}
