// The MariaDB server of the stack: one data folder, the root password in a
// side folder, and an init file the server runs at every start that keeps
// both root accounts in step with the password file. Socket and pid file
// live in the installation's run folder; Debian's option files are never
// read (--no-defaults).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "database/db.h"
#include "database/tool.h"

namespace qova::database {

class MariaDB final : public DB {
 public:
  // binDir: the folder of the resolved server program; the tools are looked
  // for there first, then on the search path. dataDir: `mariadata`. dbDir:
  // side files (`mariadb`). runDir: the installation's run folder; socket
  // and pid file go into its "mariadb" folder. When the daemon is root the
  // server switches to the `mysql` account (--user) and its files belong
  // to it.
  MariaDB(std::string binDir, std::string dataDir, std::string dbDir, std::string runDir, std::string host,
          std::int64_t port, Logger log);

  Status Backup(const std::string& db, const std::string& file) override;
  // The owner must be an existing 'owner'@'%' account; it gets all
  // privileges on the new database.
  Status CreateDatabase(const std::string& name, const std::string& owner) override;
  // Creates the 'name'@'%' account, or sets the password of an existing one.
  Status CreateRole(const std::string& name, const std::string& password) override;
  Status DropDatabase(const std::string& name) override;
  Status DropRole(const std::string& name) override;
  std::string Engine() const override { return std::string(kMariaDB); }
  // Fills the init file with the statements that put root.pwd's password
  // into force when the data folder is new or that password has not been
  // applied yet (see InitApplied); otherwise leaves it empty. Then
  // initialises the data folder when needed.
  Status EnsureCluster(const Context& ctx) override;
  Result<database::Info> Info() override;
  // Every database but the server's own schemas, in the server's order.
  Result<std::vector<std::string>> ListDatabases() override;
  Result<std::vector<std::string>> ListRoles() override;
  Result<std::string> databaseOwner(const std::string& db) override;
  Status setDatabaseOwner(const std::string& db, const std::string& owner) override;
  Status Restore(const std::string& db, const std::string& file) override;
  // No object owners: the same as Restore.
  Status importDump(const std::string& db, const std::string& file) override { return Restore(db, file); }
  Status WaitReady(std::chrono::nanoseconds limit) override;

  // True when the `mysql` folder exists in the data folder.
  bool initialized() const;
  // The root password from `root.pwd`, trimmed; a missing file is created
  // with a new password, which the next server start puts into force
  // through the init file. Other read errors are returned unchanged.
  Result<std::string> Password() const;

  // mariadbd (else mysqld) and its arguments: --no-defaults first, data
  // folder, port, bind address, init file, socket and pid file, and
  // --user=mysql when the daemon is root.
  std::string serverExe() const;
  std::vector<std::string> serverArgs() const;
  // mariadb-admin --no-defaults -h host -P port -u root shutdown, program
  // first. It carries no password: the process that runs it needs Env().
  std::vector<std::string> StopCommand() const;
  // {"MYSQL_PWD=<root password>"}, or empty when the password cannot be had.
  // For the client tools and the stop command only, never the server: a
  // process's environment is readable by its own account.
  std::vector<std::string> Env() const;
  // Call once the running server accepts root.pwd's password: empties the
  // init file (its path stays on the server's arguments) and notes the
  // password as applied, so the next EnsureCluster leaves the file empty.
  Status initApplied() const;
  // The account to start the server and its stop command as: always the
  // daemon's own (""); mariadbd switches to its account itself.
  std::string serverUser() const { return ""; }

  void SetRunAs(int uid, int gid);
  int RunAsUID() const { return static_cast<int>(runAs_.uid); }
  int RunAsGID() const { return static_cast<int>(runAs_.gid); }

  std::filesystem::path initFilePath() const;
  std::filesystem::path runFolder() const;

 private:
  // The first of the candidates found in binDir, else on the search path,
  // else the first candidate in binDir (whose start then reports it missing).
  std::string exe(std::initializer_list<const char*> candidates) const;
  std::vector<std::string> clientArgs() const;
  Status writeInitFile(bool dropTest) const;
  // Runs one statement with the SQL client; on failure the error is
  // "<run error>: <client output>".
  Result<std::string> sql(const std::string& statement, const Context& ctx = Context::background()) const;
  // A statement that carries a secret goes to the client's standard input.
  Result<std::string> sqlStdin(const std::string& statement) const;
  Result<std::string> runClient(const Context& ctx, std::vector<std::string> args,
                                std::optional<std::string> stdinText) const;
  Status replay(const std::string& db, const std::string& file) const;

  std::string binDir_;
  std::string dataDir_;
  std::string dbDir_;
  std::string runDir_;
  std::string host_;
  std::int64_t port_;
  Logger log_;
  Account runAs_;
};

// The orchestrator's constructor: a missing logger is the default one.
MariaDB NewMariaDB(std::string binDir, std::string dataDir, std::string dbDir, std::string runDir, std::string host,
                   std::int64_t port, std::optional<Logger> log = std::nullopt);

}  // namespace qova::database
