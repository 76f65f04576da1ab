// A stack that records what the daemon asks of it, so the daemon's own
// logic can be checked without starting servers.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/orchestrator.h"
#include "fake_db.h"

namespace qova::agent::testing {

struct FakeStack {
  std::mutex mu;
  bool running = false;
  std::vector<std::string>
      calls;  // "up", "down", "reload", "set_config", "ensure", "check", "renew_acme", "renew_due_acme"
  config::Config lastConfig;
  config::Config checkedConfig;
  std::vector<std::string> checkedMade;  // the folders the last check was told the change makes
  std::optional<Error> upError;          // every Up fails with it
  std::deque<Error> upErrors;            // the next Ups fail with these, in order
  std::function<void()> beforeUp;        // runs first in every Up, outside mu (may block)
  std::optional<Error> checkError;
  std::optional<Error> downError;
  std::atomic<int> refreshes{0};
  // Answers of ProcStatus by process name; others are "stopped".
  std::map<std::string, std::tuple<std::string, int, std::string>> procs;
  // What ResolveLaunch answers: the command run unchanged, unless set.
  std::function<dezuv::Launch(const std::vector<std::string>&, const std::string&)> launch;
  // The database servers by engine; an engine missing here is "not enabled".
  std::map<std::string, std::shared_ptr<FakeDBState>> dbs;
  // When set, so is an engine the last configuration handed over does not
  // enable, as the real one reads its copy.
  bool dbsFollowConfig = false;
  // Component builds of the manifest (newest first per component), the
  // installed ones ("nginx 1.2"), and builds whose process fails after a
  // start ("broken") or whose start fails altogether ("unstartable").
  std::vector<components::Artifact> builds;
  std::set<std::string> installed, broken, unstartable;
  std::optional<Error> installError;
  std::vector<std::string> installWarnings;  // what an install warns of
  // Filled by a successful Up from the configuration's selectors.
  std::map<std::string, std::string> runningVersions;
  std::set<std::string> failed;

  std::optional<components::Artifact> resolve(const std::string& component, std::string selector) const {
    if (selector.empty()) selector = "latest";
    for (const auto& b : builds) {
      if (b.Component == component && b.Version == selector) return b;
    }
    for (const auto& b : builds) {
      if (b.Component != component) continue;
      for (const auto& ch : b.Channels) {
        if (ch == selector) return b;
      }
    }
    return std::nullopt;
  }
  // What DBManager answers for an engine missing from dbs.
  std::string dbError = "database engine is not enabled";
  std::string defaultEngine = "postgres";  // the engine "" stands for
  // The add-on tool catalogue, the tools installed and the install failure.
  std::set<std::string> tools = {"adminer", "pgadmin"};
  std::vector<std::string> toolsInstalled;
  std::optional<Error> toolError;
  // What both certificate renewals answer.
  std::pair<int, qova::Status> renew{0, {}};

  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu);
    auto out = calls;
    calls.clear();
    return out;
  }
};

class FakeOrchestrator final : public Orchestrator {
 public:
  explicit FakeOrchestrator(std::shared_ptr<FakeStack> s) : s_(std::move(s)) {}

  qova::Status Up(const Context&) override {
    if (s_->beforeUp) s_->beforeUp();
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("up");
    if (!s_->upErrors.empty()) {
      Error e = s_->upErrors.front();
      s_->upErrors.pop_front();
      return std::unexpected(e);
    }
    if (s_->upError) return std::unexpected(*s_->upError);
    std::map<std::string, std::string> versions;
    std::set<std::string> failed;
    const auto& server = s_->lastConfig.Server;
    for (auto [name, selector] : {std::pair{"nginx", server.NginxVersion},
                                  {"apache", server.ApacheVersion},
                                  {"php", server.DefaultPHPVersion},
                                  {"postgres", server.PostgresVersion}}) {
      auto build = s_->resolve(name, selector);
      if (!build) continue;
      std::string key = std::string(name) + " " + build->Version;
      if (s_->unstartable.contains(key)) {
        s_->running = false;
        s_->runningVersions.clear();
        return fail("{} did not become healthy", name);
      }
      if (s_->broken.contains(key)) failed.insert(name);
      versions[name] = build->Version;
    }
    s_->running = true;
    s_->runningVersions = std::move(versions);
    s_->failed = std::move(failed);
    return {};
  }
  qova::Status Down() override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("down");
    if (s_->downError) return std::unexpected(*s_->downError);
    s_->running = false;
    s_->runningVersions.clear();
    s_->failed.clear();
    return {};
  }
  qova::Status check(const Context&, const config::Config& cfg, const std::vector<std::string>& made) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("check");
    s_->checkedConfig = cfg;
    s_->checkedMade = made;
    if (s_->checkError) return std::unexpected(*s_->checkError);
    return {};
  }
  // As the stack does when the check passes: a stop, then a start.
  qova::Status restart(const Context& ctx) override {
    if (s_->running) {
      if (auto st = Down(); !st) return st;
    }
    return Up(ctx);
  }
  qova::Status Reload() override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("reload");
    if (!s_->running) return fail("dezuv is not running");
    return {};
  }
  bool Running() override {
    std::lock_guard lock(s_->mu);
    return s_->running;
  }
  void SetConfig(const config::Config& cfg) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("set_config");
    s_->lastConfig = cfg;
  }
  dezuv::Report Status() override {
    std::lock_guard lock(s_->mu);
    dezuv::Report r;
    r.Running = s_->running;
    r.Profile = "dev";
    return r;
  }
  Result<std::vector<std::string>> EnsureComponents(const Context&) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("ensure");
    return s_->installWarnings;
  }
  std::pair<tune::Resources, tune::Recommendation> Tuning() override { return {}; }
  Result<bool> RefreshManifest(const Context&) override {
    ++s_->refreshes;
    return false;
  }
  std::tuple<std::string, int, std::string> ProcStatus(const std::string& name) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->procs.find(name);
    if (it == s_->procs.end()) return {"stopped", 0, ""};
    return it->second;
  }
  dezuv::Launch ResolveLaunch(const std::vector<std::string>& command, const std::string& dir,
                              const std::vector<std::string>& env, const std::string&, const std::string&) override {
    std::lock_guard lock(s_->mu);
    if (s_->launch) return s_->launch(command, dir);
    dezuv::Launch l{.Dir = dir, .Env = env};
    if (!command.empty()) {
      l.Exe = command.front();
      l.Args.assign(command.begin() + 1, command.end());
    }
    return l;
  }
  Result<std::unique_ptr<database::DB>> DBManager(const std::string& engine) override {
    std::lock_guard lock(s_->mu);
    const std::string name = engine.empty() ? s_->defaultEngine : engine;
    auto it = s_->dbs.find(name);
    if (it == s_->dbs.end()) return fail(Error(s_->dbError));
    if (s_->dbsFollowConfig && !s_->lastConfig.Database.EngineEnabled(name)) return fail(Error(s_->dbError));
    return std::unique_ptr<database::DB>(std::make_unique<FakeDB>(name, it->second));
  }
  // From the last configuration handed over, as the real one reads its copy.
  dezuv::RedisInfo RedisInfo() override {
    std::lock_guard lock(s_->mu);
    return {s_->lastConfig.Redis.Enabled, "127.0.0.1", s_->lastConfig.Server.RedisPort};
  }
  dezuv::MailInfo MailInfo() override {
    std::lock_guard lock(s_->mu);
    return {s_->lastConfig.Mail.Enabled, "127.0.0.1:1025", "http://127.0.0.1:8025"};
  }
  bool hasTool(const std::string& name) override {
    std::lock_guard lock(s_->mu);
    return s_->tools.count(name) > 0;
  }
  qova::Status EnsureTool(const Context&, const std::string& name) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("ensure_tool " + name);
    if (s_->toolError) return std::unexpected(*s_->toolError);
    s_->toolsInstalled.push_back(name);
    return {};
  }
  std::pair<int, qova::Status> RenewACME() override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("renew_acme");
    return s_->renew;
  }
  std::pair<int, qova::Status> renewDueAcme() override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("renew_due_acme");
    return s_->renew;
  }
  std::optional<components::Artifact> resolveComponent(const std::string& component,
                                                       const std::string& selector) override {
    std::lock_guard lock(s_->mu);
    return s_->resolve(component, selector);
  }
  Result<components::Installed> installComponent(const Context&, const components::Artifact& build) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("install " + build.Component + " " + build.Version);
    if (s_->installError) return std::unexpected(*s_->installError);
    s_->installed.insert(build.Component + " " + build.Version);
    return components::Installed{.warning = s_->installWarnings.empty() ? "" : s_->installWarnings.front()};
  }
  std::vector<std::pair<components::Artifact, bool>> componentVersions(const std::string& component) override {
    std::lock_guard lock(s_->mu);
    std::vector<std::pair<components::Artifact, bool>> out;
    for (const auto& b : s_->builds) {
      if (b.Component == component) out.emplace_back(b, s_->installed.contains(b.Component + " " + b.Version));
    }
    return out;
  }
  std::vector<dezuv::ComponentUpdate> UpdateInfo() override {
    std::lock_guard lock(s_->mu);
    std::vector<dezuv::ComponentUpdate> out;
    for (const char* name : {"nginx", "apache", "php"}) {
      dezuv::ComponentUpdate u{.Component = name};
      if (auto b = s_->resolve(name, "latest")) u.Latest = b->Version;
      out.push_back(u);
    }
    return out;
  }
  bool ComponentFailed(const std::string& component) override {
    std::lock_guard lock(s_->mu);
    return s_->failed.contains(component);
  }
  std::string runningVersion(const std::string& component) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->runningVersions.find(component);
    return it == s_->runningVersions.end() ? std::string() : it->second;
  }

 private:
  std::shared_ptr<FakeStack> s_;
};

}  // namespace qova::agent::testing
