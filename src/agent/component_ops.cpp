// Component version management: the update check, the update of one
// component with an automatic switch back when the running stack does not
// survive it, the manual rollback, and the catalogue. Versions install side
// by side, so an update or a rollback only changes which version the
// configuration selects and restarts the stack; nothing is uninstalled.
#include <array>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/text.h"

namespace qova::agent {
namespace {

constexpr std::array<std::string_view, 4> kCatalogComponents = {"nginx", "apache", "php", "postgres"};

wire::UpdateReport report(std::string component, std::string previous, std::string active, bool rolledBack,
                          std::string message) {
  wire::UpdateReport r;
  r.component = std::move(component);
  r.previous = std::move(previous);
  r.active = std::move(active);
  r.rolledBack = rolledBack;
  r.message = std::move(message);
  return r;
}

}  // namespace

api::List<wire::ComponentUpdate> Agent::checkUpdates() {
  // Each component's active version follows the selector the file says now.
  syncForRead();
  if (auto changed = orch_->RefreshManifest(Context::background()); !changed) {
    log_.debug(kManifestRefreshFailed, {{"err", changed.error().message()}});
  }
  return api::List<wire::ComponentUpdate>(orch_->UpdateInfo());
}

api::List<wire::ComponentCatalog> Agent::catalog() {
  std::vector<wire::ComponentCatalog> out;
  for (std::string_view name : kCatalogComponents) {
    wire::ComponentCatalog c;
    c.component = name;
    for (auto& [build, installed] : orch_->componentVersions(std::string(name))) {
      wire::VersionInfo v;
      v.version = build.Version;
      v.channels = build.Channels;
      v.installed = installed;
      c.versions.push_back(std::move(v));
    }
    out.push_back(std::move(c));
  }
  return api::List<wire::ComponentCatalog>(std::move(out));
}

std::string Agent::presentVersionLocked(const std::string& component, const std::string& selector) {
  // What runs counts, not what the selector resolves to now: after a
  // manifest refresh moved a channel, the old build is still the one serving.
  if (std::string running = orch_->runningVersion(component); !running.empty()) return running;
  auto build = orch_->resolveComponent(component, selector);
  return build ? build->Version : std::string();
}

std::string Agent::choicesLocked(const std::string& component) {
  std::vector<components::Artifact> builds;
  for (auto& [build, installed] : orch_->componentVersions(component)) builds.push_back(std::move(build));
  return components::choicesText(builds);
}

bool Agent::stackHealthyLocked(const std::string& component) {
  return orch_->Running() && !orch_->ComponentFailed(component);
}

Result<wire::UpdateReport> Agent::updateComponent(const std::string& component, const std::string& channel) {
  std::lock_guard lock(mu_);
  auto previousSelector = selectorLocked(component);
  if (!previousSelector) return std::unexpected(previousSelector.error());
  if (auto st = syncFromFileLocked(); !st) return std::unexpected(st.error());
  previousSelector = selectorLocked(component);
  const std::string want = channel.empty() ? "latest" : channel;
  auto target = orch_->resolveComponent(component, want);
  if (!target) {
    return fail(ErrorKind::NotFound, "no {} build for {} on this platform; {}", component, quote(want),
                choicesLocked(component));
  }

  const std::string present = presentVersionLocked(component, *previousSelector);
  if (present == target->Version) {
    return report(component, "", present, false, "already up to date (" + present + ")");
  }
  auto installed = orch_->installComponent(Context::background(), *target);
  if (!installed) return std::unexpected(wrap(installed.error(), "install {} {}", component, target->Version));
  // What the install warned of goes with whatever the report says next.
  auto withWarning = [&](wire::UpdateReport r) {
    if (!installed->warning.empty()) r.warnings.push_back(installed->warning);
    return r;
  };
  const bool wasRunning = orch_->Running();
  // The exact version, never the channel: a later manifest change must not
  // move the component by itself.
  (void)setSelectorLocked(component, target->Version);
  if (auto st = persistLocked(); !st) {
    (void)setSelectorLocked(component, *previousSelector);
    return std::unexpected(st.error());
  }
  auto restarted = restartIfRunningLocked();

  if (!wasRunning || (restarted && stackHealthyLocked(component))) {
    if (auto st = store_.SetRollback(component, *previousSelector, present); !st) {
      log_.warn("record rollback target", {{"err", st.error().message()}});
    }
    audit("component.update", component + " " + present + " -> " + target->Version);
    return withWarning(report(component, present, target->Version, false,
                              fmt::format("updated {} {} -> {}", component, present, target->Version)));
  }

  // The new build did not come up: go back to the exact version that ran
  // (the old selector may be a channel that now names the failed build) and
  // bring the stack up again, since it was serving before.
  const std::string back = present.empty() ? *previousSelector : present;
  (void)setSelectorLocked(component, back);
  if (auto st = persistLocked(); !st) log_.warn("save config after switching back", {{"err", st.error().message()}});
  Status again;
  if (orch_->Running() && orch_->runningVersion(component) == present && stackHealthyLocked(component)) {
    // The restart above already went back to the configuration that ran.
    orch_->SetConfig(cfg_);
  } else if (orch_->Running()) {
    again = restartIfRunningLocked();
  } else {
    orch_->SetConfig(cfg_);
    again = orch_->Up(Context::background());
  }
  audit("component.update.failed", component + " " + target->Version + " -> rolled back to " + present);
  if (!again || !stackHealthyLocked(component)) {
    std::string why = again ? component + " is not running" : again.error().message();
    return fail(ErrorKind::Invalid, "{} {} failed to start; rolled back to {}, but the stack did not start again: {}",
                component, target->Version, present, why);
  }
  return withWarning(
      report(component, target->Version, present, true,
             fmt::format("{} {} failed to start; rolled back to {}", component, target->Version, present)));
}

Result<wire::UpdateReport> Agent::rollbackComponent(const std::string& component) {
  std::lock_guard lock(mu_);
  auto presentSelector = selectorLocked(component);
  if (!presentSelector) return std::unexpected(presentSelector.error());
  if (auto st = syncFromFileLocked(); !st) return std::unexpected(st.error());
  presentSelector = selectorLocked(component);
  auto record = store_.GetRollback(component);
  // The exact version is what is restored; the old selector is kept for
  // information only (a channel such as "latest" may name the newer build
  // by now, and an empty one always does).
  const std::string target = record ? (record->Version.empty() ? record->selector : record->Version) : "";
  if (target.empty()) return fail(ErrorKind::NotFound, "no rollback target recorded for {}", component);

  (void)setSelectorLocked(component, target);
  if (auto st = persistLocked(); !st) {
    (void)setSelectorLocked(component, *presentSelector);
    return std::unexpected(st.error());
  }
  if (auto st = restartIfRunningLocked(); !st) return std::unexpected(st.error());
  if (auto st = store_.ClearRollback(component); !st) {
    log_.warn("clear rollback target", {{"err", st.error().message()}});
  }
  audit("component.rollback", component + " -> " + target);
  const std::string active = presentVersionLocked(component, target);
  return report(component, *presentSelector, active, false,
                fmt::format("rolled back {} to {}", component, active.empty() ? target : active));
}

}  // namespace qova::agent
