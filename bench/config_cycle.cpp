// Load, validate and save a configuration of 1,000 sites; prints the time
// per cycle beside its target. Report-only: it never fails on the figure.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"

namespace {

// Builds a large configuration in memory, saves it once to a temporary directory, then repeatedly
// loads, validates and rewrites that same file, so each cycle reads what the one before it wrote.
// One untimed cycle comes first; the timed ones are averaged as wall time and as CPU time. A
// failing step ends the program with 1 before any figure is printed.
constexpr int kSites = 1000;
constexpr int kCycles = 50;
constexpr double kTargetMs = 50.0;

// The remainders of i mix the settings so that sites differ. Site 15, for example, is hybrid (15 %
// 3 is 0), has an empty PHPVersion (odd), uses acme with an email (15 % 5 is 0) and is enabled (15
// % 7 is 1).
qova::config::Config bigConfig() {
  qova::config::Config cfg = qova::config::Default();
  for (int i = 0; i < kSites; ++i) {
    qova::config::Site site;
    site.Name = "site" + std::to_string(i);
    site.Domains = {site.Name + ".example.com", "www." + site.Name + ".example.com"};
    site.Root = "/var/lib/qova/www/" + site.Name;
    site.Engine = i % 3 == 0 ? "hybrid" : "lean";
    site.PHPVersion = i % 2 == 0 ? "8.2" : "";
    site.TLS.Mode = i % 5 == 0 ? "acme" : "selfsigned";
    if (i % 5 == 0) site.TLS.Email = "ops@example.com";
    site.Enabled = i % 7 != 0;
    cfg.Sites.push_back(std::move(site));
  }
  return cfg;
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qova-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string path = dir + "/qova.yaml";
  if (auto st = qova::config::Save(path, bigConfig()); !st) {
    std::fprintf(stderr, "save: %s\n", st.error().what());
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  auto cycle = [&]() -> bool {
    auto cfg = qova::config::Load(path);  // Load validates as it reads
    if (!cfg) {
      std::fprintf(stderr, "load: %s\n", cfg.error().what());
      return false;
    }
    if (auto st = cfg->Validate(); !st) return false;
    return static_cast<bool>(qova::config::Save(path, *cfg));  // Save validates again, then writes durably
  };
  // Counts CPU time of all threads of this process, user and kernel, so time spent waiting for the
  // disk shows only in the wall figure.
  auto cpuMs = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  if (!cycle()) return 1;  // warm the page cache and the allocator
  auto start = Clock::now();
  double cpuStart = cpuMs();
  for (int i = 0; i < kCycles; ++i) {
    if (!cycle()) return 1;
  }
  // The total is divided by the cycle count: 1,500 ms over 50 cycles gives 30 ms.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kCycles;
  double cpu = (cpuMs() - cpuStart) / kCycles;
  std::printf(
      "config_cycle: %d sites, %.2f ms per load+validate+save cycle, %.2f ms of it on the CPU "
      "(target <= %.0f ms per cycle, one core)\n",
      kSites, ms, cpu, kTargetMs);
  std::filesystem::remove_all(dir);
  return 0;
}
