// A daemon over a fake stack in a temporary home, with its log captured:
// the fixture of the worker, cron, runner, service and database tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "fake_orchestrator.h"
#include "testsupport.h"

namespace qova::agent::testing {

class DaemonOnFakeStack : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = platform::Resolve(dir.path().string());
    ASSERT_TRUE(paths.EnsureDirs());
    auto cfg = config::LoadOrInit(paths.ConfigFile());
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto st = store::Store::Open(paths.DBFile());
    ASSERT_TRUE(st) << st.error().message();
    db = std::move(*st);
    stack_ = std::make_shared<FakeStack>();
    prepareStack();
    auto a = Agent::New(*db, logger(), *cfg, paths, std::make_unique<FakeOrchestrator>(stack_));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }

  // Fills the fake stack before the daemon is made over it.
  virtual void prepareStack() {}

  Logger logger() {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(logMu_);
          logged_ += line;
        },
        LogLevel::Debug);
  }
  std::string logText() {
    std::lock_guard lock(logMu_);
    return logged_;
  }
  std::string file() { return readFile(paths.ConfigFile()).value_or("<unreadable>"); }
  // "actor:action:detail", newest first.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    auto rows = db->ListAudit(100);
    if (!rows) return {"<unreadable>"};
    for (const auto& e : *rows) out.push_back(e.Actor + ":" + e.Action + ":" + e.Detail);
    return out;
  }

  qova::testing::TempDir dir;
  platform::Paths paths;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<FakeStack> stack_;
  std::unique_ptr<Agent> agent;
  std::mutex logMu_;
  std::string logged_;
};

}  // namespace qova::agent::testing
