// The status report, the component update check and the connection facts
// of Redis and the mail catcher.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "components/system.h"
#include "dezuv/dezuv.h"

namespace qova::dezuv {
namespace {

// Redis and the mail catcher listen on loopback only.
constexpr std::string_view kLoopbackHost = "127.0.0.1";

}  // namespace

// What the report reads from disk and the catalogue for one configuration
// copy: every row as if stopped, with its resolved build and whether it is
// installed.
struct Orchestrator::StatusFacts {
  uint64_t changes = 0;                     // the component manager's count when resolved
  std::vector<ComponentReport> components;  // without the "php" row
  bool phpInstalled = false;
  std::vector<PHPVersionReport> phpBuilds;
  std::vector<ToolReport> tools;
  // The executables of system builds, beside components and phpBuilds (""
  // for others): their package versions are filled in per report, once the
  // package manager has answered.
  std::vector<std::string> componentExes, phpExes;
};

namespace {

std::string selectorIn(const config::Config& cfg, const std::string& component) {
  // PHP resolves per site; its row reads the default PHP version instead.
  if (component == "php") return "";
  const config::VersionSelector* s = config::findVersionSelector(component);
  return s ? cfg.Server.*s->field : "";
}

// A system build's executable, whose package names its version; "" for
// other builds.
std::string systemExeOf(const components::Artifact& build) {
  if (!build.IsSystem()) return "";
  return components::resolveSystem(build).value_or("");
}

// The package version of a system build's executable, once known: a report
// never waits for the package manager.
std::string packageVersionOf(const std::string& exe) {
  return exe.empty() ? "" : components::knownPackageVersion(exe).value_or("");
}

}  // namespace

Report Orchestrator::Status() {
  StatusView view;
  {
    std::lock_guard lock(viewMu_);
    view = view_;
  }
  const config::Config& cfg = *view.cfg;
  if (!view.facts || view.facts->changes != cm_->changes()) {
    auto facts = std::make_shared<StatusFacts>();
    facts->changes = cm_->changes();  // read first: a change meanwhile resolves again
    std::vector<std::string> names = {"nginx", "apache"};
    for (const auto& engine : cfg.Database.EnabledEngines()) names.push_back(dbComponentFor(engine));
    if (cfg.Redis.Enabled) names.push_back("redis");
    if (cfg.Mail.Enabled) names.push_back("mailpit");
    for (const auto& name : names) {
      ComponentReport c{.Name = name, .State = std::string(supervisor::kStopped)};
      std::string exe;
      if (auto a = cm_->Resolve(name, selectorIn(cfg, name))) {
        c.Version = a->Version;
        c.Installed = cm_->IsInstalled(*a);
        exe = systemExeOf(*a);
      }
      facts->components.push_back(std::move(c));
      facts->componentExes.push_back(std::move(exe));
    }
    if (auto a = cm_->Resolve("php", cfg.Server.DefaultPHPVersion)) facts->phpInstalled = cm_->IsInstalled(*a);
    for (const auto& build : cm_->Versions("php")) {
      facts->phpBuilds.push_back({.Version = build.Version,
                                  .Channels = build.Channels,
                                  .Installed = cm_->IsInstalled(build),
                                  .Running = false});
      facts->phpExes.push_back(systemExeOf(build));
    }
    for (const auto& tool : tm_.Registry().Tools) {
      bool enabled = false;
      for (const auto& t : cfg.Tools) {
        if (t.Name == tool.Name) enabled = t.Enabled;  // the last entry wins
      }
      facts->tools.push_back({.Name = tool.Name,
                              .Title = tool.Title,
                              .Kind = tool.Kind,
                              .Installed = tm_.IsInstalled(tool),
                              .Enabled = enabled,
                              .Path = tool.Kind == tools::kKindPhpFile ? "/" + tool.Name + "/" : "",
                              .Version = tm_.Version(tool)});
    }
    std::lock_guard lock(viewMu_);
    if (view_.cfg == view.cfg) view_.facts = facts;
    view.facts = std::move(facts);
  }

  std::map<std::string, supervisor::Status> rows;
  for (auto& row : view.sup->Status()) rows[row.Name] = row;

  Report rep;
  rep.Running = view.running;
  rep.Profile = cfg.Profile.empty() ? std::string(config::kProfileDev) : cfg.Profile.str();
  for (size_t i = 0; i < view.facts->components.size(); ++i) {
    ComponentReport c = view.facts->components[i];
    c.packageVersion = packageVersionOf(view.facts->componentExes[i]);
    if (auto it = rows.find(c.Name); it != rows.end()) {
      c.State = it->second.State;
      c.PID = it->second.PID;
      c.Uptime = it->second.Uptime;
      c.Err = it->second.Err;
    }
    rep.Components.push_back(std::move(c));
  }

  ComponentReport php{.Name = "php", .Installed = view.facts->phpInstalled, .State = std::string(supervisor::kStopped)};
  std::vector<std::string> versions;
  bool anyRunning = false;
  const supervisor::Status* failed = nullptr;  // the first failed PHP server
  for (const auto& [name, row] : rows) {
    if (name.size() <= 4 || !name.starts_with("php-")) continue;
    versions.push_back(name.substr(4));
    if (row.State == supervisor::kRunning) anyRunning = true;
    if (row.State == supervisor::kFailed && failed == nullptr) failed = &row;
  }
  std::sort(versions.begin(), versions.end());
  if (!versions.empty()) {
    php.Version = join(versions, ", ");
    // A PHP server that died leaves its sites without PHP: the row must say
    // so rather than look like a stack that was never started.
    if (anyRunning) {
      php.State = std::string(supervisor::kRunning);
    } else if (failed != nullptr) {
      php.State = std::string(supervisor::kFailed);
      php.Err = failed->Err;
    }
  }
  rep.Components.push_back(std::move(php));

  for (size_t i = 0; i < view.facts->phpBuilds.size(); ++i) {
    PHPVersionReport build = view.facts->phpBuilds[i];
    build.packageVersion = packageVersionOf(view.facts->phpExes[i]);
    auto it = rows.find("php-" + build.Version);
    build.Running = it != rows.end() && it->second.State == supervisor::kRunning;
    rep.PHPVersions.push_back(std::move(build));
  }
  rep.Tools = view.facts->tools;
  return rep;
}

std::string Orchestrator::statusStamp() {
  std::shared_ptr<supervisor::Supervisor> sup;
  uint64_t gen = 0;
  {
    std::lock_guard lock(viewMu_);
    sup = view_.sup;
    gen = viewGen_;
  }
  return fmt::format("{}.{}.{}", gen, cm_->changes(), sup ? sup->changes() : 0);
}

std::vector<ComponentUpdate> Orchestrator::UpdateInfo() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names = {"nginx", "apache", "php"};
  for (const auto& engine : cfg_.Database.EnabledEngines()) {
    names.push_back(dbComponentFor(engine));
  }
  std::vector<ComponentUpdate> out;
  for (const auto& name : names) {
    ComponentUpdate u{.Component = name};
    if (auto a = cm_->Resolve(name, selectorOf(name))) u.Active = a->Version;
    if (auto a = cm_->Resolve(name, "latest")) u.Latest = a->Version;
    if (auto a = cm_->Resolve(name, "lts")) u.LTS = a->Version;
    u.Installed = cm_->InstalledVersions(name);
    u.UpdateAvailable = !u.Active.empty() && !u.Latest.empty() && u.Active != u.Latest;
    out.push_back(std::move(u));
  }
  return out;
}

RedisInfo Orchestrator::RedisInfo() {
  std::lock_guard lock(mu_);
  int64_t port = cfg_.Server.RedisPort == 0 ? config::kDefaultRedisPort : cfg_.Server.RedisPort;
  dezuv::RedisInfo info{cfg_.Redis.Enabled, std::string(kLoopbackHost), port};
  // A port edited in qova.yaml applies at the next start; until then the
  // server listens where it was started.
  if (running_ && startedRedisPort_ != 0 && startedRedisPort_ != port) info.runningPort = startedRedisPort_;
  return info;
}

MailInfo Orchestrator::MailInfo() {
  std::lock_guard lock(mu_);
  int64_t smtp = cfg_.Server.MailSMTPPort == 0 ? config::kDefaultMailSMTPPort : cfg_.Server.MailSMTPPort;
  int64_t ui = cfg_.Server.MailUIPort == 0 ? config::kDefaultMailUIPort : cfg_.Server.MailUIPort;
  return {cfg_.Mail.Enabled, fmt::format("{}:{}", kLoopbackHost, smtp), fmt::format("http://{}:{}", kLoopbackHost, ui)};
}

}  // namespace qova::dezuv
