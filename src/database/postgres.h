// The PostgreSQL server of the stack: one cluster in a data folder, its
// superuser password in a side folder, its socket in the installation's run
// folder (so no system cluster is disturbed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "database/db.h"
#include "database/tool.h"

namespace qova::database {

class Manager final : public DB {
 public:
  // binDir: the folder of postgres, initdb, pg_ctl, psql, createdb, dropdb
  // and pg_dump. dataDir: the cluster (`pgdata`). pgDir: side files (`pg`).
  // runDir: the installation's run folder; the socket goes into its
  // "postgres" folder. When the daemon is root the server programs run as
  // the `postgres` account (see SetRunAs).
  Manager(std::string binDir, std::string dataDir, std::string pgDir, std::string runDir, std::string host,
          std::int64_t port, Logger log);

  Status Backup(const std::string& db, const std::string& file) override;
  Status CreateDatabase(const std::string& name, const std::string& owner) override;
  Status CreateRole(const std::string& name, const std::string& password) override;
  Status DropDatabase(const std::string& name) override;
  Status DropRole(const std::string& name) override;
  std::string Engine() const override { return std::string(kPostgres); }
  Status EnsureCluster(const Context& ctx) override;
  Result<database::Info> Info() override;
  Result<std::vector<std::string>> ListDatabases() override;
  Result<std::vector<std::string>> ListRoles() override;
  Result<std::string> databaseOwner(const std::string& db) override;
  Status setDatabaseOwner(const std::string& db, const std::string& owner) override;
  Status Restore(const std::string& db, const std::string& file) override;
  Status importDump(const std::string& db, const std::string& file) override;
  Status WaitReady(std::chrono::nanoseconds limit) override;

  // True when PG_VERSION exists in the data folder.
  bool initialized() const;
  // The superuser password from `superuser.pwd`, trimmed. A missing file is
  // created with a new password only while no cluster exists; when the
  // cluster exists the error says how to restore the file, because a new
  // password would lock every tool out of it. Other read errors are
  // returned; the file is never rewritten after one.
  Result<std::string> Password() const;

  // The server program and its arguments: -D data -p port
  // -c listen_addresses=host -c unix_socket_directories=<run>/postgres.
  std::string postgresExe() const;
  std::vector<std::string> postgresArgs() const;
  // pg_ctl stop -D data -m fast -w -t 30, program first.
  std::vector<std::string> StopCommand() const;
  // The account the server and its stop command must run as ("" = the
  // daemon's own).
  std::string serverUser() const { return runAs_.user(); }
  std::string serverGroup() const { return runAs_.group(); }

  // The account for initdb, postgres, pg_ctl and the restore client. Set to
  // the `postgres` account at construction when the daemon is root; (0, 0)
  // runs everything as the daemon's own user.
  void SetRunAs(int uid, int gid);
  int RunAsUID() const { return static_cast<int>(runAs_.uid); }
  int RunAsGID() const { return static_cast<int>(runAs_.gid); }

  std::filesystem::path socketDir() const;

 private:
  std::string exe(const std::string& name) const;
  std::string portStr() const { return std::to_string(port_); }
  std::vector<std::string> connArgs() const;
  std::filesystem::path passwordFile() const;
  // Runs a client tool of binDir with PGPASSWORD in its environment.
  ToolRun runClient(const Context& ctx, const std::string& tool, std::vector<std::string> args,
                    std::optional<std::string> stdinText = std::nullopt) const;
  // One statement on one database: its rows, one value per line.
  ToolRun psql(const std::string& database, const std::string& sql, const Context& ctx = Context::background()) const;
  // A statement that carries a secret: handed to psql on standard input.
  ToolRun psqlStdin(const std::string& database, const std::string& sql) const;
  Status roleExists(const std::string& role) const;
  Status replay(const std::string& db, const std::string& file) const;
  // Restore and importDump: the same replay, importDump handing what the
  // dump made to the database's owner before the database takes its name.
  Status load(const std::string& db, const std::string& file, bool giveToOwner);

  std::string binDir_;
  std::string dataDir_;
  std::string pgDir_;
  std::string runDir_;
  std::string host_;
  std::int64_t port_;
  Logger log_;
  Account runAs_;
};

// The orchestrator's constructor: a missing logger is the default one.
Manager New(std::string binDir, std::string dataDir, std::string pgDir, std::string runDir, std::string host,
            std::int64_t port, std::optional<Logger> log = std::nullopt);

}  // namespace qova::database
