// The switches of the optional services: database engines, Redis, the mail
// catcher and the add-on tools, and the read-outs of their connection facts.
// Each switch is a configuration operation: a refused change leaves the
// live configuration and qova.yaml as they were.
#include <algorithm>

#include "agent/agent.h"
#include "base/text.h"

namespace qova::agent {
namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The database section after switching one engine; see Agent::setDatabase.
// Returns the engine to name in the audit.
std::string switchEngine(config::DatabaseConfig& db, bool enabled, const std::string& engine) {
  std::vector<std::string> inUse = db.EnabledEngines();
  if (enabled) {
    std::string name = engine.empty() ? db.EngineName() : engine;
    if (!has(inUse, name)) inUse.push_back(name);
    db.Enabled = true;
    db.Engines = inUse;
    if (db.Engine.empty() || !has(inUse, db.Engine)) db.Engine = name;
    return name;
  }
  if (engine.empty()) {
    db.Enabled = false;
    return engine;
  }
  std::erase(inUse, engine);
  db.Engines = inUse;
  if (inUse.empty()) {
    db.Enabled = false;
  } else if (db.Engine == engine) {
    db.Engine = inUse.front();
  }
  return engine;
}

std::string boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

Status Agent::setDatabase(bool enabled, const std::string& engine) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  auto before = cfg_.Database;
  std::string named = switchEngine(cfg_.Database, enabled, engine);
  Status st = cfg_.Validate();
  if (st) st = persistLocked();
  if (!st) {
    cfg_.Database = std::move(before);
    return st;
  }
  audit("db.enable", fmt::format("enabled={} engine={} running=[{}]", boolText(enabled), named,
                                 join(cfg_.Database.EnabledEngines(), ",")));
  return restartIfRunningLocked();
}

wire::DBEngines Agent::dbEngines() {
  std::lock_guard lock(mu_);
  syncForReadLocked();
  auto engines = cfg_.Database.EnabledEngines();
  wire::DBEngines out;
  out.defaultEngine = cfg_.Database.DefaultEngine();
  if (!engines.empty()) out.enabled = std::move(engines);
  return out;
}

Status Agent::setRedis(bool enabled) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  bool before = cfg_.Redis.Enabled;
  cfg_.Redis.Enabled = enabled;
  if (auto st = persistLocked(); !st) {
    cfg_.Redis.Enabled = before;
    return st;
  }
  audit("redis.enable", boolText(enabled));
  return restartIfRunningLocked();
}

Status Agent::setMail(bool enabled) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  bool before = cfg_.Mail.Enabled;
  cfg_.Mail.Enabled = enabled;
  if (auto st = persistLocked(); !st) {
    cfg_.Mail.Enabled = before;
    return st;
  }
  audit("mail.enable", boolText(enabled));
  return restartIfRunningLocked();
}

wire::RedisInfo Agent::redisInfo() {
  syncForRead();
  return orch_->RedisInfo();
}

wire::MailInfo Agent::mailInfo() {
  syncForRead();
  return orch_->MailInfo();
}

Status Agent::setTool(const std::string& name, bool enabled) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  if (!orch_->hasTool(name)) return fail(ErrorKind::NotFound, "unknown tool {}", quote(name));
  // Installed before the switch is saved: a tool that cannot be installed
  // is never left enabled behind a failure report.
  if (enabled) {
    if (auto st = orch_->EnsureTool(Context::background(), name); !st) return st;
  }
  auto before = cfg_.Tools;
  bool listed = false;
  for (auto& t : cfg_.Tools) {
    if (t.Name == name) {
      t.Enabled = enabled;
      listed = true;
    }
  }
  if (!listed) cfg_.Tools.push_back({name, enabled});
  if (auto st = persistLocked(); !st) {
    cfg_.Tools = std::move(before);
    return st;
  }
  audit("tool.set", name + "=" + boolText(enabled));
  return restartIfRunningLocked();
}

}  // namespace qova::agent
