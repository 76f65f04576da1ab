// The app-runtime step of a start (prepareRuntimes) for 10 proxy apps that
// are already prepared (virtual environments with their requirements stamp,
// npm and bundler stamps that match): interpreter lookups and one digest
// per app. Target: <= 20 ms per app. Report-only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "appdeps/appdeps.h"
#include "config/config.h"
#include "dezuv/dezuv.h"
#include "platform/platform.h"
#include "testsupport.h"
#include "lean_sites.h"

namespace qova::dezuv {
// Runs the runtime step alone, without the rest of a start. The lock is held for the whole call,
// so taking it counts towards the measured time.
struct RuntimesBench {
  static Status prepare(Orchestrator& o) {
    std::lock_guard lock(o.mu_);
    return o.prepareRuntimes(Context::background());
  }
};
}  // namespace qova::dezuv

namespace {

namespace fs = std::filesystem;
using namespace qova;
using Clock = std::chrono::steady_clock;

constexpr int kApps = 10;
constexpr int kRounds = 20;
constexpr double kTargetMs = 20.0;

// Records the digest of a declaration file and its lock files as the stamp of an app that is
// already prepared. Callers write those files first, since the digest has to match them when
// prepareRuntimes looks.
void stamp(const fs::path& decl, const std::vector<std::string>& locks, const fs::path& out) {
  auto sum = appdeps::digest(decl.string(), locks);
  (void)appdeps::writeStamp(out.string(), sum.value(), true);
}

}  // namespace

int main() {
  qova::testing::TempDir home;
  platform::Paths paths = platform::Resolve(home.path().string());
  (void)paths.EnsureDirs();
  config::Config cfg = config::Default();
  fs::path data = paths.Data;
  const char* runtimes[] = {"python", "node", "ruby"};
  for (int i = 0; i < kApps; ++i) {
    std::string name = "app" + std::to_string(i);
    // Ten apps over three runtimes gives python four (app0, 3, 6, 9) and node and ruby three each.
    std::string runtime = runtimes[i % 3];
    fs::path dir = home.path() / "apps" / name;
    config::Site s = bench::benchSite(name, dir.string(), "proxy");
    config::AppSpec app;
    app.Command = {"serve"};
    app.Port = 10000 + i;
    app.Dir = dir.string();
    app.Runtime = runtime;
    if (runtime == "python") {
      app.Requirements = "requirements.txt";
      qova::testing::writeText(dir / "requirements.txt", "flask==3.0.0\ngunicorn==21.2.0\n");
      // A python app keeps its stamp inside its virtual environment, while node and ruby keep
      // theirs under runtimes/<name>. The environment is just a pyvenv.cfg and the stamp, with no
      // packages installed.
      fs::path venv = data / "venvs" / name;
      qova::testing::writeText(venv / "pyvenv.cfg", "home = /usr/bin\n");
      stamp(dir / "requirements.txt", {}, venv / ".qova-reqs-sha");
    } else if (runtime == "node") {
      qova::testing::writeText(dir / "package.json", R"({"name":"x","dependencies":{"express":"^4"}})");
      // Filler rather than valid JSON: it is there for its size, so that the digest has 200 KiB to
      // work through. The ruby lock file below gets 20 KiB.
      qova::testing::writeText(dir / "package-lock.json", std::string(200 * 1024, 'x'));
      stamp(dir / "package.json", {(dir / "package-lock.json").string()}, data / "runtimes" / name / "node-deps.sha");
    } else {
      qova::testing::writeText(dir / "Gemfile", "gem 'rack'\n");
      qova::testing::writeText(dir / "Gemfile.lock", std::string(20 * 1024, 'x'));
      stamp(dir / "Gemfile", {(dir / "Gemfile.lock").string()}, data / "runtimes" / name / "ruby-deps.sha");
    }
    s.App = app;
    cfg.Sites.push_back(s);
  }
  auto o = dezuv::Orchestrator::New(paths, cfg, Logger::discard());
  if (!o) {
    std::fprintf(stderr, "orchestrator: %s\n", o.error().message().c_str());
    return 1;
  }
  // An untimed first pass: it stops the bench if the step fails, and keeps first-call costs out of
  // the rounds below, which reuse the same orchestrator.
  if (auto st = dezuv::RuntimesBench::prepare(**o); !st) {
    std::fprintf(stderr, "prepareRuntimes: %s\n", st.error().message().c_str());
    return 1;
  }
  std::vector<double> perApp;
  for (int r = 0; r < kRounds; ++r) {
    auto t = Clock::now();
    (void)dezuv::RuntimesBench::prepare(**o);
    // One sample is a whole round divided by the ten apps, so a 50 ms round counts as 5 ms. A
    // single slow app is therefore averaged with the other nine.
    perApp.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count() / kApps);
  }
  std::sort(perApp.begin(), perApp.end());
  std::printf("prepareRuntimes, %d prepared apps (python, node, ruby), %d rounds\n", kApps, kRounds);
  // With 20 sorted samples, index 10 is the upper of the two middle ones; the last is the slowest
  // round.
  std::printf("  per app: median %.3f ms, worst %.3f ms   target <= %.0f ms\n", perApp[perApp.size() / 2],
              perApp.back(), kTargetMs);
  return 0;
}
