// The built `qova serve` as a child process on a temporary home: start it,
// talk to its API, signal it and read what it wrote.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "capture.h"
#include "config/config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testsupport.h"

namespace qova::cli::testing {

class Daemon {
 public:
  Daemon() : paths(platform::Resolve(home.path().string())) {}
  // A daemon asked to stop takes its stack down with it; one killed would
  // leave the stack's servers running, as they outlive it by design.
  ~Daemon() {
    if (!running()) return;
    signal(SIGTERM);
    if (waitExit(std::chrono::seconds(60)) == -2) {
      proc.killTree();
      (void)proc.wait(Context::background());
    }
  }

  // A default configuration whose panel listens on a free port.
  config::Config config() {
    config::Config cfg = config::Default();
    port = qova::testing::freePort();
    cfg.Panel.Listen = fmt::format("127.0.0.1:{}", port);
    return cfg;
  }
  // The default configuration with the web stack's listeners (HTTP, HTTPS,
  // the Apache and php-fpm loopbacks) on free ports and no tools listener.
  config::Config stackConfig() {
    config::Config cfg = config();
    httpPort = qova::testing::freePort();
    httpsPort = qova::testing::freePort();
    cfg.Server.Listen = fmt::format("127.0.0.1:{}", httpPort);
    cfg.Server.HTTPSListen = fmt::format("127.0.0.1:{}", httpsPort);
    cfg.Server.ApacheLoopbackPort = qova::testing::freePort();
    cfg.Server.PHPFPMLoopbackPort = qova::testing::freePort();
    cfg.Server.ToolsListen = "";
    return cfg;
  }
  void writeConfig(const config::Config& cfg) {
    std::filesystem::create_directories(paths.Config);
    auto st = config::Save(paths.ConfigFile(), cfg);
    ASSERT_TRUE(st) << st.error().message();
  }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--home", home.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string exe = program.string();
    if (!launcher.empty()) {
      args.insert(args.begin(), exe);
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
      exe = launcher.front();
    }
    auto p =
        platform::start(platform::Command{.program = exe, .args = args, .env = env, .outputFile = home / "qova.out"});
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    started = true;
  }

  bool running() { return started && !proc.poll(); }

  // The daemons started from now on stop at these pause points (names the
  // program gives them) until released; an empty list: nowhere.
  void pauseAt(const std::vector<std::string>& points) {
    env.clear();
    if (points.empty()) return;
    std::filesystem::create_directories(pauses());
    env = {"QOVA_TEST_PAUSE_DIR=" + pauses().string(), "QOVA_TEST_PAUSE_AT=" + join(points, ",")};
  }
  // Waits until the daemon stands at the point; false when it exits first
  // or `limit` passes.
  bool waitPaused(const std::string& point, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(pauses() / (point + ".reached"))) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::filesystem::path pauses() const { return home / "pauses"; }

  // Writes `cfg`, starts the daemon and waits until its API answers.
  void serve(const config::Config& cfg) {
    writeConfig(cfg);
    start();
    ASSERT_TRUE(waitHealth()) << output();
  }

  // `qova --home <home> args...` in-process, against this daemon.
  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--home", home.path().string()});
    return execute(args);
  }

  // Waits until the API answers health (or the process ends).
  bool waitHealth() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::milliseconds(200));
    for (int i = 0; i < 500; ++i) {
      if (auto r = c.Get("/api/health"); r && r->status == 200) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the exit; -2 when it takes longer than `limit`.
  int waitExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = proc.poll(); st) return st->code;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
  }
  void signal(int sig) { ::kill(proc.pid(), sig); }

  std::string output() { return readFile(home / "qova.out").value_or(""); }
  std::string token() {
    return std::string(trimSpace(readFile(std::filesystem::path(paths.Data) / "api-token").value_or("")));
  }
  httplib::Headers auth() { return {{"Authorization", "Bearer " + token()}}; }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::minutes(2));
    return c;
  }

  // The executable run as the daemon (a test may pick one built with other
  // build information).
  std::filesystem::path program = qova::testing::buildDir() / "qova";
  // A program that execs the daemon's command line given after its own
  // words (such as prlimit with its options); empty runs the daemon itself.
  std::vector<std::string> launcher;
  qova::testing::TempDir home;
  platform::Paths paths;
  int port = 0;
  // The web listeners' ports, once stackConfig() has chosen them.
  int httpPort = 0, httpsPort = 0;
  platform::Process proc;
  bool started = false;
  // Extra environment entries of the daemons started from now on.
  std::vector<std::string> env;
};

}  // namespace qova::cli::testing
