// The configuration operations and the three steps they share: every change
// runs check, change, validate, save, audit and restart under `mu`, and a
// refused change leaves the live configuration as it was.
#include <array>
#include <utility>

#include "agent/agent.h"
#include "base/text.h"
#include "platform/platform.h"

namespace qova::agent {
namespace {

// Which configuration field each component's version selector lives in.
struct Selector {
  std::string_view component;
  std::string config::ServerConfig::*field;
};
constexpr std::array<Selector, 4> kSelectors = {{
    {"php", &config::ServerConfig::DefaultPHPVersion},
    {"nginx", &config::ServerConfig::NginxVersion},
    {"apache", &config::ServerConfig::ApacheVersion},
    {"postgres", &config::ServerConfig::PostgresVersion},
}};

}  // namespace

Status Agent::setSelectorLocked(const std::string& component, const std::string& value) {
  for (const auto& s : kSelectors) {
    if (s.component == component) {
      cfg_.Server.*s.field = value;
      return {};
    }
  }
  return fail(ErrorKind::Invalid, "unknown component {} (want php|nginx|apache|postgres)", quote(component));
}

Status Agent::persistLocked() {
  if (auto st = config::Save(paths_.ConfigFile(), cfg_); !st) return wrap(st.error(), "save config");
  // The consensus keeps its own copy of the id and priority, so that votes
  // and appends never wait for this lock.
  fleet::Identity me = controllerIdentity(cfg_);
  consensus_->setIdentity(me.id, me.priority);
  return {};
}

void Agent::restartIfRunningLocked() {
  orch_->SetConfig(cfg_);
  if (!orch_->Running()) return;
  orch_->Down();
  if (auto st = orch_->Up(Context::background()); !st) {
    log_.error(kRestartFailed, {{"err", st.error().message()}});
  }
}

void Agent::audit(std::string_view action, std::string_view detail) {
  // An audit row that cannot be written never changes the operation's result.
  (void)store_.AddAudit(kActorAPI, action, detail);
}

Result<config::Site> Agent::addSite(sites::AddOptions options) {
  std::lock_guard lock(mu_);
  options.Scaffold = true;
  auto before = cfg_.Sites;
  auto site = sites::Add(cfg_, paths_.WWWDir(), options);
  if (!site) return std::unexpected(site.error());
  if (auto st = persistLocked(); !st) {
    cfg_.Sites = std::move(before);
    return std::unexpected(st.error());
  }
  audit("site.add", site->Name);
  restartIfRunningLocked();
  return site;
}

Status Agent::removeSite(const std::string& name) {
  std::lock_guard lock(mu_);
  auto before = cfg_.Sites;
  if (auto st = sites::Remove(cfg_, name); !st) return st;
  if (auto st = persistLocked(); !st) {
    cfg_.Sites = std::move(before);
    return st;
  }
  audit("site.remove", name);
  restartIfRunningLocked();
  return {};
}

Status Agent::setProfile(const std::string& profile) {
  std::lock_guard lock(mu_);
  if (profile != config::ProfileDev && profile != config::ProfileProd) {
    return fail(ErrorKind::Invalid, "invalid profile {} (want dev|prod)", quote(profile));
  }
  auto before = cfg_.Profile;
  cfg_.Profile = profile;
  if (auto st = persistLocked(); !st) {
    cfg_.Profile = std::move(before);
    return st;
  }
  audit("profile.set", profile);
  restartIfRunningLocked();
  return {};
}

Status Agent::setWAF(const std::string& mode) {
  std::lock_guard lock(mu_);
  auto before = cfg_.Security.WAF;
  cfg_.Security.WAF = mode;
  Status st = cfg_.Validate();
  if (st) st = persistLocked();
  if (!st) {
    cfg_.Security.WAF = std::move(before);
    return st;
  }
  audit("security.waf", mode);
  restartIfRunningLocked();
  return {};
}

Status Agent::useVersion(const std::string& component, const std::string& version) {
  std::lock_guard lock(mu_);
  auto before = cfg_.Server;
  if (auto st = setSelectorLocked(component, version); !st) return st;
  if (auto st = persistLocked(); !st) {
    cfg_.Server = std::move(before);
    return st;
  }
  audit("component.use", component + "=" + version);
  restartIfRunningLocked();
  return {};
}

}  // namespace qova::agent
