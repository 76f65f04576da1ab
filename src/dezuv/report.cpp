// The status report and the component update check.
#include <algorithm>
#include <map>

#include "base/text.h"
#include "dezuv/dezuv.h"

namespace qova::dezuv {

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
  bool any_running = false;
  for (const auto& [name, row] : rows) {
    if (name.size() <= 4 || !name.starts_with("php-")) continue;
    versions.push_back(name.substr(4));
    if (row.State == supervisor::kRunning) any_running = true;
  }
  std::sort(versions.begin(), versions.end());
  if (!versions.empty()) {
    php.Version = join(versions, ", ");
    if (any_running) php.State = std::string(supervisor::kRunning);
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
                         .Path = tool.Kind == tools::KindPHPFile ? "/" + tool.Name + "/" : ""});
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

}  // namespace qova::dezuv
