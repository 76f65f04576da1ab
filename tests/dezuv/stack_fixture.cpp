/*
 * Builds a throwaway installation under a temporary home, with its own ports and small PHP sites,
 * and creates the orchestrator from the configuration that tests have filled in. Requests then go
 * through curl to the port chosen at construction. Separately, a scan of /proc gives one snapshot
 * of the processes, which the two child-listing functions filter by parent pid.
 */
#include "stack_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"

namespace qova::dezuv::testing {

namespace fs = std::filesystem;

Stack::Stack() : paths(platform::Resolve(home.path().string())), cfg(config::Default()) {
  EXPECT_TRUE(paths.EnsureDirs());
  httpPort = qova::testing::freePort();
  cfg.Server.Listen = fmt::format("127.0.0.1:{}", httpPort);
  cfg.Server.ApacheLoopbackPort = qova::testing::freePort();
  cfg.Server.PHPFPMLoopbackPort = qova::testing::freePort();
  cfg.Server.RedisPort = qova::testing::freePort();
  cfg.Server.MailSMTPPort = qova::testing::freePort();
  cfg.Server.MailUIPort = qova::testing::freePort();
  cfg.Server.ToolsListen = fmt::format("127.0.0.1:{}", qova::testing::freePort());
  ::setenv("QOVA_SOURCES", (home.path() / "sources").c_str(), 1);
}

config::Site Stack::site(const std::string& name, const std::string& engine, const std::string& text,
                         const std::string& phpExtra) {
  fs::path root = home.path() / "www" / name;
  // The text lands inside a single-quoted PHP literal, so it must not contain a single quote
  // itself.
  qova::testing::writeText(root / "index.php", "<?php " + phpExtra + " echo '" + text + "';\n");
  // Modes are set explicitly because the umask may have narrowed them, and the web account has to
  // enter both folders and read the page.
  fs::permissions(home.path() / "www", fs::perms(0755));
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root / "index.php", fs::perms(0644));
  config::Site s;
  s.Name = name;
  s.Domains = {name + ".test"};
  s.Root = root.string();
  s.Engine = engine;
  s.TLS.Mode = "off";
  s.Enabled = true;
  return s;
}

std::unique_ptr<Orchestrator> Stack::make() const {
  auto o = Orchestrator::New(paths, cfg, Logger::discard());
  EXPECT_TRUE(o) << (o ? "" : o.error().message());
  // A failed creation is recorded above without ending the test, so callers must check for null
  // before using the result.
  return o ? std::move(*o) : nullptr;
}

std::string Stack::get(const std::string& host, const std::string& path) const {
  // The site is named only in the Host header, so a name like "blog.test" never has to resolve.
  return qova::testing::shell(
      fmt::format("curl -s --max-time 20 -H 'Host: {}' http://127.0.0.1:{}{}", host, httpPort, path));
}

namespace {

// One process's /proc/<pid>/stat line: its pid, the line up to the
// command's closing parenthesis, and the fields after it (state, ppid, ...).
struct ProcStat {
  std::string pid, head;
  std::vector<std::string> rest;
  const std::string& parent() const { return rest[1]; }
};

// Every process whose stat line reads whole.
std::vector<ProcStat> procStats() {
  std::vector<ProcStat> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // A command name may itself contain spaces and parentheses: in "42 (a) b) S 7" only the last
    // ")" ends it, leaving "S" and "7" as fields.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto f = fields(std::string_view(stat).substr(close + 1));
    // Requiring two fields keeps parent() within bounds.
    if (f.size() > 1) out.push_back({name, stat.substr(0, close + 1), std::move(f)});
  }
  return out;
}

}  // namespace

std::vector<int> childUids(int pid) {
  std::vector<int> out;
  const std::string parent = std::to_string(pid);
  for (const auto& proc : procStats()) {
    if (proc.parent() != parent) continue;
    std::ifstream in("/proc/" + proc.pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // Field 0 is the "Uid:" label and field 1 the real id; a child that has exited since the
      // scan yields no line and is left out.
      if (line.starts_with("Uid:")) out.push_back(std::stoi(fields(line)[1]));
    }
  }
  return out;
}

std::vector<std::string> ourChildren() {
  std::vector<std::string> out;
  std::string me = std::to_string(::getpid());
  for (const auto& proc : procStats()) {
    if (proc.parent() == me) out.push_back(proc.pid + " " + proc.head + " " + proc.rest[0]);
  }
  return out;
}

}  // namespace qova::dezuv::testing
