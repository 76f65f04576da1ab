// A daemon over a fake stack and fake database servers, for the service
// switches and the database operations.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jobs_fixture.h"

namespace qova::agent::testing {

class ServicesFixture : public DaemonOnFakeStack {
 protected:
  void prepareStack(const config::Config& /*cfg*/) override {
    pg = std::make_shared<FakeDBState>();
    stack_->dbs["postgres"] = pg;
  }

  // "action:detail", oldest first.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    auto rows = db->ListAudit(100);
    if (!rows) return {"<unreadable>"};
    for (const auto& e : *rows) out.insert(out.begin(), e.Action + ":" + e.Detail);
    return out;
  }
  std::filesystem::path backups() { return std::filesystem::path(paths.Data) / "backups"; }

  std::shared_ptr<FakeDBState> pg;
};

}  // namespace qova::agent::testing
