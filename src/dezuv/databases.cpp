// The database servers of the stack: which engine a request means, the
// PostgreSQL or MariaDB instance for the resolved server build, the clusters
// that a start initialises, and the process specs that run the servers.
// Everything but DBManager REQUIRES the orchestrator's lock.
#include <filesystem>

#include "base/text.h"
#include "components/system.h"
#include "dezuv/dezuv.h"
#include "platform/platform.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

namespace {

// Both servers listen on loopback only; nginx is the one public listener.
constexpr std::string_view kDBHost = "127.0.0.1";

// pg_ctl waits 30 s for the server to end (its "-t 30"); the supervisor's
// hard kill comes 5 s after that, so a clean shutdown is never cut short.
constexpr std::chrono::seconds kDBStopLimit{35};
// MariaDB runs its init file and may recover InnoDB before it listens.
constexpr std::chrono::seconds kMariaDBStartLimit{60};
// PostgreSQL listens at once and then refuses connections ("the database
// system is starting up") until its start-up, or a recovery, is over.
constexpr std::chrono::seconds kPGReadyLimit{60};

// The folders under the data directory: data, side files.
constexpr std::string_view kPGData = "pgdata";
constexpr std::string_view kPGSide = "pg";
constexpr std::string_view kMariaData = "mariadata";
constexpr std::string_view kMariaSide = "mariadb";

std::string under(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / std::string(name)).string();
}

}  // namespace

std::string dbComponentFor(std::string_view engine) {
  return engine == config::kEngineMariaDb ? std::string(config::kEngineMariaDb) : std::string(config::kEnginePostgres);
}

Result<components::Artifact> Orchestrator::dbBuild(const std::string& component) const {
  std::string selector = versionSelector(component);
  auto a = cm_->Resolve(component, selector);
  if (!a)
    return fail(ErrorKind::NotFound, "no {} build for {} on {}/{}; {}", component, quote(selector), platform::kOS,
                platform::kArch, components::choicesText(cm_->Versions(component)));
  return *a;
}

Result<std::string> Orchestrator::dbProgramDir(const std::string& component) const {
  auto build = dbBuild(component);
  if (!build) return std::unexpected(build.error());
  std::string exe = cm_->ExePath(*build);
  // A system build whose program is not on this machine has no folder: the
  // tools would otherwise be looked up wherever the search path leads.
  if (exe.empty()) {
    return fail(ErrorKind::NotFound,
                "{} server program not found on this system; install it via your package manager{}", component,
                components::installHint(component));
  }
  return fs::path(exe).parent_path().string();
}

Result<database::Manager> Orchestrator::pgManagerLocked() const {
  auto bin = dbProgramDir(std::string(config::kEnginePostgres));
  if (!bin) return std::unexpected(bin.error());
  return database::New(*bin, under(paths_.Data, kPGData), under(paths_.Data, kPGSide), paths_.Run, std::string(kDBHost),
                       cfg_.Server.PostgresPort, log_);
}

Result<database::MariaDB> Orchestrator::mariaManagerLocked() const {
  auto bin = dbProgramDir(std::string(config::kEngineMariaDb));
  if (!bin) return std::unexpected(bin.error());
  return database::NewMariaDB(*bin, under(paths_.Data, kMariaData), under(paths_.Data, kMariaSide), paths_.Run,
                              std::string(kDBHost), mariadbPort(), log_);
}

int64_t Orchestrator::mariadbPort() const {
  return cfg_.Server.MariaDBPort == 0 ? config::kDefaultMariaDBPort : cfg_.Server.MariaDBPort;
}

Result<std::unique_ptr<database::DB>> Orchestrator::dbManagerLocked(const std::string& engine) const {
  const auto& db = cfg_.Database;
  if (!db.Enabled) return fail(ErrorKind::Invalid, "database is not enabled (run `qova db enable`)");
  std::string name = engine.empty() ? db.DefaultEngine() : engine;
  auto enabled = db.EnabledEngines();
  if (!db.EngineEnabled(name)) {
    return fail(ErrorKind::Invalid, "database engine {} is not enabled (enabled: {}; run `qova db enable --engine {}`)",
                quote(name), join(enabled, ", "), name);
  }
  if (name == config::kEngineMariaDb) {
    auto m = mariaManagerLocked();
    if (!m) return std::unexpected(m.error());
    return std::make_unique<database::MariaDB>(std::move(*m));
  }
  auto m = pgManagerLocked();
  if (!m) return std::unexpected(m.error());
  return std::make_unique<database::Manager>(std::move(*m));
}

Result<std::unique_ptr<database::DB>> Orchestrator::DBManager(const std::string& engine) {
  std::lock_guard lock(mu_);
  return dbManagerLocked(engine);
}

qova::Status Orchestrator::ensureClusters() const {
  for (const auto& engine : cfg_.Database.EnabledEngines()) {
    auto db = dbManagerLocked(engine);
    if (!db) return std::unexpected(db.error());
    // Never cancelled: an initdb cut short by a caller would only have to
    // be redone, and a stop of the daemon waits for the start anyway.
    if (auto st = (*db)->EnsureCluster(Context::background()); !st) return wrap(st.error(), "init {}", engine);
  }
  return {};
}

void Orchestrator::settleDatabases() const {
  for (const auto& engine : cfg_.Database.EnabledEngines()) {
    if (engine != config::kEngineMariaDb) {
      // A started stack is one whose database takes connections: the first
      // `db` command after `up` must not meet a server still starting.
      auto m = pgManagerLocked();
      if (!m) continue;
      if (auto st = m->WaitReady(kPGReadyLimit); !st) log_.warn("postgres not ready", {{"err", st.error().message()}});
      continue;
    }
    auto m = mariaManagerLocked();
    if (!m) continue;
    if (auto st = m->WaitReady(kMariaDBStartLimit); !st) {
      log_.warn("mariadb not ready; its init file stays for the next start", {{"err", st.error().message()}});
      continue;
    }
    if (auto st = m->initApplied(); !st) log_.warn("empty mariadb init file", {{"err", st.error().message()}});
  }
}

qova::Status Orchestrator::registerDBSpec(const std::string& engine) {
  auto [res, rec] = Tuning();
  supervisor::Spec s;
  if (engine == config::kEngineMariaDb) {
    auto m = mariaManagerLocked();
    if (!m) return std::unexpected(m.error());
    s.Name = std::string(config::kEngineMariaDb);
    s.Path = m->serverExe();
    s.Args = m->serverArgs();
    s.Args.push_back(fmt::format("--innodb-buffer-pool-size={}M", rec.PGSharedBuffersMB));
    s.Args.push_back(fmt::format("--max-connections={}", rec.PGMaxConnections));
    // The graceful stop (mariadb-admin) reads the root password from its
    // environment; it never goes on a command line, nor into the server's
    // own environment (readable by the server's account). Without a
    // password the spec still runs, and its stop falls back to ending the
    // process tree.
    s.stopEnv = m->Env();
    s.HealthAddr = fmt::format("{}:{}", kDBHost, mariadbPort());
    s.StartTimeout = kMariaDBStartLimit;
    s.StopCommand = m->StopCommand();
    s.RunAsUID = m->RunAsUID();
    s.RunAsGID = m->RunAsGID();
    // mariadbd switches to its own account (--user) after it starts.
    s.User = m->serverUser();
  } else {
    auto m = pgManagerLocked();
    if (!m) return std::unexpected(m.error());
    s.Name = std::string(config::kEnginePostgres);
    s.Path = m->postgresExe();
    s.Args = m->postgresArgs();
    for (const auto& setting :
         {fmt::format("shared_buffers={}MB", rec.PGSharedBuffersMB),
          fmt::format("effective_cache_size={}MB", rec.PGEffectiveCacheMB),
          fmt::format("work_mem={}MB", rec.PGWorkMemMB), fmt::format("max_connections={}", rec.PGMaxConnections)}) {
      s.Args.insert(s.Args.end(), {"-c", setting});
    }
    s.HealthAddr = fmt::format("{}:{}", kDBHost, cfg_.Server.PostgresPort);
    s.StopCommand = m->StopCommand();
    s.RunAsUID = m->RunAsUID();
    s.RunAsGID = m->RunAsGID();
    // postgres and pg_ctl refuse to run as root: both run as the cluster's
    // account when the daemon is root.
    s.User = m->serverUser();
    s.Group = m->serverGroup();
  }
  s.StopTimeout = kDBStopLimit;
  sup_->Register(s);
  return {};
}

}  // namespace qova::dezuv
