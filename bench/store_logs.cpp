// The log index under the log collector's load: every 2-second tick writes
// what it read in one batch (here 2,000 lines by default, a busy server) and
// then prunes the table to the newest 50,000 rows.
//   1. steady state: 1,000,000 lines in such batches, each with the prune,
//      once as one call (InsertLogsAndPrune, one transaction) and once as
//      two (InsertLogs, then PruneLogs);
//   2. growth: 1,000,000 lines in the same batches without pruning, so that
//      a text search and request timelines run over a million rows.
// Report only: prints each figure with its target.
//
//   bench_store_logs [batch-lines [folder]]
//   (defaults: 2000 lines per batch, a fresh folder under /tmp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"
#include "log_bench.h"

namespace {

using Clock = std::chrono::steady_clock;
using qova::store::LogEntry;
using qova::store::LogFilter;

constexpr int kLines = 1'000'000;
constexpr int kDefaultBatch = 2'000;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One tick's lines: requests seen by nginx and, for most, by Apache or PHP
// under the same id, plus a few error-log lines.
std::vector<LogEntry> makeBatch(std::mt19937_64& rng, int n, std::vector<std::string>& ids) {
  static const char* errors[] = {"PHP Warning:  Undefined variable $x in /srv/www/site/index.php on line 12",
                                 "2026/12/14 17:36:12 [error] 1234#0: *5 upstream timed out",
                                 "[proxy_fcgi:error] [pid 99] AH01071: Got error 'Primary script unknown'"};
  std::vector<LogEntry> out;
  out.reserve(n);
  while (static_cast<int>(out.size()) < n) {
    std::string id = qova::bench::requestId(rng);
    if (ids.size() < 1000 && rng() % 500 == 0) ids.push_back(id);
    const char* path = qova::bench::randomPath(rng);
    LogEntry nginx;
    nginx.TS = "2026-12-14T18:36:12+01:00";
    nginx.Component = "nginx";
    nginx.Stream = "access";
    nginx.RequestID = id;
    nginx.Status = rng() % 20 == 0 ? 404 : 200;
    nginx.Method = rng() % 5 == 0 ? "POST" : "GET";
    nginx.Host = "shop.example.test";
    nginx.URI = path;
    nginx.Message = "upstream_status=200 upstream=127.0.0.1:8080";
    out.push_back(nginx);
    if (static_cast<int>(out.size()) < n && rng() % 4 != 0) {
      LogEntry apache = nginx;
      apache.TS = "2026-12-14T18:36:12";
      apache.Component = "apache";
      apache.Message.clear();
      out.push_back(std::move(apache));
    }
    if (static_cast<int>(out.size()) < n && rng() % 50 == 0) {
      LogEntry err;
      err.TS = "2026-12-14T17:36:12Z";
      err.Component = "php";
      err.Stream = "error";
      err.Level = "warn";
      err.Message = errors[rng() % std::size(errors)];
      out.push_back(std::move(err));
    }
  }
  return out;
}

void report(const char* what, double value, const char* unit, const char* target, bool met) {
  std::printf("%-44s %12.2f %-7s target %-10s %s\n", what, value, unit, target, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int kBatch = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultBatch;
  std::filesystem::path dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char tmpl[] = "/tmp/qova-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  std::mt19937_64 rng(42);
  std::vector<std::string> ids;
  std::vector<std::vector<LogEntry>> batches;
  for (int done = 0; done < kLines; done += kBatch) batches.push_back(makeBatch(rng, kBatch, ids));

  auto open = [](const std::filesystem::path& file) -> std::unique_ptr<qova::store::Store> {
    auto opened = qova::store::Store::Open(file.string());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    return std::move(*opened);
  };
  // How a tick writes its batch.
  enum class Tick { InsertOnly, InsertThenPrune, InsertAndPruneTogether };
  // Inserts every batch as `tick` says and answers lines per second.
  auto load = [&](qova::store::Store& store, Tick tick) {
    constexpr int64_t kKeep = 50'000;
    auto t0 = Clock::now();
    for (const auto& batch : batches) {
      auto st = tick == Tick::InsertAndPruneTogether ? store.insertLogsAndPrune(batch, kKeep) : store.InsertLogs(batch);
      if (!st) {
        std::fprintf(stderr, "insert: %s\n", st.error().message().c_str());
        std::exit(1);
      }
      if (tick == Tick::InsertThenPrune) (void)store.PruneLogs(kKeep);
    }
    return kLines / (msSince(t0) / 1000.0);
  };
  auto loadFresh = [&](const char* name, Tick tick) {
    auto store = open(dir / name);
    return load(*store, tick);
  };

  double togetherRate = loadFresh("together.db", Tick::InsertAndPruneTogether);
  double steadyRate = loadFresh("steady.db", Tick::InsertThenPrune);
  std::filesystem::path file = dir / "qova.db";
  auto opened = open(file);
  auto& store = *opened;
  double rate = load(store, Tick::InsertOnly);

  auto timeSearch = [&](const LogFilter& f, size_t* rows) {
    auto t = Clock::now();
    auto got = store.SearchLogs(f);
    double ms = msSince(t);
    *rows = got ? got->size() : 0;
    return ms;
  };
  size_t rows = 0;
  // Warm the page cache once, as a running daemon's would be.
  (void)timeSearch({.Q = "no-such-text-anywhere"}, &rows);
  double missMs = timeSearch({.Q = "no-such-text-anywhere"}, &rows);
  size_t missRows = rows;
  double rareMs = timeSearch({.Q = "Primary script"}, &rows);
  size_t rareRows = rows;
  double commonMs = timeSearch({.Q = "wp-login"}, &rows);
  double filteredMs = timeSearch({.Q = "timed out", .Component = "nginx"}, &rows);

  auto timelines = qova::bench::timeTimelines(store, ids);

  auto t1 = Clock::now();
  (void)store.PruneLogs(50'000);
  double pruneMs = msSince(t1);

  std::printf("log index: %d lines in batches of %d, file %s\n", kLines, kBatch, file.c_str());
  report("insert rate, insert + prune in one call", togetherRate, "lines/s", ">= 100000", togetherRate >= 100'000);
  report("insert rate, insert then prune (two calls)", steadyRate, "lines/s", ">= 100000", steadyRate >= 100'000);
  report("insert rate, growing to 1000000 rows", rate, "lines/s", ">= 100000", rate >= 100'000);
  report("text search, no match (full scan)", missMs, "ms", "<= 250", missMs <= 250);
  std::printf("  rows: %zu\n", missRows);
  report("text search, rare match", rareMs, "ms", "<= 250", rareMs <= 250);
  std::printf("  rows: %zu\n", rareRows);
  report("text search, common match", commonMs, "ms", "<= 250", commonMs <= 250);
  std::printf("%-44s %12.2f ms      (no target: walks the component index)\n", "text search + component filter",
              filteredMs);
  report("request timeline, mean", timelines.meanMs, "ms", "<= 1", timelines.meanMs <= 1);
  report("request timeline, worst", timelines.worstMs, "ms", "<= 1", timelines.worstMs <= 1);
  std::printf("  timelines: %zu ids, %zu rows\n", ids.size(), timelines.rows);
  std::printf("%-44s %12.2f ms     (one-time cost from 1,000,000 rows)\n", "prune to 50,000", pruneMs);
  (void)store.Close();
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
