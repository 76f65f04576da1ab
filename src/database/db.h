// The relational database servers the stack can run: PostgreSQL and MariaDB.
// This package knows where a server's programs, data and side files live,
// initialises its data folder, builds its command lines and administers
// databases and accounts through the server's own client tools. It never
// starts or supervises the server itself: the orchestrator does that with
// the command lines asked for here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace qova::database {

inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kMariaDB = "mariadb";

// Connection facts of one server, as the daemon reports them.
struct Info {
  std::string Engine;
  std::string Host;
  std::int64_t Port = 0;
  std::string Superuser;
  std::string Password;
  std::string DataDir;
};
// {engine, host, port, superuser, password, data_dir}, in that order.
void to_json(nlohmann::ordered_json& j, const Info& info);

// One database server as its callers see it. Every operation runs the
// server's tools synchronously and holds no lock; instances are cheap and
// carry no state besides their settings.
//
// Names (databases, roles, owners) must pass validIdent before anything
// runs (except a recorded owner given back with setDatabaseOwner); a failing tool gives "<tool>: <run error>\n<tool
// output>".
class DB {
 public:
  virtual ~DB() = default;

  // Dumps one database into `file` (its folder is created 0755).
  virtual Status Backup(const std::string& db, const std::string& file) = 0;
  // Creates a database; a non-empty owner must be an existing role, checked
  // before the database is created.
  virtual Status CreateDatabase(const std::string& name, const std::string& owner) = 0;
  virtual Status CreateRole(const std::string& name, const std::string& password) = 0;
  // Dropping a database that does not exist succeeds; the server's own
  // system databases are refused.
  virtual Status DropDatabase(const std::string& name) = 0;
  virtual Status DropRole(const std::string& name) = 0;
  // "postgres" or "mariadb".
  virtual std::string Engine() const = 0;
  // Initialises the data folder when it is not yet initialised. An
  // interrupted run leaves no folder that a later run takes for initialised.
  virtual Status EnsureCluster(const Context& ctx) = 0;
  // On a password failure: an empty record and that error.
  virtual Result<database::Info> Info() = 0;
  virtual Result<std::vector<std::string>> ListDatabases() = 0;
  virtual Result<std::vector<std::string>> ListRoles() = 0;
  // The role that owns a database, exactly as the server names it, as a
  // backup records it beside the dump; empty where the engine has no
  // database owner (MariaDB: an account's grants on a database outlive
  // dropping it).
  virtual Result<std::string> databaseOwner(const std::string& db) = 0;
  // Gives a database to an existing role (nothing to do where the engine
  // has no database owner). The owner is a name as databaseOwner gave it:
  // used without case folding, quoted wherever SQL takes it, never held to
  // the identifier rule. Errors: NotFound "owner role \"x\" does not
  // exist" (also for a name no role can have), the tool's failure.
  virtual Status setDatabaseOwner(const std::string& db, const std::string& owner) = 0;
  // Replaces one database by the content of a dump. The dump is checked
  // before anything is dropped, and replayed into a scratch database first:
  // a dump that cannot be opened or replayed leaves the old database as it
  // was. System databases are refused.
  virtual Status Restore(const std::string& db, const std::string& file) = 0;
  // Restore for a dump from elsewhere, loaded as the server's superuser:
  // where the engine has object owners, everything the superuser owns in
  // the loaded database's own schemas is given to the database's owner
  // before the database takes its name (nothing when the superuser owns
  // the database; objects of other roles keep their owner).
  virtual Status importDump(const std::string& db, const std::string& file) = 0;
  // Probes until the server answers; after `limit` the error
  // "<engine> not ready within <limit>: <last probe error>".
  virtual Status WaitReady(std::chrono::nanoseconds limit) = 0;
};

// The identifier rule for database, role and owner names: non-empty ASCII
// letters, digits and '_', not starting with a digit. Errors (Invalid):
// "name is required", "invalid name \"x\": use letters, digits, underscore
// (not starting with a digit)".
Status validIdent(std::string_view name);

// The account an engine's server runs as when the daemon is root:
// "postgres" for PostgreSQL, "mysql" for MariaDB.
std::string_view serviceAccount(std::string_view engine);

// Lines of a tool's output: CRLF as LF, each line trimmed, empty ones
// dropped, order kept.
std::vector<std::string> splitLines(std::string_view text);

// n random bytes as 2n lowercase hexadecimal characters.
Result<std::string> randomHex(size_t n);

// MariaDB's own schemas, left out of its database list and never dropped
// or restored over.
bool isMariaDBSystemSchema(std::string_view name);
// PostgreSQL's maintenance and template databases, never dropped or
// restored over.
bool isPostgresSystemDatabase(std::string_view name);

}  // namespace qova::database
