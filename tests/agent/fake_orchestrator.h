// A stack that records what the daemon asks of it, so the daemon's own
// logic can be checked without starting servers.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/orchestrator.h"
#include "fake_db.h"

namespace qova::agent::testing {

struct FakeStack {
  std::mutex mu;
  bool running = false;
  std::vector<std::string> calls;  // "up", "down", "reload", "set_config", "ensure"
  config::Config last_config;
  std::optional<Error> up_error;
  std::atomic<int> refreshes{0};
  // The database servers by engine; an engine missing here is "not enabled".
  std::map<std::string, std::shared_ptr<FakeDBState>> dbs;

  std::vector<std::string> take_calls() {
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
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("up");
    if (s_->up_error) return std::unexpected(*s_->up_error);
    s_->running = true;
    return {};
  }
  void Down() override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("down");
    s_->running = false;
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
    s_->last_config = cfg;
  }
  dezuv::Report Status() override {
    std::lock_guard lock(s_->mu);
    dezuv::Report r;
    r.Running = s_->running;
    r.Profile = "dev";
    return r;
  }
  qova::Status EnsureComponents(const Context&) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("ensure");
    return {};
  }
  std::pair<tune::Resources, tune::Recommendation> Tuning() override { return {}; }
  Result<bool> RefreshManifest(const Context&) override {
    ++s_->refreshes;
    return false;
  }
  Result<std::unique_ptr<database::DB>> DBManager(const std::string& engine) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->dbs.find(engine);
    if (it == s_->dbs.end()) return fail("database engine {} is not enabled", engine);
    return std::unique_ptr<database::DB>(std::make_unique<FakeDB>(engine, it->second));
  }

 private:
  std::shared_ptr<FakeStack> s_;
};

}  // namespace qova::agent::testing
