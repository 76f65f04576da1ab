// The fleet's desired configuration in the daemon: a node's apply of what
// its controller pushes, the controller's reading and changing of the
// desired configurations through the fleet, and the reconciler loop.
#include "agent/agent.h"
#include "base/text.h"
#include "client/client.h"

namespace qova::agent {
namespace {

// One client per call, built from the stored URL and that daemon's token.
class ClientConfigTransport final : public fleet::ConfigTransport {
 public:
  Status forwardConfig(const store::Node& leader, const std::string& group,
                       const fleet::DesiredConfig& desired) override {
    return client::Client(leader.URL, leader.Token).SetFleetConfig(group, desired);
  }
  Result<std::vector<std::string>> ApplyConfig(const store::Node& node, const fleet::DesiredConfig& desired) override {
    auto changed = client::Client(node.URL, node.Token).ApplyConfig(desired);
    if (!changed) return std::unexpected(changed.error());
    return changed->value_or(std::vector<std::string>{});
  }
};

}  // namespace

std::unique_ptr<fleet::ConfigTransport> newClientConfigTransport() { return std::make_unique<ClientConfigTransport>(); }

Result<api::List<std::string>> Agent::applyDesiredConfig(const fleet::DesiredConfig& desired) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return std::unexpected(st.error());
  const std::string profile = cfg_.Profile;
  const std::string waf = cfg_.Security.WAF;
  const std::string php = cfg_.Server.DefaultPHPVersion;
  auto restore = [&] {
    cfg_.Profile = profile;
    cfg_.Security.WAF = waf;
    cfg_.Server.DefaultPHPVersion = php;
  };

  std::vector<std::string> changed;
  if (!desired.profile.empty() && desired.profile != cfg_.Profile) {
    if (desired.profile != config::kProfileDev && desired.profile != config::kProfileProd) {
      return fail(ErrorKind::Invalid, "invalid profile {}", quote(desired.profile));
    }
    cfg_.Profile = desired.profile;
    changed.emplace_back("profile");
  }
  if (!desired.waf.empty() && desired.waf != cfg_.Security.WAF) {
    cfg_.Security.WAF = desired.waf;
    changed.emplace_back("waf");
  }
  if (!desired.phpVersion.empty() && desired.phpVersion != cfg_.Server.DefaultPHPVersion) {
    // A version this platform has no build of would only fail at the
    // restart, with every site down meanwhile: refuse it before saving.
    if (!orch_->resolveComponent("php", desired.phpVersion)) {
      restore();
      return fail(ErrorKind::Invalid, "no php build for {} on this platform; {}", quote(desired.phpVersion),
                  choicesLocked("php"));
    }
    cfg_.Server.DefaultPHPVersion = desired.phpVersion;
    changed.emplace_back("php_version");
  }
  if (changed.empty()) return api::List<std::string>();

  Status st = cfg_.Validate();
  if (st) st = persistLocked();
  if (!st) {
    restore();
    return std::unexpected(st.error());
  }
  audit("config.apply", join(changed, ","));
  // A restart that fails puts the previous configuration back and is an
  // error: the controller must see this node as failed, not applied.
  if (auto restarted = restartIfRunningLocked(); !restarted) return std::unexpected(restarted.error());
  return api::List<std::string>(std::move(changed));
}

fleet::DesiredConfig Agent::getFleetConfig(const std::string& group) { return desired_->get(group); }

Status Agent::setFleetConfig(const std::string& group, const fleet::DesiredConfig& desired) {
  return desired_->set(group, desired);
}

api::List<fleet::FleetGroupInfo> Agent::fleetGroups() { return desired_->groups(); }

Result<api::List<fleet::FleetResult>> Agent::reconcileFleet() {
  auto rows = desired_->reconcile();
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return api::List<fleet::FleetResult>();
  return api::List<fleet::FleetResult>(std::move(*rows));
}

void Agent::runReconciler(const Context& ctx) {
  auto next = std::chrono::steady_clock::now() + kReconcileEvery;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (next > now && ctx.waitFor(next - now)) return;
    if (ctx.done()) return;
    // Only a leader that still hears from a majority pushes: one cut off
    // from the fleet may hold a configuration the others have replaced.
    // The pass stops as soon as that no longer holds.
    if (consensus_->holdsQuorum()) {
      auto rows = desired_->reconcile([this] { return consensus_->holdsQuorum(); });
      if (!rows) {
        log_.warn(kReconcileFailed, {{"err", rows.error().message()}});
      } else {
        for (const auto& r : *rows) {
          if (!r.ok) log_.warn(kReconcileNodeFailed, {{"node", r.node}, {"err", r.message}});
        }
      }
    }
    // Ticks missed during a long pass are not made up: at most one follows
    // at once.
    next += kReconcileEvery;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
  }
}

}  // namespace qova::agent
