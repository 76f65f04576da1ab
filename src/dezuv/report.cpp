// The status report, the component update check and the connection facts
// of Redis and the mail catcher.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "dezuv/dezuv.h"

namespace qova::dezuv {
namespace {

// Redis and the mail catcher listen on loopback only.
constexpr std::string_view kLoopbackHost = "127.0.0.1";

}  // namespace

Report Orchestrator::Status() {
  std::lock_guard lock(mu_);
  std::map<std::string, supervisor::Status> rows;
  for (auto& row : sup_->Status()) rows[row.Name] = row;

  Report rep;
  rep.Running = running_;
  rep.Profile = profileOrDefault();

  std::vector<std::string> names = {"nginx", "apache"};
  for (const auto& engine : cfg_.Database.EnabledEngines()) {
    names.push_back(dbComponentFor(engine));
  }
  if (cfg_.Redis.Enabled) names.push_back("redis");
  if (cfg_.Mail.Enabled) names.push_back("mailpit");
  for (const auto& name : names) {
    ComponentReport c{.Name = name, .State = std::string(supervisor::kStopped)};
    if (auto a = cm_->Resolve(name, versionSelector(name))) {
      c.Version = a->Version;
      c.Installed = cm_->IsInstalled(*a);
    }
    if (auto it = rows.find(name); it != rows.end()) {
      c.State = it->second.State;
      c.PID = it->second.PID;
      c.Uptime = it->second.Uptime;
      c.Err = it->second.Err;
    }
    rep.Components.push_back(std::move(c));
  }

  ComponentReport php{.Name = "php", .State = std::string(supervisor::kStopped)};
  if (auto a = cm_->Resolve("php", cfg_.Server.DefaultPHPVersion)) php.Installed = cm_->IsInstalled(*a);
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

  for (const auto& build : cm_->Versions("php")) {
    auto it = rows.find("php-" + build.Version);
    rep.PHPVersions.push_back({.Version = build.Version,
                               .Channels = build.Channels,
                               .Installed = cm_->IsInstalled(build),
                               .Running = it != rows.end() && it->second.State == supervisor::kRunning});
  }

  for (const auto& tool : tm_.Registry().Tools) {
    bool enabled = false;
    for (const auto& t : cfg_.Tools) {
      if (t.Name == tool.Name) enabled = t.Enabled;  // the last entry wins
    }
    rep.Tools.push_back({.Name = tool.Name,
                         .Title = tool.Title,
                         .Kind = tool.Kind,
                         .Installed = tm_.IsInstalled(tool),
                         .Enabled = enabled,
                         .Path = tool.Kind == tools::kKindPhpFile ? "/" + tool.Name + "/" : ""});
  }
  return rep;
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
  return {cfg_.Redis.Enabled, std::string(kLoopbackHost), port};
}

MailInfo Orchestrator::MailInfo() {
  std::lock_guard lock(mu_);
  int64_t smtp = cfg_.Server.MailSMTPPort == 0 ? config::kDefaultMailSMTPPort : cfg_.Server.MailSMTPPort;
  int64_t ui = cfg_.Server.MailUIPort == 0 ? config::kDefaultMailUIPort : cfg_.Server.MailUIPort;
  return {cfg_.Mail.Enabled, fmt::format("{}:{}", kLoopbackHost, smtp), fmt::format("http://{}:{}", kLoopbackHost, ui)};
}

}  // namespace qova::dezuv
