// Wall time of `qova db list` (command line, API, daemon, psql) against the
// PostgreSQL of a running stack, beside `psql -l` run directly against the
// same server with the facts `qova db info --json` gives. Starts the built
// `qova serve` on a temporary home, enables PostgreSQL and brings the stack
// up; stops both at the end. Prints both medians and their ratio with the
// target. Needs root and Debian's PostgreSQL 15.
// Usage: bench_db_list [path to qova] [runs]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

constexpr double kTargetRatio = 2.0;

// Runs the command to its end; its output, or "" after printing why it failed.
std::string output(const platform::Command& cmd) {
  auto r = platform::run(Context::background(), cmd);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", join(cmd.args, " ").c_str(),
                 r ? r->output.c_str() : r.error().message().c_str());
    return "";
  }
  return r->output;
}

}  // namespace

int main(int argc, char** argv) {
  std::string qova = argc > 1 ? argv[1] : std::string(QOVA_BENCH_BUILD_DIR) + "/qova";
  int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  if (::geteuid() != 0 || !fs::exists("/usr/lib/postgresql/15/bin/postgres") || !fs::exists("/usr/bin/psql")) {
    std::printf("db list: needs root and PostgreSQL 15; skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/qova-bench-db-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path home = tmpl;
  fs::permissions(home, fs::perms(0755));  // the postgres account passes through it
  auto paths = platform::Resolve(home.string());
  config::Config cfg = config::Default();
  cfg.Panel.Listen = "127.0.0.1:" + std::to_string(freePort());
  cfg.Server.Listen = "127.0.0.1:" + std::to_string(freePort());
  cfg.Server.HTTPSListen = "127.0.0.1:" + std::to_string(freePort());
  cfg.Server.ApacheLoopbackPort = freePort();
  cfg.Server.PHPFPMLoopbackPort = freePort();
  cfg.Server.PostgresPort = freePort();
  cfg.Server.ToolsListen = "";
  cfg.Database.Enabled = true;
  cfg.Database.Engine = "postgres";
  fs::create_directories(paths.Config);
  if (!config::Save(paths.ConfigFile(), cfg)) return 1;

  auto daemon = bench::startServe(qova, home);
  if (!daemon) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    return 1;
  }
  auto q = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home.string()});
    return platform::Command{.program = qova, .args = std::move(args)};
  };
  double ours = -1, direct = -1;
  (void)bench::waitForToken(paths);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto up = platform::run(Context::background(), q({"up"}));
  if (!up || !up->status.success()) {
    std::fprintf(stderr, "qova up failed: %s\n%s\n", up ? up->output.c_str() : up.error().message().c_str(),
                 readFile(home / "serve.out").value_or("").c_str());
  } else {
    auto info = nlohmann::json::parse(output(q({"db", "info", "--json"})), nullptr, false);
    if (info.is_object()) {
      platform::Command psql{
          .program = "/usr/bin/psql",
          .args = {"-h", info["host"].get<std::string>(), "-p", std::to_string(info["port"].get<int64_t>()), "-U",
                   info["superuser"].get<std::string>(), "-l"},
          .env = {"PGPASSWORD=" + info["password"].get<std::string>()}};
      platform::Command list = q({"db", "list"});
      // One warm-up each, so neither pays for a cold page cache.
      (void)medianMs(list, 1);
      (void)medianMs(psql, 1);
      ours = medianMs(list, runs);
      direct = medianMs(psql, runs);
    }
    (void)output(q({"down"}));
  }

  ::kill(daemon->pid(), SIGINT);
  (void)daemon->wait(Context::background());
  std::error_code ec;
  fs::remove_all(home, ec);
  if (ours < 0 || direct < 0) return 1;
  std::printf("qova db list (command -> API -> daemon -> psql) median %.2f ms over %d runs\n", ours, runs);
  std::printf("psql -l directly                             median %.2f ms over %d runs\n", direct, runs);
  std::printf("ratio %.2fx   (target <= %.1fx)\n", ours / direct, kTargetRatio);
  return 0;
}
