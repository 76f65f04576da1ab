/*
 * Runs a PostgreSQL cluster by starting the server's own command-line tools as child processes and
 * reading their output; no client library is linked in. EnsureCluster creates the cluster once,
 * postgresArgs and StopCommand describe how to start and stop the server, and WaitReady must
 * succeed before the calls that query it can work. Those calls pass through psql or runClient,
 * which fetch the superuser password anew from its file on each run, so that file and the cluster
 * have to agree. Restore and importDump share load, which builds a complete replacement database
 * beside the old one and swaps it in by name.
 */
#include "database/postgres.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/text.h"
#include "database/scram.h"

namespace qova::database {

namespace fs = std::filesystem;

namespace {

// Serves both as the database role the tools log in with and as the system account name that the
// constructor passes to accountForRoot.
constexpr char kSuperuser[] = "postgres";
constexpr char kPasswordFile[] = "superuser.pwd";
// A short-lived copy of the password that exists only while initdb runs; kPasswordFile is the
// lasting one.
constexpr char kInitPasswordFile[] = ".initpw";
constexpr char kMarker[] = "PG_VERSION";

// Lines added once to the fresh cluster's pg_hba.conf.
constexpr char kHbaAddition[] =
    "\n# Added by QOVA Dezuv\n"
    "host all all 127.0.0.1/32 scram-sha-256\n"
    "host all all ::1/128 scram-sha-256\n";

// Gives every object of the current database that the connected superuser
// owns, outside the system schemas, to the database's owner; nothing when
// the database belongs to the superuser. Objects that belong to another
// role keep it. Members of an extension stay with the extension, and a
// sequence that belongs to a table follows its table. Every name comes from
// the catalogue and is quoted by the server itself.
constexpr char kGiveToOwner[] = R"sql(DO $give$
DECLARE
  me oid := (SELECT oid FROM pg_roles WHERE rolname = current_user);
  dba oid := (SELECT datdba FROM pg_database WHERE datname = current_database());
  target text := quote_ident(pg_get_userbyid(dba));
  r record;
BEGIN
  IF dba = me THEN
    RETURN;
  END IF;
  FOR r IN
    SELECT quote_ident(n.nspname) AS obj FROM pg_namespace n
    WHERE n.nspowner = me AND n.nspname NOT IN ('public', 'information_schema') AND n.nspname !~ '^pg_'
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_namespace'::regclass AND d.objid = n.oid
                      AND d.deptype = 'e')
  LOOP
    EXECUTE 'ALTER SCHEMA ' || r.obj || ' OWNER TO ' || target;
  END LOOP;
  FOR r IN
    SELECT CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW' WHEN 'S' THEN 'SEQUENCE'
             WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END AS kind,
           quote_ident(n.nspname) || '.' || quote_ident(c.relname) AS obj
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relowner = me AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')
      AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_'
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid
                      AND (d.deptype = 'e' OR (c.relkind = 'S' AND d.refclassid = 'pg_class'::regclass
                                                AND d.deptype IN ('a', 'i'))))
  LOOP
    EXECUTE 'ALTER ' || r.kind || ' ' || r.obj || ' OWNER TO ' || target;
  END LOOP;
  FOR r IN
    SELECT p.oid::regprocedure::text AS obj FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
    WHERE p.proowner = me AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_'
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass AND d.objid = p.oid
                      AND d.deptype = 'e')
  LOOP
    EXECUTE 'ALTER ROUTINE ' || r.obj || ' OWNER TO ' || target;
  END LOOP;
  FOR r IN
    SELECT CASE t.typtype WHEN 'd' THEN 'DOMAIN' ELSE 'TYPE' END AS kind, t.oid::regtype::text AS obj
    FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
    WHERE t.typowner = me AND t.typtype IN ('b', 'c', 'd', 'e', 'r', 'm')
      AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_'
      AND (t.typrelid = 0 OR (SELECT c.relkind FROM pg_class c WHERE c.oid = t.typrelid) = 'c')
      AND NOT EXISTS (SELECT 1 FROM pg_type e WHERE e.oid = t.typelem AND e.typarray = t.oid)
      AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_type'::regclass AND d.objid = t.oid
                      AND d.deptype = 'e')
  LOOP
    EXECUTE 'ALTER ' || r.kind || ' ' || r.obj || ' OWNER TO ' || target;
  END LOOP;
END
$give$;
)sql";

// The longest name the server keeps: a longer one would be cut to a name
// it does not equal, possibly another role's.
constexpr size_t kMaxNameBytes = 63;

// A name a role can have: what the server reports of a role, used as it
// is. Anything else names no role.
bool possibleRoleName(std::string_view name) {
  // The limit counts bytes, not characters: 63 ASCII letters pass, while 32 two-byte letters make
  // 64 bytes and fail. A NUL is refused because the statement reaches psql as a program argument,
  // which would end at that byte.
  return !name.empty() && name.size() <= kMaxNameBytes && name.find('\0') == std::string_view::npos;
}

}  // namespace

// Only stores its settings; no folder, file or process is touched until a method is called.
// SetRunAs can replace the account chosen here, and has to do so before EnsureCluster, which hands
// files and folders to that account.
Manager::Manager(std::string binDir, std::string dataDir, std::string pgDir, std::string runDir, std::string host,
                 std::int64_t port, Logger log)
    : binDir_(std::move(binDir)),
      dataDir_(std::move(dataDir)),
      pgDir_(std::move(pgDir)),
      runDir_(std::move(runDir)),
      host_(std::move(host)),
      port_(port),
      log_(std::move(log)),
      runAs_(accountForRoot(kSuperuser)) {}

Manager New(std::string binDir, std::string dataDir, std::string pgDir, std::string runDir, std::string host,
            std::int64_t port, std::optional<Logger> log) {
  return Manager(std::move(binDir), std::move(dataDir), std::move(pgDir), std::move(runDir), std::move(host), port,
                 log ? std::move(*log) : Logger());
}

void Manager::SetRunAs(int uid, int gid) {
  // The uid decides: with 0 or less the group is ignored and the empty account is used.
  // SetRunAs(70, -1) gives uid 70 with group 0, while SetRunAs(0, 70) gives the empty account.
  runAs_ = uid > 0 ? Account{static_cast<uid_t>(uid), static_cast<gid_t>(gid > 0 ? gid : 0)} : Account{};
}

std::string Manager::exe(const std::string& name) const {
  // Tools come only from binDir_, with no fallback to the search path, so the client tools and the
  // server come from the same installation.
  return (fs::path(binDir_) / (name + std::string(platform::kExeSuffix))).string();
}

fs::path Manager::socketDir() const { return fs::path(runDir_) / "postgres"; }

fs::path Manager::passwordFile() const { return fs::path(pgDir_) / kPasswordFile; }

// Shared by psql, createdb, dropdb and pg_dump, which all accept these options. The database is
// left out because psql takes it after -d while the others are given it as the last argument.
std::vector<std::string> Manager::connArgs() const { return {"-h", host_, "-p", portStr(), "-U", kSuperuser}; }

bool Manager::initialized() const {
  std::error_code ec;
  // The error_code form does not throw; a check that fails counts as no cluster.
  return fs::exists(fs::path(dataDir_) / kMarker, ec);
}

Result<std::string> Manager::Password() const {
  auto pw = readPasswordFile(passwordFile());
  if (pw) return pw;
  // Only a missing file may lead on to creating one. Any other read error stops here, since the
  // file may still hold the password that the cluster uses.
  if (!pw.error().is(ErrorKind::NotFound)) return wrap(pw.error(), "read superuser password");
  if (initialized()) {
    return fail(ErrorKind::NotFound,
                "superuser password file {} is missing but the cluster in {} exists; a new password would lock "
                "every tool out: restore the file from a backup, or set a new password for \"postgres\" in the "
                "cluster and write it to that file",
                passwordFile().string(), dataDir_);
  }
  // Reached only when both the file and the cluster are absent. EnsureCluster then passes this
  // same password to initdb, which is what makes the two agree from the start.
  return createPasswordFile(passwordFile(), runAs_);
}

std::string Manager::postgresExe() const { return exe("postgres"); }

std::vector<std::string> Manager::postgresArgs() const {
  return {"-D", dataDir_,
          "-p", portStr(),
          "-c", "listen_addresses=" + host_,
          "-c", "unix_socket_directories=" + socketDir().string()};
}

std::vector<std::string> Manager::StopCommand() const {
  // Fast mode ends open sessions instead of waiting for clients to leave; -w makes the command
  // wait for the shutdown, for at most 30 seconds.
  return {exe("pg_ctl"), "stop", "-D", dataDir_, "-m", "fast", "-w", "-t", "30"};
}

ToolRun Manager::runClient(const Context& ctx, const std::string& tool, std::vector<std::string> args,
                           std::optional<std::string> stdinText) const {
  auto pw = Password();
  // A password failure is returned in the shape of a failed tool run with no output, so callers
  // need just one error path. No process is started in that case.
  if (!pw) return {"", std::unexpected(pw.error())};
  platform::Command cmd;
  cmd.program = exe(tool);
  cmd.args = std::move(args);
  // The environment keeps the password off the command line, where other local accounts could read
  // it in the process list. Unlike replay, this method does not switch accounts, so the tool runs
  // as the daemon's own user.
  cmd.env = {"PGPASSWORD=" + *pw};
  cmd.stdinText = std::move(stdinText);
  return runTool(ctx, std::move(cmd));
}

ToolRun Manager::psql(const std::string& database, const std::string& sql, const Context& ctx) const {
  auto args = connArgs();
  // The flags strip headers, alignment and notices, leaving bare values that callers can compare
  // or split into lines. The c must stay last in the group because it takes the next argument, the
  // statement, as its value.
  args.insert(args.end(), {"-d", database, "-tAqc", sql});
  return runClient(ctx, "psql", std::move(args));
}

ToolRun Manager::psqlStdin(const std::string& database, const std::string& sql) const {
  auto args = connArgs();
  // When psql reads statements from standard input it carries on after an error and still exits
  // with 0. ON_ERROR_STOP turns a failed statement into a failed run, which callers rely on.
  args.insert(args.end(), {"-d", database, "-tAq", "-v", "ON_ERROR_STOP=1"});
  return runClient(Context::background(), "psql", std::move(args), sql);
}

Status Manager::EnsureCluster(const Context& ctx) {
  // The folder and access checks come before the early return for an existing cluster, because the
  // server needs these paths at every start and not just at the first.
  if (auto st = ensureRunFolder(socketDir(), runAs_); !st) return wrap(st.error(), "prepare socket folder");
  // The parent of the data folder is checked, not the folder itself, which may not exist yet on a
  // first run.
  for (const auto& dir : {fs::path(dataDir_).parent_path(), fs::path(pgDir_), socketDir()}) {
    if (auto st = checkTraversable(runAs_, dir); !st) return st;
  }
  if (initialized()) return {};
  auto pw = Password();
  if (!pw) return fail(pw.error());
  // initdb is pointed at the scratch folder and never at dataDir_ itself, so a failed run does not
  // leave a half-made cluster under the real name, where PG_VERSION would make it look
  // initialised.
  return initViaScratch(dataDir_, runAs_, [&](const fs::path& scratch) -> Status {
    fs::path initpw = fs::path(pgDir_) / kInitPasswordFile;
    // The file is created with mode 0600 and only then handed to the run account, so the password
    // is not readable by others in between. initdb runs as that account and needs to read it.
    if (auto st = writeFileAtomic(initpw, *pw, {.mode = 0600}); !st) return st;
    struct Remove {
      fs::path p;
      ~Remove() { ::unlink(p.c_str()); }
    } removeInitpw{initpw};
    // The guard above already exists here, so the copy is removed on every return from this point,
    // including a failed change of owner.
    if (auto st = own(runAs_, initpw); !st) return st;

    log_.info("initializing PostgreSQL cluster", {{"data", dataDir_}});
    platform::Command cmd;
    cmd.program = exe("initdb");
    // Password login is demanded from the first start, so the superuser needs a password at
    // creation; initdb refuses this method without one.
    cmd.args = {"-D",  scratch.string(), "-U", kSuperuser, "-A", "scram-sha-256", "--pwfile=" + initpw.string(), "-E",
                "UTF8"};
    // initdb refuses to run as root, so the switch of account has to come before the run.
    runAs(runAs_, cmd);
    auto run = runTool(ctx, std::move(cmd));
    if (!run.status) return std::unexpected(toolFailure("initdb", run.status.error(), run.output));

    // Best effort: the cluster works without these lines on a loopback host.
    int fd = ::open((scratch / "pg_hba.conf").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // There is no O_CREAT, so a missing pg_hba.conf is skipped rather than created. The length is
    // one less than sizeof to keep the string's terminating NUL out of the file.
    if (fd >= 0) {
      (void)!::write(fd, kHbaAddition, sizeof(kHbaAddition) - 1);
      ::close(fd);
    }
    return {};
  });
}

Status Manager::WaitReady(std::chrono::nanoseconds limit) {
  // The probe is a full login and query as the superuser, so a server that accepts connections but
  // rejects the stored password does not count as ready.
  return waitReady(kPostgres, limit, [&](const Context& ctx) -> Status {
    auto probe = psql("postgres", "SELECT 1", ctx);
    if (!probe.status) return std::unexpected(toolFailure("psql", probe.status.error(), trimSpace(probe.output)));
    return {};
  });
}

Result<database::Info> Manager::Info() {
  auto pw = Password();
  if (!pw) return fail(pw.error());
  // Built from stored settings and the password file without asking the server, so it also works
  // while the server is down. The values are positional and must follow the field order of
  // database::Info.
  return database::Info{std::string(kPostgres), host_, port_, kSuperuser, *pw, dataDir_};
}

Result<std::vector<std::string>> Manager::ListDatabases() {
  // The filter hides template0 and template1, but the "postgres" maintenance database is still
  // listed.
  auto run = psql("postgres", "SELECT datname FROM pg_database WHERE datistemplate=false ORDER BY 1");
  if (!run.status) return std::unexpected(toolFailure("psql", run.status.error(), run.output));
  return splitLines(run.output);
}

Result<std::vector<std::string>> Manager::ListRoles() {
  // The list is unfiltered: it includes the superuser and the server's predefined pg_ roles.
  auto run = psql("postgres", "SELECT rolname FROM pg_roles ORDER BY 1");
  if (!run.status) return std::unexpected(toolFailure("psql", run.status.error(), run.output));
  return splitLines(run.output);
}

Status Manager::roleExists(const std::string& role) const {
  auto run = psql("postgres", "SELECT 1 FROM pg_roles WHERE rolname=" + pgLiteral(role));
  if (!run.status) return std::unexpected(toolFailure("check owner", run.status.error(), run.output));
  // A missing role yields no row and thus empty output, while a match prints "1" and a line feed.
  // A query that could not run was already reported above, so NotFound here really means that the
  // role is absent.
  if (trimSpace(run.output) != "1") return fail(ErrorKind::NotFound, "owner role {} does not exist", quote(role));
  return {};
}

Status Manager::CreateDatabase(const std::string& name, const std::string& ownerName) {
  if (auto st = validIdent(name); !st) return st;
  std::vector<std::string> args;
  const std::string owner = pgRoleName(ownerName);
  // With no owner the -O option is left out and the new database belongs to the connecting
  // superuser. Otherwise the converted name is the one checked and passed on, so the check and
  // createdb speak of the same role.
  if (!owner.empty()) {
    if (auto st = validIdent(owner); !st) return st;
    if (auto st = roleExists(owner); !st) return st;
    args = {"-O", owner};
  }
  auto conn = connArgs();
  args.insert(args.end(), conn.begin(), conn.end());
  args.push_back(name);
  auto run = runClient(Context::background(), "createdb", std::move(args));
  if (!run.status) return std::unexpected(toolFailure("createdb", run.status.error(), run.output));
  return {};
}

Result<std::string> Manager::databaseOwner(const std::string& db) {
  if (auto st = validIdent(db); !st) return std::unexpected(st.error());
  auto run = psql("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname=" + pgLiteral(db));
  if (!run.status) return std::unexpected(toolFailure("database owner", run.status.error(), run.output));
  // psql ends the one value with a line feed; the rest is the name exactly
  // as the server keeps it (blanks, case and all).
  std::string owner = run.output;
  // Only the one line feed is removed. For a role named "app " with a trailing blank, a general
  // trim would return "app", which may be a different role.
  if (owner.ends_with('\n')) owner.pop_back();
  // An unknown database gives no row, hence empty output; a role name is never empty, so the two
  // cannot be confused.
  if (owner.empty()) return fail(ErrorKind::NotFound, "database {} does not exist", quote(db));
  return owner;
}

Status Manager::setDatabaseOwner(const std::string& db, const std::string& owner) {
  if (auto st = validIdent(db); !st) return st;
  // The owner is a name the server reported, not one a person typed: it is
  // taken as it is and only ever reaches SQL quoted.
  if (!possibleRoleName(owner)) return fail(ErrorKind::NotFound, "owner role {} does not exist", quote(owner));
  // The name is not passed through pgRoleName as in CreateDatabase, so a value from databaseOwner
  // can be given back here unchanged.
  if (auto st = roleExists(owner); !st) return st;
  auto run = psql("postgres", "ALTER DATABASE " + pgIdent(db) + " OWNER TO " + pgIdent(owner));
  if (!run.status) return std::unexpected(toolFailure("set database owner", run.status.error(), run.output));
  return {};
}

Status Manager::DropDatabase(const std::string& name) {
  if (auto st = validIdent(name); !st) return st;
  if (isPostgresSystemDatabase(name)) return std::unexpected(systemDatabaseError(name, "dropped"));
  auto args = connArgs();
  // A database that does not exist counts as success. There is no --force here, unlike in load, so
  // open sessions on the database make the drop fail.
  args.insert(args.end(), {"--if-exists", name});
  auto run = runClient(Context::background(), "dropdb", std::move(args));
  if (!run.status) return std::unexpected(toolFailure("dropdb", run.status.error(), run.output));
  return {};
}

Status Manager::CreateRole(const std::string& name, const std::string& password) {
  if (auto st = validIdent(name); !st) return st;
  if (auto st = checkRolePassword(password); !st) return st;
  // The password travels on psql's standard input, never on a command line,
  // and as a SCRAM verifier where clients hash it the same way, so not even
  // the server's log of a failed statement holds it.
  std::string secret = password;
  // An empty password, or one for which scramApplies is false, is sent as it is. The server
  // recognises a finished verifier and stores it without hashing it again.
  if (!password.empty() && scramApplies(password)) {
    auto verifier = scramVerifier(password);
    if (!verifier) return wrap(verifier.error(), "create role");
    secret = *verifier;
  }
  auto run = psqlStdin("postgres",
                       "CREATE ROLE " + pgIdent(pgRoleName(name)) + " LOGIN PASSWORD " + pgLiteral(secret) + ";\n");
  if (!run.status) return std::unexpected(toolFailure("create role", run.status.error(), run.output));
  return {};
}

Status Manager::DropRole(const std::string& name) {
  if (auto st = validIdent(name); !st) return st;
  // Uses the same name conversion as CreateRole, so both reach the same role. A missing role is a
  // success, but the server refuses to drop one that still owns objects.
  auto run = psql("postgres", "DROP ROLE IF EXISTS " + pgIdent(pgRoleName(name)));
  if (!run.status) return std::unexpected(toolFailure("drop role", run.status.error(), run.output));
  return {};
}

Status Manager::Backup(const std::string& db, const std::string& file) {
  if (auto st = validIdent(db); !st) return st;
  std::error_code ec;
  // A bare name such as "dump.sql" has an empty parent and needs no folder; for
  // "/srv/out/dump.sql" the folder "/srv/out" is created first.
  if (auto dir = fs::path(file).parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(sysError(fmt::format("create {}", dir.string()), ec.value()));
  }
  auto args = connArgs();
  // No format is chosen, so pg_dump writes plain SQL, the form that replay can feed to psql.
  args.insert(args.end(), {"-f", file, db});
  auto run = runClient(Context::background(), "pg_dump", std::move(args));
  if (!run.status) return std::unexpected(toolFailure("pg_dump", run.status.error(), run.output));
  return {};
}

// The restore client runs as the cluster's own account with the dump on
// its standard input, so a dump's shell escapes never run as root.
Status Manager::replay(const std::string& db, const std::string& file) const {
  auto pw = Password();
  if (!pw) return fail(pw.error());
  platform::Command cmd;
  cmd.program = exe("psql");
  cmd.args = connArgs();
  // Stops at the first failing statement. The statements before it stay in force, as the run is
  // not one transaction, which is why load replays into a database it can throw away.
  cmd.args.insert(cmd.args.end(), {"-d", db, "-v", "ON_ERROR_STOP=1"});
  cmd.env = {"PGPASSWORD=" + *pw};
  cmd.stdinFile = file;
  runAs(runAs_, cmd);
  auto run = runTool(Context::background(), std::move(cmd));
  if (!run.status) return std::unexpected(toolFailure("psql restore", run.status.error(), run.output));
  return {};
}

Status Manager::Restore(const std::string& db, const std::string& file) { return load(db, file, false); }

Status Manager::importDump(const std::string& db, const std::string& file) { return load(db, file, true); }

// The order matters: the old database is dropped only after the dump has been replayed and, for
// importDump, its objects handed over. Up to that point any failure removes the scratch database
// and leaves the old one in place. The target need not exist, in which case the restore creates
// it.
Status Manager::load(const std::string& db, const std::string& file, bool giveToOwner) {
  if (auto st = validIdent(db); !st) return st;
  if (isPostgresSystemDatabase(db)) return std::unexpected(systemDatabaseError(db, "restored over"));
  if (auto st = checkDump(file); !st) return st;

  // The owner survives the restore; an unknown one means "postgres".
  auto ownerRun = psql("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname=" + pgLiteral(db));
  // A failed lookup and a database that does not exist both end as an empty owner, so neither
  // stops the restore; createdb then runs without -O.
  std::string owner = ownerRun.status ? std::string(trimSpace(ownerRun.output)) : "";

  // Replay into a scratch database first: a dump that fails half-way leaves
  // the old database untouched.
  auto scratch = scratchName();
  if (!scratch) return fail(scratch.error());
  std::vector<std::string> args = connArgs();
  if (!owner.empty() && owner != kSuperuser) args.insert(args.end(), {"-O", owner});
  args.push_back(*scratch);
  auto created = runClient(Context::background(), "createdb", std::move(args));
  if (!created.status) return std::unexpected(toolFailure("createdb", created.status.error(), created.output));

  // A failure to clean up is only logged, so the caller still gets the error that made the restore
  // fail.
  auto dropScratch = [&] {
    auto drop = connArgs();
    drop.insert(drop.end(), {"--if-exists", "--force", *scratch});
    auto run = runClient(Context::background(), "dropdb", std::move(drop));
    if (!run.status) log_.warn("could not drop scratch database", {{"database", *scratch}});
  };
  if (auto st = replay(*scratch, file); !st) {
    dropScratch();
    return st;
  }
  // The dump ran as the superuser, so what it made is the superuser's; the
  // database's owner gets it before anyone can reach the database by name.
  if (giveToOwner) {
    // Must run while connected to the scratch database, because the script works on
    // current_database() and reads the owner that createdb set with -O. When that owner is the
    // superuser it returns without changing anything.
    auto given = psqlStdin(*scratch, kGiveToOwner);
    if (!given.status) {
      dropScratch();
      return std::unexpected(toolFailure("give objects to the database owner", given.status.error(), given.output));
    }
  }

  auto drop = connArgs();
  // --force ends open sessions, since a single one would otherwise block the drop. --if-exists
  // lets a restore into a new name pass this step.
  drop.insert(drop.end(), {"--if-exists", "--force", db});
  auto dropped = runClient(Context::background(), "dropdb", std::move(drop));
  if (!dropped.status) {
    dropScratch();
    return std::unexpected(toolFailure("dropdb", dropped.status.error(), dropped.output));
  }
  // Runs from the "postgres" database because the server does not rename the database a session is
  // connected to. The old database is gone by now, so on failure the scratch database is kept: it
  // holds the only restored copy.
  auto renamed = psql("postgres", "ALTER DATABASE " + pgIdent(*scratch) + " RENAME TO " + pgIdent(db));
  if (!renamed.status) {
    return std::unexpected(
        toolFailure(fmt::format("rename restored database (its data is kept in {})", quote(*scratch)),
                    renamed.status.error(), renamed.output));
  }
  return {};
}

}  // namespace qova::database
