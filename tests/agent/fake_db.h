// A database server that keeps its databases as texts in memory: a dump
// writes a database's text into the file, a restore reads it back, so the
// daemon's backup and restore logic is checked without a real server.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  std::set<std::string> failingDumps;
  std::set<std::string> failingRestores;
  std::string failingRestoresOutput;          // appended to the failure of a failing restore
  std::vector<std::string> restored;          // names, in order (imports too)
  std::map<std::string, std::string> roles;   // name -> password
  std::map<std::string, std::string> owners;  // database -> owning role
  std::vector<std::string> dumped;            // names, in order
  std::optional<Error> listError;             // ListDatabases fails with it
  // Every call that changes the server, in order ("create shop", "drop shop",
  // "role app", "droprole app", "dump shop", "restore shop", "import shop",
  // "owner shop app").
  std::vector<std::string> calls;
};

class FakeDB final : public database::DB {
 public:
  FakeDB(std::string engine, std::shared_ptr<FakeDBState> s) : engine_(std::move(engine)), s_(std::move(s)) {}

  Status Backup(const std::string& db, const std::string& file) override {
    if (auto st = database::validIdent(db); !st) return st;
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("dump " + db);
    s_->dumped.push_back(db);
    std::ofstream out(file, std::ios::trunc);
    if (s_->failingDumps.count(db)) {
      out << "-- half a dump";
      return fail("pg_dump: exit status 1\nconnection lost");
    }
    out << s_->databases[db];
    return {};
  }
  Status CreateDatabase(const std::string& name, const std::string& owner) override {
    if (auto st = database::validIdent(name); !st) return st;
    std::lock_guard lock(s_->mu);
    if (!owner.empty() && !s_->roles.count(owner)) return fail("owner role \"{}\" does not exist", owner);
    if (s_->databases.count(name)) return fail("createdb: exit status 1\ndatabase \"{}\" already exists", name);
    s_->calls.push_back("create " + name);
    s_->databases[name] = "";
    if (!owner.empty()) s_->owners[name] = owner;
    return {};
  }
  Status CreateRole(const std::string& name, const std::string& password) override {
    if (auto st = database::validIdent(name); !st) return st;
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("role " + name);
    s_->roles[name] = password;
    return {};
  }
  Status DropDatabase(const std::string& name) override {
    if (auto st = database::validIdent(name); !st) return st;
    if (database::isPostgresSystemDatabase(name)) return fail("database \"{}\" is a system database", name);
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("drop " + name);
    s_->databases.erase(name);
    s_->owners.erase(name);
    return {};
  }
  Status DropRole(const std::string& name) override {
    if (auto st = database::validIdent(name); !st) return st;
    std::lock_guard lock(s_->mu);
    s_->calls.push_back("droprole " + name);
    s_->roles.erase(name);
    return {};
  }
  std::string Engine() const override { return engine_; }
  Status EnsureCluster(const Context&) override { return {}; }
  Result<database::Info> Info() override {
    return database::Info{engine_, "127.0.0.1", 5432, "postgres", "s3cret", "/data/" + engine_};
  }
  Result<std::vector<std::string>> ListDatabases() override {
    std::lock_guard lock(s_->mu);
    if (s_->listError) return std::unexpected(*s_->listError);
    std::vector<std::string> out;
    for (const auto& [name, _] : s_->databases) out.push_back(name);
    return out;
  }
  Result<std::vector<std::string>> ListRoles() override {
    std::lock_guard lock(s_->mu);
    std::vector<std::string> out;
    for (const auto& [name, _] : s_->roles) out.push_back(name);
    return out;
  }
  Result<std::string> databaseOwner(const std::string& db) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->owners.find(db);
    return it == s_->owners.end() ? std::string() : it->second;
  }
  Status setDatabaseOwner(const std::string& db, const std::string& owner) override {
    std::lock_guard lock(s_->mu);
    if (!s_->roles.count(owner)) return fail(ErrorKind::NotFound, "owner role \"{}\" does not exist", owner);
    s_->calls.push_back("owner " + db + " " + owner);
    s_->owners[db] = owner;
    return {};
  }
  Status Restore(const std::string& db, const std::string& file) override { return load(db, file, "restore"); }
  // What importDump hands to the database's owner is the real server's
  // business: here it is only told apart from a restore ("import shop").
  Status importDump(const std::string& db, const std::string& file) override { return load(db, file, "import"); }
  Status WaitReady(std::chrono::nanoseconds) override {
    std::lock_guard lock(s_->mu);
    if (!s_->ready) return fail("{} not ready within 10s: connection refused", engine_);
    return {};
  }

 private:
  Status load(const std::string& db, const std::string& file, const std::string& call) {
    if (auto st = database::validIdent(db); !st) return st;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::lock_guard lock(s_->mu);
    if (s_->failingRestores.count(db)) {
      return fail("psql restore: exit status 3\nERROR: syntax error{}", s_->failingRestoresOutput);
    }
    s_->calls.push_back(call + " " + db);
    s_->databases[db] = text.str();
    s_->restored.push_back(db);
    return {};
  }

  std::string engine_;
  std::shared_ptr<FakeDBState> s_;
};

}  // namespace qova::agent::testing
