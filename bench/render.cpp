// Rendering the generated server configuration for 1,000 enabled sites
// (a third each lean, hybrid and proxy, half with TLS) in memory, and
// writing it into a temporary runtime folder. Target: at most 1 s each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "engine/renderer.h"

namespace {

using qova::engine::Layout;
using qova::engine::Renderer;

constexpr int kSites = 1000;

// Engine repeats every three sites and TLS every two, so the mix repeats every six and each engine
// is rendered both with and without TLS: site0 is lean/off, site1 hybrid/selfsigned, site2
// proxy/off, site3 lean/selfsigned.
qova::config::Config thousandSites() {
  qova::config::Config cfg = qova::config::Default();
  const char* engines[] = {"lean", "hybrid", "proxy"};
  for (int i = 0; i < kSites; ++i) {
    qova::config::Site s;
    s.Name = "site" + std::to_string(i);
    s.Domains = {s.Name + ".test", "www." + s.Name + ".test"};
    s.Root = "/srv/www/" + s.Name;
    s.Engine = engines[i % 3];
    s.TLS.Mode = i % 2 ? "selfsigned" : "off";
    s.Enabled = true;
    // Only proxy sites carry an app. Adding the index keeps the ports distinct: site2 gets 3002
    // and site998, the last proxy site, 3998.
    if (s.Engine == "proxy") s.App = qova::config::AppSpec{{"/bin/app"}, 3000 + i, "", {}, "", "", ""};
    cfg.Sites.push_back(s);
  }
  return cfg;
}

// Fills in path strings and settings only; no folder is created here.
Layout benchLayout(const std::string& root) {
  Layout l;
  l.RuntimeDir = root + "/runtime";
  l.LogDir = root + "/logs";
  l.CertsDir = root + "/certs";
  l.NginxConfDir = "/etc/nginx";
  l.ApacheServerRoot = root + "/runtime/apache";
  l.ApacheModuleLines = {"LoadModule mime_module \"/usr/lib/apache2/modules/mod_mime.so\""};
  l.PHPFastCGIAddr = "127.0.0.1:9000";
  l.WindowsApacheFCGI = true;
  l.WAF = "block";
  l.phpfpmPools = true;
  l.phpServers = {{"8.2", "127.0.0.1:9000"}};
  return l;
}

void bmRender1000Sites(benchmark::State& state) {
  auto renderer = Renderer::New();
  if (!renderer) {
    state.SkipWithError(renderer.error().message().c_str());
    return;
  }
  auto cfg = thousandSites();
  auto layout = benchLayout("/bench");
  // The renderer, the sites and the layout are built once before this loop, so their cost stays
  // out of the timing.
  for (auto _ : state) {
    auto files = renderer->Render(cfg, layout);
    if (!files) state.SkipWithError(files.error().message().c_str());
    // Keeps the compiler from dropping a rendering whose result nobody reads.
    benchmark::DoNotOptimize(files);
  }
  state.SetLabel("target <= 1 s per rendering of 1000 sites");
}
BENCHMARK(bmRender1000Sites)->Unit(benchmark::kMillisecond);

void bmApply1000Sites(benchmark::State& state) {
  auto renderer = Renderer::New();
  if (!renderer) {
    state.SkipWithError(renderer.error().message().c_str());
    return;
  }
  std::string root = std::filesystem::temp_directory_path() / ("qova-bench-render-" + std::to_string(::getpid()));
  auto cfg = thousandSites();
  auto layout = benchLayout(root);
  // The root is removed only after the loop, so every iteration but the first applies over what
  // earlier ones left there.
  for (auto _ : state) {
    auto st = renderer->Apply(cfg, layout);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  std::filesystem::remove_all(root);
  state.SetLabel("target <= 1 s per apply of 1000 sites");
}
BENCHMARK(bmApply1000Sites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
