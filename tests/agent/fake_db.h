// A database server that keeps its databases as texts in memory: a dump
// writes a database's text into the file, a restore reads it back, so the
// daemon's backup and restore logic is checked without a real server.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/db.h"

namespace qova::agent::testing {

struct FakeDBState {
  std::mutex mu;
  bool ready = true;
  std::map<std::string, std::string> databases;  // name -> content
  std::set<std::string> failing_dumps;
  std::set<std::string> failing_restores;
  std::vector<std::string> restored;  // names, in order
};

class FakeDB final : public database::DB {
 public:
  FakeDB(std::string engine, std::shared_ptr<FakeDBState> s) : engine_(std::move(engine)), s_(std::move(s)) {}

  Status Backup(const std::string& db, const std::string& file) override {
    std::lock_guard lock(s_->mu);
    std::ofstream out(file, std::ios::trunc);
    if (s_->failing_dumps.count(db)) {
      out << "-- half a dump";
      return fail("pg_dump: exit status 1\nconnection lost");
    }
    out << s_->databases[db];
    return {};
  }
  Status CreateDatabase(const std::string&, const std::string&) override { return {}; }
  Status CreateRole(const std::string&, const std::string&) override { return {}; }
  Status DropDatabase(const std::string&) override { return {}; }
  Status DropRole(const std::string&) override { return {}; }
  std::string Engine() const override { return engine_; }
  Status EnsureCluster(const Context&) override { return {}; }
  Result<database::Info> Info() override { return database::Info{}; }
  Result<std::vector<std::string>> ListDatabases() override {
    std::lock_guard lock(s_->mu);
    std::vector<std::string> out;
    for (const auto& [name, _] : s_->databases) out.push_back(name);
    return out;
  }
  Result<std::vector<std::string>> ListRoles() override { return std::vector<std::string>{}; }
  Status Restore(const std::string& db, const std::string& file) override {
    if (auto st = database::validIdent(db); !st) return st;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::lock_guard lock(s_->mu);
    if (s_->failing_restores.count(db)) return fail("psql restore: exit status 3\nERROR: syntax error");
    s_->databases[db] = text.str();
    s_->restored.push_back(db);
    return {};
  }
  Status WaitReady(std::chrono::nanoseconds) override {
    std::lock_guard lock(s_->mu);
    if (!s_->ready) return fail("{} not ready within 10s: connection refused", engine_);
    return {};
  }

 private:
  std::string engine_;
  std::shared_ptr<FakeDBState> s_;
};

}  // namespace qova::agent::testing
