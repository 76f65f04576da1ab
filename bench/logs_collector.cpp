// The log indexer under load, with the table already at its 50,000-row
// bound (every tick also prunes):
//   1. collect() run tick after tick over 1,000,000 generated access lines
//      (nginx and Apache logs of a busy hybrid site), with the process's
//      memory while it indexes;
//   2. the request timeline over the full table;
//   3. a text search over the full table (no row matches, so every row is
//      read), beside the same SQL timed by the sqlite3 shell (.timer on) on
//      a copy of the file.
// Report only: prints each figure with its target.
//
//   bench_logs_collector [folder]   (default: a fresh folder under /tmp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "logs/collector.h"
#include "store/store.h"
#include "log_bench.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1'000'000;
constexpr const char* kMissText = "no-such-text-anywhere";

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(const char* what, double value, const char* unit, const char* target, bool met) {
  std::printf("%-46s %12.2f %-7s target %-12s %s\n", what, value, unit, target, met ? "met" : "MISSED");
}

// kB from /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The access logs of a hybrid site: every request in nginx's log and, for
// most, in Apache's under the same id. Returns the ids of a sample.
std::vector<std::string> writeLogs(const fs::path& dir, int lines) {
  std::mt19937_64 rng(42);
  std::ofstream nginx(dir / "nginx-access.log", std::ios::binary);
  std::ofstream apache(dir / "apache-access.log", std::ios::binary);
  std::vector<std::string> sample;
  int written = 0;
  while (written < lines) {
    std::string id = qova::bench::requestId(rng);
    const char* path = qova::bench::randomPath(rng);
    int status = rng() % 20 == 0 ? 404 : 200;
    bool proxied = rng() % 4 != 0;
    nginx << fmt::format(
        R"({{"ts":"2026-12-14T18:36:12+01:00","component":"nginx","stream":"access","request_id":"{}","status":{},"method":"GET","host":"shop.example.test","uri":"{}","waf":"0","upstream_status":"{}","request_time":"0.004","upstream_addr":"{}"}})"
        "\n",
        id, status, path, proxied ? "200" : "", proxied ? "127.0.0.1:8080" : "");
    ++written;
    if (proxied && written < lines) {
      apache << fmt::format(
          R"({{"ts":"2026-12-14T18:36:12+0100","component":"apache","stream":"access","request_id":"{}","status":{},"method":"GET","host":"shop.example.test","uri":"{}"}})"
          "\n",
          id, status, path);
      ++written;
    }
    if (written > lines - 20'000 && sample.size() < 200 && rng() % 50 == 0) sample.push_back(id);
  }
  return sample;
}

// The best of five runs of the SQL in the sqlite3 shell, from its own
// ".timer on" figures (real time), in ms; -1 when the shell is missing.
double sqliteShellMs(const fs::path& file, const std::string& sql) {
  fs::path script = file.string() + ".sql";
  {
    std::ofstream out(script);
    out << ".output /dev/null\n.timer on\n";
    for (int i = 0; i < 6; ++i) out << sql << ";\n";
  }
  std::string cmd = "sqlite3 '" + file.string() + "' < '" + script.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return -1;
  std::regex real(R"(Run Time: real ([0-9.]+))");
  std::vector<double> runs;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), real); it != std::sregex_iterator(); ++it) {
    runs.push_back(std::stod((*it)[1]) * 1000);
  }
  if (runs.size() < 2) return -1;
  // The first run warms the page cache, as the daemon's cache is warm.
  return *std::min_element(runs.begin() + 1, runs.end());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    char tmpl[] = "/tmp/qova-bench-logs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  fs::path logs = dir / "logs";
  fs::create_directories(logs);
  fs::path file = dir / "qova.db";

  auto opened = qova::store::Store::Open(file.string());
  if (!opened) die("open: " + opened.error().message());
  auto& store = **opened;

  // The table at its bound before the run.
  {
    std::vector<qova::store::LogEntry> fill(qova::logs::kKeepRows);
    for (size_t i = 0; i < fill.size(); ++i) {
      fill[i] = {0,
                 "2026-12-14T18:36:12+01:00",
                 "nginx",
                 "access",
                 "",
                 fmt::format("{:032x}", i),
                 200,
                 "GET",
                 "shop.example.test",
                 "/warm",
                 "upstream_status=200 upstream=127.0.0.1:8080"};
    }
    if (auto st = store.InsertLogs(fill); !st) die("fill: " + st.error().message());
  }
  std::vector<std::string> sample = writeLogs(logs, kLines);
  uint64_t bytes = fs::file_size(logs / "nginx-access.log") + fs::file_size(logs / "apache-access.log");

  auto collector = qova::logs::Collector::New(store, logs.string(), qova::Logger::discard());
  long rssBefore = statusKb("VmRSS");
  int ticks = 0;
  auto t0 = Clock::now();
  for (;;) {
    auto countBefore = store.SearchLogs({.Limit = 1});
    if (auto st = collector.collect(); !st) die("collect: " + st.error().message());
    ++ticks;
    auto countAfter = store.SearchLogs({.Limit = 1});
    if (!countBefore || !countAfter) die("search failed");
    if (!countBefore->empty() && !countAfter->empty() && countBefore->front().ID == countAfter->front().ID) break;
  }
  double collectMs = msSince(t0);
  long rssPeak = statusKb("VmHWM");
  double rate = kLines / (collectMs / 1000.0);

  auto timelines = qova::bench::timeTimelines(store, sample);

  // The search as the store runs it, the best of five after one warm-up.
  double searchMs = 1e9;
  for (int i = 0; i < 6; ++i) {
    auto t = Clock::now();
    auto got = store.SearchLogs({.Q = kMissText});
    double ms = msSince(t);
    if (!got) die("search: " + got.error().message());
    if (i > 0) searchMs = std::min(searchMs, ms);
  }
  (void)store.Close();
  fs::path copy = dir / "copy.db";
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  std::string sql = fmt::format(
      "SELECT id, ts, component, stream, level, request_id, status, method, host, uri, message FROM logs "
      "WHERE (uri LIKE '%{0}%' OR message LIKE '%{0}%') ORDER BY id DESC LIMIT 200",
      kMissText);
  double shellMs = sqliteShellMs(copy, sql);

  std::printf("log indexer: %d access lines (%.1f MiB) in %d ticks, table at %lld rows\n", kLines, bytes / 1048576.0,
              ticks, static_cast<long long>(qova::logs::kKeepRows));
  report("collect() ticks back to back", rate, "lines/s", ">= 100000", rate >= 100'000);
  std::printf("%-46s %12ld kB      (before indexing %ld kB; no target)\n", "peak RSS while indexing", rssPeak,
              rssBefore);
  report("request timeline, mean", timelines.meanMs, "ms", "<= 1", timelines.meanMs <= 1);
  report("request timeline, worst", timelines.worstMs, "ms", "<= 1", timelines.worstMs <= 1);
  std::printf("  timelines: %zu ids, %zu rows\n", sample.size(), timelines.rows);
  if (shellMs <= 0) {
    std::printf("%-46s %12.2f ms      (sqlite3 shell not available: no comparison)\n", "text search, full table",
                searchMs);
  } else {
    double ratio = searchMs / shellMs;
    report("text search, full table", searchMs, "ms", "", true);
    std::printf("%-46s %12.2f ms\n", "  same SQL in the sqlite3 shell", shellMs);
    report("  ratio store / shell", ratio, "x", "<= 1.5", ratio <= 1.5);
  }
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
