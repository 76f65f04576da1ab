// Backups, the backup schedule's settings and restore. An archive holds
// qova.yaml, a dump of every user database and the enabled sites' trees;
// it is written beside the single-database dumps in the data directory's
// `backups` folder, which only its owner may enter.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "base/text.h"
#include "database/db.h"
#include "platform/platform.h"
#include "platform/fs.h"

namespace qova::agent {
namespace {

namespace fs = platform::fs;

constexpr std::chrono::seconds kBackupReadyLimit{10};
constexpr std::chrono::seconds kRestoreReadyLimit{15};
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kRestorePrefix = ".restore-";
constexpr std::string_view kArchivePrefix = "qova-";
constexpr std::string_view kDumpSuffix = ".sql";
// A site file put back where none is gets the bits it was archived with,
// never more than these; without them it is readable by the web server.
constexpr mode_t kSiteModeMask = 0755;
constexpr mode_t kSiteFileMode = 0644;

constexpr std::string_view kSkippingBackup = "skipping databases in backup: cluster not ready";
constexpr std::string_view kEngineNotEnabled = "restore: engine not enabled; skipping its dumps";
constexpr std::string_view kNotReachable = "restore: database not reachable; skipping (bring the stack up first)";

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isSystemDatabase(std::string_view engine, std::string_view name) {
  if (engine == config::EngineMariaDB) return database::isMariaDBSystemSchema(name);
  return database::isPostgresSystemDatabase(name);
}

// Archive names have one-second resolution. Two backups of this daemon in
// the same second (a scheduled one, one through the API, a restore's safety
// backup) would share a name, so a name is claimed here until its archive
// is written, and a taken one waits for the next second.
class NameClaim {
 public:
  explicit NameClaim(const std::string& dir) {
    for (;;) {
      {
        std::lock_guard lock(mu());
        std::string name = backup::Name(backup::kDaemonPrefix);
        std::string path = dir + "/" + name;
        bool on_disk = fs::lstat_path(path).has_value() ||
                       fs::lstat_path(path + std::string(backup::kPartSuffix)).has_value();
        if (!on_disk && claimed().insert(name).second) {
          name_ = std::move(name);
          return;
        }
      }
      auto now = std::chrono::system_clock::now().time_since_epoch();
      auto into_second = now - std::chrono::duration_cast<std::chrono::seconds>(now);
      std::this_thread::sleep_for(std::chrono::seconds(1) - into_second + std::chrono::milliseconds(5));
    }
  }
  ~NameClaim() {
    std::lock_guard lock(mu());
    claimed().erase(name_);
  }
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
  const std::string& name() const { return name_; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& claimed() {
    static std::set<std::string> s;
    return s;
  }
  std::string name_;
};

// A working folder removed with everything in it on every way out.
class WorkDir {
 public:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  ~WorkDir() { fs::remove_tree(path_); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies a file's bytes to dst (created or truncated with `mode`, never
// through a link).
Status copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  auto in = fs::open_regular_follow(src, nullptr);
  if (!in) return std::unexpected(in.error());
  auto slash = dst.find_last_of('/');
  auto out = fs::create_under(dst.substr(0, slash), dst.substr(slash + 1), mode);
  if (!out) return std::unexpected(out.error());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = fs::read_some(in->fd(), buf.data(), buf.size(), src);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = fs::write_all(out->fd(), buf.data(), *n, dst); !st) return st;
  }
  return out->close(dst);
}

// Lays the files of src over dst: folders are created as needed, files
// replaced; files at dst that src does not hold stay. A replaced file keeps
// its mode and owner (a secret readable by one group stays so); a new one
// gets its archived bits from perms (keyed by `key_prefix` + its path below
// src) and the owner of its folder, so a folder the site's account writes
// stays writable by it. Nothing is written through a link below dst. dst
// itself is created with its parents.
Status copyTree(const std::string& src, const std::string& dst, const backup::ArchivedPerms& perms,
                const std::string& key_prefix) {
  std::error_code ec;
  std::filesystem::create_directories(dst, ec);
  if (ec) return std::unexpected(sys_error(fmt::format("mkdir {}", dst), ec.value()));
  return fs::walk_files(src, [&](fs::WalkedFile& item) -> Status {
    auto archived = perms.find(key_prefix + item.rel);
    mode_t mode = archived != perms.end() ? archived->second & kSiteModeMask : kSiteFileMode;
    auto out = fs::replace_under(dst, item.rel, mode);
    if (!out) return std::unexpected(out.error());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = fs::read_some(item.file.fd(), buf.data(), buf.size(), item.path);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      std::string path = dst + "/" + item.rel;
      if (auto st = fs::write_all(out->fd(), buf.data(), *n, path); !st) return st;
    }
    return out->close(dst + "/" + item.rel);
  });
}

// What create_under would refuse for any file of src laid over dst.
Status checkTree(const std::string& src, const std::string& dst) {
  if (!fs::lstat_path(dst)) return {};  // a new root: nothing in the way
  return fs::walk_files(src, [&](fs::WalkedFile& item) -> Status { return fs::check_under(dst, item.rel); });
}

// Sorted names of the sub-folders (dirs=true) or regular files of a folder;
// a missing folder is empty.
std::vector<std::string> entries(const std::string& dir, bool dirs) {
  std::vector<std::string> out;
  auto names = fs::list_names(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    auto info = fs::lstat_path(dir + "/" + name);
    if (!info) continue;
    if (dirs ? info->dir : info->regular) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> dumpFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& name : entries(dir, false)) {
    if (name.ends_with(kDumpSuffix)) out.push_back(std::move(name));
  }
  return out;
}

std::string stem(const std::string& dump) { return dump.substr(0, dump.size() - kDumpSuffix.size()); }

std::unexpected<Error> dbRestoreFailed(std::string_view engine, std::string_view db, const Error& cause) {
  return std::unexpected(Error::wrap(fmt::format("restore {} db {}", engine, db), cause));
}

// A name from `qova backup list`, or an absolute path to an archive that
// only root (or this daemon's user) could have put there.
Result<std::string> resolveArchive(const std::string& backups_dir, const std::string& archive) {
  std::string path;
  if (!archive.empty() && archive.front() == '/') {
    path = archive;
  } else {
    if (archive.empty() || archive == "." || archive == ".." || archive.find('/') != std::string::npos ||
        archive.find('\\') != std::string::npos) {
      return fail(ErrorKind::Invalid, "invalid archive name {} (use a name from `qova backup list` or an absolute path)",
                  quote(archive));
    }
    path = backups_dir + "/" + archive;
  }
  auto info = fs::lstat_path(path);
  if (!info) return fail(ErrorKind::NotFound, "backup not found: {}", path);
  if (info->link) return fail(ErrorKind::Permission, "refusing archive {}: it is a symbolic link", path);
  if (!info->regular) return fail(ErrorKind::Invalid, "refusing archive {}: not a regular file", path);
  if (info->uid != 0 && info->uid != fs::current_uid()) {
    return fail(ErrorKind::Permission, "refusing archive {}: owned by another user (uid {})", path, info->uid);
  }
  if ((info->perm & 022) != 0) {
    return fail(ErrorKind::Permission, "refusing archive {}: writable by group or others", path);
  }
  return path;
}

}  // namespace

std::string Agent::backupsDir() const { return platform::join_path(paths_.Data, "backups"); }

Result<std::string> Agent::backupNow() {
  auto written = writeBackup();
  if (!written) return std::unexpected(written.error());
  return written->Path;
}

Result<BackupWritten> Agent::writeBackup() {
  config::Config cfg = snapshot();
  const std::string dir = backupsDir();
  if (auto st = fs::ensure_private_dir(dir, backup::kDirMode); !st) return std::unexpected(st.error());
  auto staging_path = fs::make_temp_dir(dir, std::string(kStagingPrefix) + backup::Stamp() + "-");
  if (!staging_path) return std::unexpected(staging_path.error());
  WorkDir staging(*staging_path);

  const std::string config_dir = staging.path() + "/config";
  if (auto st = fs::make_dirs_under(staging.path(), "config"); !st) return std::unexpected(st.error());
  if (auto st = copyFile(paths_.ConfigFile(), config_dir + "/qova.yaml", backup::kFileMode); !st) {
    return std::unexpected(st.error());
  }
  std::vector<backup::Source> sources{{"config", config_dir}};

  BackupWritten out;
  auto engines = cfg.Database.EnabledEngines();
  if (!engines.empty()) {
    const std::string db_dir = staging.path() + "/db";
    (void)fs::make_dirs_under(staging.path(), "db");
    for (const auto& engine : engines) {
      auto db = orch_->DBManager(engine);
      if (!db) {
        out.Skipped.push_back(engine);
        continue;
      }
      if (auto ready = (*db)->WaitReady(kBackupReadyLimit); !ready) {
        log_.warn(kSkippingBackup, {{"engine", engine}, {"err", ready.error().message()}});
        out.Skipped.push_back(engine);
        continue;
      }
      auto names = (*db)->ListDatabases();
      if (!names) {
        log_.warn(kSkippingBackup, {{"engine", engine}, {"err", names.error().message()}});
        out.Skipped.push_back(engine);
        continue;
      }
      (void)fs::make_dirs_under(db_dir, engine);
      for (const auto& name : *names) {
        if (isSystemDatabase(engine, name)) continue;
        // The dump file exists owner-only before the dump tool writes it.
        std::string file = db_dir + "/" + engine + "/" + name + std::string(kDumpSuffix);
        Status dumped = fs::touch_private(file, backup::kFileMode);
        if (dumped) dumped = (*db)->Backup(name, file);
        // A partial dump would later be replayed over the live database:
        // a backup that cannot dump everything it promises fails.
        if (!dumped) return wrap(dumped.error(), "dump {} database {}", engine, name);
      }
    }
    sources.push_back({"db", db_dir});
  }
  for (const auto& site : cfg.Sites) {
    if (site.Enabled) sources.push_back({"www/" + site.Name, site.Root});
  }

  NameClaim claim(dir);
  backup::Manager m{dir};
  auto path = m.Write(claim.name(), sources);
  if (!path) return std::unexpected(path.error());
  if (cfg.Backup.Retention > 0) (void)m.Prune(kArchivePrefix, cfg.Backup.Retention);
  std::string detail = claim.name();
  if (!out.Skipped.empty()) detail += " (databases skipped, server not ready: " + join(out.Skipped, ", ") + ")";
  audit("backup.create", detail);
  out.Path = *path;
  return out;
}

Result<std::vector<backup::Info>> Agent::backupList() { return backup::Manager{backupsDir()}.List(); }

Status Agent::setBackupSchedule(const std::string& schedule, int64_t retention) {
  std::lock_guard lock(mu_);
  auto before = cfg_.Backup;
  cfg_.Backup.Schedule = schedule;
  if (retention >= 0) cfg_.Backup.Retention = retention;
  Status st = cfg_.Validate();
  if (st) st = persistLocked();
  if (!st) {
    cfg_.Backup = std::move(before);
    return st;
  }
  orch_->SetConfig(cfg_);
  audit("backup.schedule", schedule);
  return {};
}

Status Agent::restoreEngineDumps(const std::string& engine, const std::string& folder,
                                 std::vector<std::string>& restored) {
  auto db = orch_->DBManager(engine);
  if (!db) {
    log_.warn(kEngineNotEnabled, {{"engine", engine}, {"err", db.error().message()}});
    return {};
  }
  if (auto ready = (*db)->WaitReady(kRestoreReadyLimit); !ready) {
    log_.warn(kNotReachable, {{"engine", engine}, {"err", ready.error().message()}});
    return {};
  }
  for (const auto& file : dumpFiles(folder)) {
    std::string name = stem(file);
    if (auto st = (*db)->Restore(name, folder + "/" + file); !st) return dbRestoreFailed(engine, name, st.error());
    restored.push_back(name);
  }
  return {};
}

Result<RestoreReport> Agent::restore(const std::string& archive, bool withConfig, bool withSites, bool withDB) {
  const std::string dir = backupsDir();
  auto path = resolveArchive(dir, archive);
  if (!path) return std::unexpected(path.error());
  // Held open from here: the archive stays readable whatever the safety
  // backup's pruning does to its name.
  auto file = fs::open_for_read(*path);
  if (!file) return fail(Error::wrap("extract", file.error()));

  if (auto st = fs::ensure_private_dir(dir, backup::kDirMode); !st) return std::unexpected(st.error());
  auto work_path = fs::make_temp_dir(dir, std::string(kRestorePrefix) + backup::Stamp() + "-");
  if (!work_path) return std::unexpected(work_path.error());
  WorkDir work(*work_path);
  backup::ArchivedPerms perms;
  if (auto st = backup::ExtractFd(file->fd(), *path, work.path(), &perms); !st) return wrap(st.error(), "extract");

  // Everything that can be checked is checked before anything changes.
  const std::string config_file = work.path() + "/config/qova.yaml";
  std::optional<config::Config> restored_cfg;
  if (withConfig && fs::lstat_path(config_file)) {
    auto loaded = config::Load(config_file);
    if (!loaded) return wrap(loaded.error(), "restored config is invalid");
    restored_cfg = std::move(*loaded);
  }

  config::Config live = snapshot();
  const std::string db_root = work.path() + "/db";
  const bool db_enabled = withDB && live.Database.Enabled;
  const std::string default_engine = live.Database.DefaultEngine();
  if (db_enabled) {
    for (const auto& engine : entries(db_root, true)) {
      for (const auto& f : dumpFiles(db_root + "/" + engine)) {
        if (auto st = database::validIdent(stem(f)); !st) return dbRestoreFailed(engine, stem(f), st.error());
      }
    }
    for (const auto& f : dumpFiles(db_root)) {
      if (auto st = database::validIdent(stem(f)); !st) return dbRestoreFailed(default_engine, stem(f), st.error());
    }
  }

  const std::string www_root = work.path() + "/www";
  std::vector<std::pair<std::string, std::string>> site_trees;  // name, destination
  if (withSites) {
    std::map<std::string, std::string> roots;
    for (const auto& s : (restored_cfg ? *restored_cfg : live).Sites) roots[s.Name] = s.Root;
    for (const auto& name : entries(www_root, true)) {
      auto it = roots.find(name);
      std::string dest = it != roots.end() && !it->second.empty() ? it->second
                                                                  : platform::join_path(paths_.WWWDir(), name);
      if (auto st = checkTree(www_root + "/" + name, dest); !st) return wrap(st.error(), "restore site {}", name);
      site_trees.emplace_back(name, dest);
    }
  }

  RestoreReport report;
  if (auto safety = backupNow()) {
    report.PreBackup = baseName(*safety);
  } else {
    log_.warn("restore: safety backup failed", {{"err", safety.error().message()}});
  }
  // From here on parts change one after another; a failure says what the
  // way back is and how far the restore got.
  auto stopped = [&](const Error& cause) {
    std::string safety = report.PreBackup.empty() ? "none (it failed)" : report.PreBackup;
    return std::unexpected(Error(fmt::format("{} (safety backup: {}; restored before the failure: config={} "
                                             "sites={} databases={})",
                                             cause.message(), safety, report.Config, list_text(report.Sites),
                                             list_text(report.Databases)),
                                 cause.kind()));
  };

  if (db_enabled) {
    for (const auto& engine : entries(db_root, true)) {
      if (auto st = restoreEngineDumps(engine, db_root + "/" + engine, report.Databases); !st) return stopped(st.error());
    }
    if (!dumpFiles(db_root).empty()) {
      if (auto st = restoreEngineDumps(default_engine, db_root, report.Databases); !st) return stopped(st.error());
    }
  }

  if (restored_cfg) {
    std::lock_guard lock(mu_);
    config::Config before = cfg_;
    cfg_ = *restored_cfg;
    if (auto st = persistLocked(); !st) {
      cfg_ = std::move(before);
      return stopped(st.error());
    }
    orch_->SetConfig(cfg_);
    report.Config = true;
  }

  for (const auto& [name, dest] : site_trees) {
    if (auto st = copyTree(www_root + "/" + name, dest, perms, "www/" + name + "/"); !st) {
      return stopped(Error::wrap(fmt::format("restore site {}", name), st.error()));
    }
    report.Sites.push_back(name);
  }

  {
    std::lock_guard lock(mu_);
    // The restored files are in place whatever the restart does; a failed
    // restart is logged there.
    (void)restartIfRunningLocked();
  }
  audit("restore", baseName(*path));
  return report;
}

}  // namespace qova::agent
