// A daemon over a fake stack in a temporary home: the fixtures of the
// worker, cron, runner, service, database, configuration, component,
// security and usage-report tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "config/config.h"
#include "fake_orchestrator.h"
#include "testsupport.h"

namespace qova::agent::testing {

// The audit rows as `format` writes each, newest first; {"<unreadable>"}
// when the audit cannot be read.
template <typename Format>
std::vector<std::string> auditRows(store::Store& db, Format format) {
  std::vector<std::string> out;
  auto rows = db.ListAudit(100);
  if (!rows) return {"<unreadable>"};
  for (const auto& e : *rows) out.push_back(format(e));
  return out;
}

// A temporary home with its folders, its state store and a fake stack; the
// daemon over them is made by the fixtures below.
class HomeWithFakeStack : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = platform::Resolve(dir.path().string());
    ASSERT_TRUE(paths.EnsureDirs());
    auto st = store::Store::Open(paths.DBFile());
    ASSERT_TRUE(st) << st.error().message();
    db = std::move(*st);
    stack_ = std::make_shared<FakeStack>();
  }

  // A logger that keeps every line, debug ones too, for logText().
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

  // Makes the daemon over the fake stack with the given configuration.
  void makeAgent(const config::Config& cfg, Logger log) {
    auto a = Agent::New(*db, std::move(log), cfg, paths, std::make_unique<FakeOrchestrator>(stack_));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }
  // Saves `cfg` as the home's configuration and makes a daemon on it, with
  // its log dropped, in place of the one before.
  void startSaved(const config::Config& cfg) {
    agent.reset();
    auto saved = config::Save(paths.ConfigFile(), cfg);
    ASSERT_TRUE(saved) << saved.error().message();
    makeAgent(cfg, Logger([](std::string_view) {}, LogLevel::Debug));
  }

  qova::testing::TempDir dir;
  platform::Paths paths;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<FakeStack> stack_;
  std::unique_ptr<Agent> agent;
  std::mutex logMu_;
  std::string logged_;
};

// The daemon made at once on the home's configuration (written with the
// defaults when missing), its log captured.
class DaemonOnFakeStack : public HomeWithFakeStack {
 protected:
  void SetUp() override {
    HomeWithFakeStack::SetUp();
    if (HasFatalFailure()) return;
    auto cfg = config::LoadOrInit(paths.ConfigFile());
    ASSERT_TRUE(cfg) << cfg.error().message();
    prepareStack(*cfg);
    makeAgent(*cfg, logger());
  }

  // Fills the fake stack before the daemon is made over it from `cfg`.
  virtual void prepareStack(const config::Config& /*cfg*/) {}

  std::string file() { return readFile(paths.ConfigFile()).value_or("<unreadable>"); }
  // "actor:action:detail", newest first.
  std::vector<std::string> audits() {
    return auditRows(*db, [](const store::AuditEntry& e) { return e.Actor + ":" + e.Action + ":" + e.Detail; });
  }
};

}  // namespace qova::agent::testing
