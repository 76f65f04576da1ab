/*
 * Prepares a MariaDB data folder, builds the server's command line and administers databases and
 * accounts by running MariaDB's own client programs. The root password lives in root.pwd and
 * reaches the server through an init file that it runs at startup, while the client programs get
 * it from the environment. EnsureCluster must come before the server starts, since it writes that
 * init file; initApplied follows once the server has run it, and empties it. Most SQL goes through
 * sql or sqlStdin, which both end in runClient, while dumps and restores start their tools
 * directly.
 */
#include "database/mariadb.h"

#include <openssl/evp.h>

#include "base/file.h"
#include "base/text.h"

namespace qova::database {

namespace fs = std::filesystem;

namespace {

constexpr char kAccount[] = "mysql";
constexpr char kRoot[] = "root";
constexpr char kPasswordFile[] = "root.pwd";
constexpr char kInitFile[] = "init.sql";
// SHA-256 of the password that the server has put into force from the init
// file; the init file is filled again only when root.pwd no longer matches.
constexpr char kAppliedFile[] = "init.applied";

// Writes the high half of each byte first, so 0xA3 becomes "a3" and the 32-byte digest gives 64
// characters.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}
// Folder of the server's own system schema inside the data folder; initialized() takes its
// presence as proof that the folder was set up.
constexpr char kMarker[] = "mysql";

}  // namespace

MariaDB::MariaDB(std::string binDir, std::string dataDir, std::string dbDir, std::string runDir, std::string host,
                 std::int64_t port, Logger log)
    : binDir_(std::move(binDir)),
      dataDir_(std::move(dataDir)),
      dbDir_(std::move(dbDir)),
      runDir_(std::move(runDir)),
      host_(std::move(host)),
      port_(port),
      log_(std::move(log)),
      runAs_(accountForRoot(kAccount)) {}

MariaDB NewMariaDB(std::string binDir, std::string dataDir, std::string dbDir, std::string runDir, std::string host,
                   std::int64_t port, std::optional<Logger> log) {
  return MariaDB(std::move(binDir), std::move(dataDir), std::move(dbDir), std::move(runDir), std::move(host), port,
                 log ? std::move(*log) : Logger());
}

// A uid of zero or less clears the account, and serverArgs then passes no --user.
void MariaDB::SetRunAs(int uid, int gid) {
  runAs_ = uid > 0 ? Account{static_cast<uid_t>(uid), static_cast<gid_t>(gid > 0 ? gid : 0)} : Account{};
}

// Tries every candidate in binDir_ before any on the search path, so the configured folder wins
// even when it holds only the older name. When nothing is found it still returns the first
// candidate's path in binDir_, so callers always have a program to name and the failure shows up
// when it is run.
std::string MariaDB::exe(std::initializer_list<const char*> candidates) const {
  std::error_code ec;
  for (const char* name : candidates) {
    fs::path p = fs::path(binDir_) / (std::string(name) + std::string(platform::kExeSuffix));
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  for (const char* name : candidates) {
    if (auto hit = platform::lookPath(name)) return *hit;
  }
  return (fs::path(binDir_) / (std::string(*candidates.begin()) + std::string(platform::kExeSuffix))).string();
}

fs::path MariaDB::initFilePath() const { return fs::path(dbDir_) / kInitFile; }

fs::path MariaDB::runFolder() const { return fs::path(runDir_) / "mariadb"; }

// The error_code overload does not throw: a folder that cannot be examined counts as not
// initialised.
bool MariaDB::initialized() const {
  std::error_code ec;
  return fs::exists(fs::path(dataDir_) / kMarker, ec);
}

// Creates the password on first use, so any caller may be the one that brings root.pwd into being.
// Only a missing file leads to a new password; another read error is returned, because a fresh
// password would not match the one the server already has.
Result<std::string> MariaDB::Password() const {
  fs::path file = fs::path(dbDir_) / kPasswordFile;
  auto pw = readPasswordFile(file);
  if (pw) return pw;
  if (!pw.error().is(ErrorKind::NotFound)) return wrap(pw.error(), "read root password");
  return createPasswordFile(file, Account{});
}

std::string MariaDB::serverExe() const { return exe({"mariadbd", "mysqld"}); }

std::vector<std::string> MariaDB::serverArgs() const {
  std::vector<std::string> args = {"--no-defaults",
                                   "--datadir=" + dataDir_,
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=" + host_,
                                   "--init-file=" + initFilePath().string(),
                                   "--skip-name-resolve",
                                   "--console",
                                   "--socket=" + (runFolder() / "mariadbd.sock").string(),
                                   "--pid-file=" + (runFolder() / "mariadbd.pid").string()};
  if (runAs_.active()) args.push_back("--user=" + runAs_.user());
  return args;
}

// Holds no password: whoever runs a client with these arguments must also set MYSQL_PWD. Keep
// --no-defaults first, since replay relies on that position.
std::vector<std::string> MariaDB::clientArgs() const {
  return {"--no-defaults", "-h", host_, "-P", std::to_string(port_), "-u", kRoot};
}

// The command carries no password, so it has to run with the variables from Env().
std::vector<std::string> MariaDB::StopCommand() const {
  std::vector<std::string> cmd = {exe({"mariadb-admin", "mysqladmin"})};
  auto conn = clientArgs();
  cmd.insert(cmd.end(), conn.begin(), conn.end());
  cmd.push_back("shutdown");
  return cmd;
}

// Call this only after the server has run the init file. The digest tells writeInitFile that the
// password is in force, so recording it too early would leave the server without the statements
// that set it. If the run stops between the two writes, the next writeInitFile sees a matching
// digest and empties the file itself.
Status MariaDB::initApplied() const {
  auto pw = Password();
  if (!pw) return fail(pw.error());
  if (auto st =
          writeFileAtomic(fs::path(dbDir_) / kAppliedFile, sha256Hex(*pw) + "\n", {.mode = 0600, .durable = true});
      !st) {
    return st;
  }
  if (auto st = writeFileAtomic(initFilePath(), "", {.mode = 0600, .durable = true}); !st) return st;
  // The server's --init-file still names this file when it is empty, so the account it runs under
  // must be able to read it.
  return own(runAs_, initFilePath());
}

// A password that cannot be read gives an empty list, not an error.
std::vector<std::string> MariaDB::Env() const {
  auto pw = Password();
  if (!pw) return {};
  return {"MYSQL_PWD=" + *pw};
}

// Every statement is safe to run again. The server reads the file at every
// start (its arguments always name it), but the password stays in it only
// until the server has put it into force: InitApplied empties it.
Status MariaDB::writeInitFile(bool dropTest) const {
  auto pw = Password();
  if (!pw) return fail(pw.error());
  auto applied = readFile(fs::path(dbDir_) / kAppliedFile);
  // A new data folder (dropTest) needs the full file even when the digest matches: init.applied
  // lies in dbDir_ and may outlast the data folder it was written for.
  if (!dropTest && applied && trimSpace(*applied) == sha256Hex(*pw)) {
    // In force already: leave no secret beside the server.
    if (auto st = writeFileAtomic(initFilePath(), "", {.mode = 0600, .durable = true}); !st) return st;
    return own(runAs_, initFilePath());
  }
  std::string lit = mariaLiteral(*pw);
  std::string text = "-- Generated by QOVA Dezuv — runs at every server start (idempotent).\n";
  text += "ALTER USER 'root'@'localhost' IDENTIFIED BY " + lit + ";\n";
  text += "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY " + lit + ";\n";
  text += "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n";
  // CREATE USER IF NOT EXISTS leaves the password of an existing account alone, so this statement
  // is what brings a changed root.pwd into force there.
  text += "ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY " + lit + ";\n";
  text += "FLUSH PRIVILEGES;\n";
  if (dropTest) text += "DROP DATABASE IF EXISTS test;\n";
  if (auto st = writeFileAtomic(initFilePath(), text, {.mode = 0600, .durable = true}); !st) return st;
  return own(runAs_, initFilePath());
}

// Connects as root and returns the tool's output. Without stdinText the statement has to be in
// args.
Result<std::string> MariaDB::runClient(const Context& ctx, std::vector<std::string> args,
                                       std::optional<std::string> stdinText) const {
  auto pw = Password();
  if (!pw) return fail(pw.error());
  platform::Command cmd;
  cmd.program = exe({"mariadb", "mysql"});
  cmd.args = clientArgs();
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = {"MYSQL_PWD=" + *pw};
  cmd.stdinText = std::move(stdinText);
  auto run = runTool(ctx, std::move(cmd));
  if (!run.status) {
    // Joins the run error and the tool's output into one message but keeps the error kind, so
    // callers can still test for it.
    return fail(
        Error(fmt::format("{}: {}", run.status.error().message(), trimSpace(run.output)), run.status.error().kind()));
  }
  return std::move(run.output);
}

// Batch mode without column names gives bare values, one row per line, which splitLines and the
// owner count in CreateDatabase rely on. The statement is part of the command line, so statements
// with a password belong in sqlStdin.
Result<std::string> MariaDB::sql(const std::string& statement, const Context& ctx) const {
  return runClient(ctx, {"--batch", "--skip-column-names", "-e", statement}, std::nullopt);
}

Result<std::string> MariaDB::sqlStdin(const std::string& statement) const {
  return runClient(Context::background(), {"--batch", "--skip-column-names"}, statement);
}

// Runs before each server start, not just the first: the init file is refreshed even when the data
// folder already exists. It is written before the install step, while initialized() can still tell
// a new folder from an old one.
Status MariaDB::EnsureCluster(const Context& ctx) {
  if (auto st = ensureRunFolder(runFolder(), runAs_); !st) return wrap(st.error(), "prepare run folder");
  // The parent of the data folder is checked because the data folder itself may not exist yet.
  for (const auto& dir : {fs::path(dataDir_).parent_path(), fs::path(dbDir_), runFolder()}) {
    if (auto st = checkTraversable(runAs_, dir); !st) return st;
  }
  if (auto st = writeInitFile(!initialized()); !st) return st;
  if (initialized()) return {};
  // The install tool fills the scratch folder it is handed, not dataDir_, so a half-finished
  // install is not mistaken for a finished one.
  return initViaScratch(dataDir_, runAs_, [&](const fs::path& scratch) -> Status {
    log_.info("initializing MariaDB data directory", {{"data", dataDir_}});
    platform::Command cmd;
    cmd.program = exe({"mariadb-install-db", "mysql_install_db"});
    // Its temporary tables go to our own run folder: in the shared /tmp a
    // leftover of another bootstrap with the same name fails this one.
    cmd.args = {"--no-defaults", "--datadir=" + scratch.string(), "--tmpdir=" + runFolder().string()};
    if (runAs_.active()) cmd.args.push_back("--user=" + runAs_.user());
    cmd.args.push_back("--skip-test-db");
    auto run = runTool(ctx, std::move(cmd));
    if (!run.status) return std::unexpected(toolFailure("mariadb-install-db", run.status.error(), run.output));
    return {};
  });
}

// The probe logs in as root and runs a query, so ready means that the password works, not merely
// that the port is open.
Status MariaDB::WaitReady(std::chrono::nanoseconds limit) {
  return waitReady(kMariaDB, limit, [&](const Context& ctx) -> Status {
    if (auto out = sql("SELECT 1", ctx); !out) return fail(out.error());
    return {};
  });
}

Result<database::Info> MariaDB::Info() {
  auto pw = Password();
  if (!pw) return fail(pw.error());
  return database::Info{std::string(kMariaDB), host_, port_, kRoot, *pw, dataDir_};
}

Result<std::vector<std::string>> MariaDB::ListDatabases() {
  auto out = sql("SHOW DATABASES");
  if (!out) return fail(out.error());
  std::vector<std::string> names;
  for (auto& name : splitLines(*out)) {
    if (!isMariaDBSystemSchema(name)) names.push_back(std::move(name));
  }
  return names;
}

Result<std::vector<std::string>> MariaDB::ListRoles() {
  auto out =
      sql("SELECT DISTINCT User FROM mysql.user WHERE User NOT IN ('mariadb.sys','mysql','PUBLIC') AND User <> '' "
          "ORDER BY 1");
  if (!out) return fail(out.error());
  return splitLines(*out);
}

Status MariaDB::CreateDatabase(const std::string& name, const std::string& owner) {
  if (auto st = validIdent(name); !st) return st;
  if (!owner.empty()) {
    if (auto st = validIdent(owner); !st) return st;
    // Looks for the owner at host '%', the form CreateRole makes and the grant below names. An
    // account that exists only at another host counts as missing.
    auto count = sql("SELECT COUNT(*) FROM mysql.user WHERE User=" + mariaLiteral(owner) + " AND Host='%'");
    if (!count) return wrap(count.error(), "check owner");
    if (trimSpace(*count) == "0") return fail(ErrorKind::NotFound, "owner {} does not exist", quote(owner));
  }
  if (auto out = sql("CREATE DATABASE " + mariaIdent(name)); !out) return wrap(out.error(), "create database");
  if (!owner.empty()) {
    auto out = sql("GRANT ALL PRIVILEGES ON " + mariaIdent(name) + ".* TO " + mariaLiteral(owner) + "@'%'");
    if (!out) return wrap(out.error(), "grant to owner");
  }
  return {};
}

// MariaDB databases have no owner: an account's grants on `db`.* stay in
// the grant tables when the database is dropped and apply again once it is
// created anew.
Result<std::string> MariaDB::databaseOwner(const std::string& db) {
  if (auto st = validIdent(db); !st) return std::unexpected(st.error());
  return std::string();
}

Status MariaDB::setDatabaseOwner(const std::string& db, const std::string& owner) {
  if (auto st = validIdent(db); !st) return st;
  return validIdent(owner);
}

Status MariaDB::DropDatabase(const std::string& name) {
  if (auto st = validIdent(name); !st) return st;
  // validIdent lets a name such as "mysql" through, so system schemas need this check of their
  // own.
  if (isMariaDBSystemSchema(name)) return std::unexpected(systemDatabaseError(name, "dropped"));
  if (auto out = sql("DROP DATABASE IF EXISTS " + mariaIdent(name)); !out) return wrap(out.error(), "drop database");
  return {};
}

Status MariaDB::CreateRole(const std::string& name, const std::string& password) {
  if (auto st = validIdent(name); !st) return st;
  if (auto st = checkRolePassword(password); !st) return st;
  // The password travels on the client's standard input, never on a
  // command line.
  std::string user = mariaLiteral(name) + "@'%'";
  if (auto out = sqlStdin("CREATE USER IF NOT EXISTS " + user + " IDENTIFIED BY " + mariaLiteral(password) + ";\n");
      !out) {
    return wrap(out.error(), "create user");
  }
  // The CREATE above skips an existing account, so this sets the password in that case too.
  // Creating a role again therefore resets its password.
  if (auto out = sqlStdin("ALTER USER " + user + " IDENTIFIED BY " + mariaLiteral(password) + ";\n"); !out) {
    return wrap(out.error(), "set user password");
  }
  return {};
}

// Removes only the account at host '%'. A role that does not exist is no error.
Status MariaDB::DropRole(const std::string& name) {
  if (auto st = validIdent(name); !st) return st;
  if (auto out = sql("DROP USER IF EXISTS " + mariaLiteral(name) + "@'%'"); !out) return wrap(out.error(), "drop user");
  return {};
}

Status MariaDB::Backup(const std::string& db, const std::string& file) {
  if (auto st = validIdent(db); !st) return st;
  std::error_code ec;
  // A bare file name has an empty parent path and needs no folder.
  if (auto dir = fs::path(file).parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(sysError(fmt::format("create {}", dir.string()), ec.value()));
  }
  auto pw = Password();
  if (!pw) return fail(pw.error());
  platform::Command cmd;
  cmd.program = exe({"mariadb-dump", "mysqldump"});
  cmd.args = clientArgs();
  // The database is named without --databases, so the dump holds no CREATE DATABASE or USE
  // statement. That is what lets replay load it into a scratch database of another name.
  cmd.args.insert(cmd.args.end(), {"--result-file=" + file, db});
  cmd.env = {"MYSQL_PWD=" + *pw};
  auto run = runTool(Context::background(), std::move(cmd));
  if (!run.status) return std::unexpected(toolFailure("mariadb-dump", run.status.error(), run.output));
  return {};
}

// The restore client runs as the server's own account, in sandbox mode,
// with the dump on its standard input: a dump's shell or file commands are
// refused and could never run as root.
Status MariaDB::replay(const std::string& db, const std::string& file) const {
  auto pw = Password();
  if (!pw) return fail(pw.error());
  platform::Command cmd;
  cmd.program = exe({"mariadb", "mysql"});
  cmd.args = {"--no-defaults", "--sandbox"};
  auto conn = clientArgs();
  // Skips the first element of clientArgs, --no-defaults, because it already stands at the front,
  // where the client requires it.
  cmd.args.insert(cmd.args.end(), conn.begin() + 1, conn.end());
  cmd.args.push_back(db);
  cmd.env = {"MYSQL_PWD=" + *pw};
  cmd.stdinFile = file;
  runAs(runAs_, cmd);
  auto run = runTool(Context::background(), std::move(cmd));
  if (!run.status) return std::unexpected(toolFailure("mariadb restore", run.status.error(), run.output));
  return {};
}

// The order protects the old content: name and file checks, then a trial replay, and only then the
// drop. Each dump is therefore loaded twice, and a restore takes about two replays.
Status MariaDB::Restore(const std::string& db, const std::string& file) {
  if (auto st = validIdent(db); !st) return st;
  if (isMariaDBSystemSchema(db)) return std::unexpected(systemDatabaseError(db, "restored over"));
  if (auto st = checkDump(file); !st) return st;

  // A trial replay into a scratch database proves the dump before the old
  // database is dropped; MariaDB cannot rename a database, so the dump is
  // then replayed again into the real one.
  auto scratch = scratchName();
  if (!scratch) return fail(scratch.error());
  if (auto out = sql("CREATE DATABASE " + mariaIdent(*scratch)); !out) return wrap(out.error(), "create database");
  auto trial = replay(*scratch, file);
  // The scratch database is dropped whether or not the trial worked, which is why the trial's
  // result is looked at only afterwards. A failed drop is logged and does not stop the restore.
  if (auto out = sql("DROP DATABASE IF EXISTS " + mariaIdent(*scratch)); !out) {
    log_.warn("could not drop scratch database", {{"database", *scratch}});
  }
  if (!trial) return trial;

  // Up to this point the old database is untouched; from here on its content exists only in the
  // dump.
  if (auto out = sql("DROP DATABASE IF EXISTS " + mariaIdent(db)); !out) return wrap(out.error(), "drop database");
  if (auto out = sql("CREATE DATABASE " + mariaIdent(db)); !out) return wrap(out.error(), "create database");
  return replay(db, file);
}

}  // namespace qova::database
