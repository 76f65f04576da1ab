// A daemon over a fake stack and fake database servers, for the service
// switches and the database operations.
#pragma once

#include <algorithm>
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
    auto out = auditRows(*db, [](const store::AuditEntry& e) { return e.Action + ":" + e.Detail; });
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::filesystem::path backups() { return std::filesystem::path(paths.Data) / "backups"; }

  std::shared_ptr<FakeDBState> pg;
};

}  // namespace qova::agent::testing
