// A daemon over a fake stack and fake database servers, for the service
// switches and the database operations.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "fake_orchestrator.h"
#include "testsupport.h"

namespace qova::agent::testing {

class ServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = platform::Resolve(dir.path().string());
    ASSERT_TRUE(paths.EnsureDirs());
    auto cfg = config::LoadOrInit(paths.ConfigFile());
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto st = store::Store::Open(paths.DBFile());
    ASSERT_TRUE(st) << st.error().message();
    db = std::move(*st);
    stack = std::make_shared<FakeStack>();
    pg = std::make_shared<FakeDBState>();
    stack->dbs["postgres"] = pg;
    auto a = Agent::New(*db, Logger([](std::string_view) {}, LogLevel::Debug), *cfg, paths,
                        std::make_unique<FakeOrchestrator>(stack));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }

  std::string file() { return read_file(paths.ConfigFile()).value_or("<unreadable>"); }
  // "action:detail", oldest first.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    auto rows = db->ListAudit(100);
    if (!rows) return {"<unreadable>"};
    for (const auto& e : *rows) out.insert(out.begin(), e.Action + ":" + e.Detail);
    return out;
  }
  std::filesystem::path backups() { return std::filesystem::path(paths.Data) / "backups"; }

  qova::testing::TempDir dir;
  platform::Paths paths;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<FakeStack> stack;
  std::shared_ptr<FakeDBState> pg;
  std::unique_ptr<Agent> agent;
};

}  // namespace qova::agent::testing
