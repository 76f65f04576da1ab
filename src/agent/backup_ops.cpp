// Backups, the backup schedule's settings and restore. An archive holds
// qova.yaml, a dump of every user database and the enabled sites' trees;
// it is written beside the single-database dumps in the data directory's
// `backups` folder, which only its owner may enter.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "base/file.h"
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
// Beside each dump: the role that owned the database ("<database>.owner").
constexpr std::string_view kOwnerSuffix = ".owner";
constexpr size_t kOwnerFileLimit = 256;
// Restore keeps this share of the data folder's free space free.
constexpr uint64_t kFreeSpaceReserveDivisor = 20;  // 5 %
// A site file put back where none is gets the bits it was archived with,
// never more than these; without them it is readable by the web server.
constexpr mode_t kSiteModeMask = 0755;
constexpr mode_t kSiteFileMode = 0644;

constexpr std::string_view kSkippingBackup = "skipping databases in backup: cluster not ready";
constexpr std::string_view kEngineNotEnabled = "restore: engine not enabled; skipping its dumps";
constexpr std::string_view kNotReachable = "restore: database not reachable; skipping (bring the stack up first)";
constexpr std::string_view kOwnerMissing =
    "restore: the database's recorded owner role does not exist; it keeps "
    "the owner the restore gave it";

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isSystemDatabase(std::string_view engine, std::string_view name) {
  if (engine == config::kEngineMariaDb) return database::isMariaDBSystemSchema(name);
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
        bool onDisk =
            fs::lstatPath(path).has_value() || fs::lstatPath(path + std::string(backup::kPartSuffix)).has_value();
        if (!onDisk && claimed().insert(name).second) {
          name_ = std::move(name);
          return;
        }
      }
      auto now = std::chrono::system_clock::now().time_since_epoch();
      auto intoSecond = now - std::chrono::duration_cast<std::chrono::seconds>(now);
      std::this_thread::sleep_for(std::chrono::seconds(1) - intoSecond + std::chrono::milliseconds(5));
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
  ~WorkDir() { fs::removeTree(path_); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies a file's bytes to dst (created or truncated with `mode`, never
// through a link).
Status copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  auto in = fs::openRegularFollow(src, nullptr);
  if (!in) return std::unexpected(in.error());
  auto slash = dst.find_last_of('/');
  auto out = fs::createUnder(dst.substr(0, slash), dst.substr(slash + 1), mode);
  if (!out) return std::unexpected(out.error());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = fs::readSome(in->fd(), buf.data(), buf.size(), src);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = fs::writeAll(out->fd(), buf.data(), *n, dst); !st) return st;
  }
  return out->close(dst);
}

// Lays the files of src over dst: folders are created as needed, files
// replaced; files at dst that src does not hold stay. A replaced file keeps
// its mode and owner (a secret readable by one group stays so); a new one
// gets its archived bits from perms (keyed by `keyPrefix` + its path below
// src) and the owner of its folder, so a folder the site's account writes
// stays writable by it. Nothing is written through a link below dst. dst
// itself is created with its parents.
Status copyTree(const std::string& src, const std::string& dst, const backup::ArchivedPerms& perms,
                const std::string& keyPrefix) {
  std::error_code ec;
  std::filesystem::create_directories(dst, ec);
  if (ec) return std::unexpected(sysError(fmt::format("mkdir {}", dst), ec.value()));
  return fs::walkFiles(src, [&](fs::WalkedFile& item) -> Status {
    auto archived = perms.find(keyPrefix + item.rel);
    mode_t mode = archived != perms.end() ? archived->second & kSiteModeMask : kSiteFileMode;
    auto out = fs::replaceUnder(dst, item.rel, mode);
    if (!out) return std::unexpected(out.error());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = fs::readSome(item.file.fd(), buf.data(), buf.size(), item.path);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      std::string path = dst + "/" + item.rel;
      if (auto st = fs::writeAll(out->fd(), buf.data(), *n, path); !st) return st;
    }
    return out->close(dst + "/" + item.rel);
  });
}

// What createUnder would refuse for any file of src laid over dst.
Status checkTree(const std::string& src, const std::string& dst) {
  if (!fs::lstatPath(dst)) return {};  // a new root: nothing in the way
  return fs::walkFiles(src, [&](fs::WalkedFile& item) -> Status { return fs::checkUnder(dst, item.rel); });
}

// Sorted names of the sub-folders (dirs=true) or regular files of a folder;
// a missing folder is empty.
std::vector<std::string> entries(const std::string& dir, bool dirs) {
  std::vector<std::string> out;
  auto names = fs::listNames(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    auto info = fs::lstatPath(dir + "/" + name);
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

// The owner recorded beside a dump in `folder`: the name exactly as the
// server reported it, which the record holds followed by one line feed;
// empty when none is recorded (an archive of an earlier build). Whatever
// the name, it only ever reaches SQL quoted, and one that names no role
// leaves the database to the owner the restore gave it. Errors: unreadable.
Result<std::string> recordedOwner(const std::string& folder, const std::string& db) {
  const std::string path = folder + "/" + db + std::string(kOwnerSuffix);
  if (!fs::lstatPath(path)) return std::string();
  auto text = readFileLimited(path, kOwnerFileLimit);
  if (!text) return wrap(text.error(), "owner of {}", db);
  std::string owner = std::move(*text);
  if (owner.ends_with('\n')) owner.pop_back();
  return owner;
}

std::unexpected<Error> dbRestoreFailed(std::string_view engine, std::string_view db, const Error& cause) {
  return std::unexpected(Error::wrap(fmt::format("restore {} db {}", engine, db), cause));
}

// A name from `qova backup list`, or an absolute path to an archive that
// only root (or this daemon's user) could have put there.
Result<std::string> resolveArchive(const std::string& backupsDir, const std::string& archive) {
  std::string path;
  if (!archive.empty() && archive.front() == '/') {
    path = archive;
  } else {
    if (archive.empty() || archive == "." || archive == ".." || archive.find('/') != std::string::npos ||
        archive.find('\\') != std::string::npos) {
      return fail(ErrorKind::Invalid,
                  "invalid archive name {} (use a name from `qova backup list` or an absolute path)", quote(archive));
    }
    path = backupsDir + "/" + archive;
  }
  auto info = fs::lstatPath(path);
  if (!info) return fail(ErrorKind::NotFound, "backup not found: {}", path);
  if (info->link) return fail(ErrorKind::Permission, "refusing archive {}: it is a symbolic link", path);
  if (!info->regular) return fail(ErrorKind::Invalid, "refusing archive {}: not a regular file", path);
  if (info->uid != 0 && info->uid != fs::currentUid()) {
    return fail(ErrorKind::Permission, "refusing archive {}: owned by another user (uid {})", path, info->uid);
  }
  if ((info->perm & 022) != 0) {
    return fail(ErrorKind::Permission, "refusing archive {}: writable by group or others", path);
  }
  return path;
}

}  // namespace

std::string Agent::backupsDir() const { return platform::joinPath(paths_.Data, "backups"); }

Status Agent::checkRestoreSize(int fd, const std::string& archivePath) const {
  auto size = backup::unpackedSize(fd, archivePath);
  if (!size) return wrap(size.error(), "extract");
  auto free = fs::freeSpace(paths_.Data);
  if (!free) return wrap(free.error(), "free space for the restore");
  const uint64_t usable = *free - *free / kFreeSpaceReserveDivisor;
  if (*size > usable) {
    return fail(ErrorKind::Invalid,
                "archive {} unpacks to {} bytes, more than the {} bytes free for it (the free space of the file "
                "system holding {}, less 5 %); free some space first",
                baseName(archivePath), *size, usable, paths_.Data);
  }
  return {};
}

Result<std::string> Agent::backupNow() {
  auto written = writeBackup();
  if (!written) return std::unexpected(written.error());
  return written->Path;
}

Result<BackupWritten> Agent::writeBackup() {
  config::Config cfg = snapshot();
  const std::string dir = backupsDir();
  if (auto st = fs::ensurePrivateDir(dir, backup::kDirMode); !st) return std::unexpected(st.error());
  auto stagingPath = fs::makeTempDir(dir, std::string(kStagingPrefix) + backup::Stamp() + "-");
  if (!stagingPath) return std::unexpected(stagingPath.error());
  WorkDir staging(*stagingPath);

  const std::string configDir = staging.path() + "/config";
  if (auto st = fs::makeDirsUnder(staging.path(), "config"); !st) return std::unexpected(st.error());
  if (auto st = copyFile(paths_.ConfigFile(), configDir + "/qova.yaml", backup::kFileMode); !st) {
    return std::unexpected(st.error());
  }
  std::vector<backup::Source> sources{{"config", configDir}};

  BackupWritten out;
  auto engines = cfg.Database.EnabledEngines();
  if (!engines.empty()) {
    const std::string dbDir = staging.path() + "/db";
    (void)fs::makeDirsUnder(staging.path(), "db");
    for (const auto& engine : engines) {
      auto db = orch_->DBManager(engine);
      if (!db) {
        out.skipped.push_back(engine);
        continue;
      }
      if (auto ready = (*db)->WaitReady(kBackupReadyLimit); !ready) {
        log_.warn(kSkippingBackup, {{"engine", engine}, {"err", ready.error().message()}});
        out.skipped.push_back(engine);
        continue;
      }
      auto names = (*db)->ListDatabases();
      if (!names) {
        log_.warn(kSkippingBackup, {{"engine", engine}, {"err", names.error().message()}});
        out.skipped.push_back(engine);
        continue;
      }
      (void)fs::makeDirsUnder(dbDir, engine);
      for (const auto& name : *names) {
        if (isSystemDatabase(engine, name)) continue;
        // The dump file exists owner-only before the dump tool writes it.
        std::string file = dbDir + "/" + engine + "/" + name + std::string(kDumpSuffix);
        Status dumped = fs::touchPrivate(file, backup::kFileMode);
        if (dumped) dumped = (*db)->Backup(name, file);
        // A partial dump would later be replayed over the live database:
        // a backup that cannot dump everything it promises fails.
        if (!dumped) return wrap(dumped.error(), "dump {} database {}", engine, name);
        // A database restored where it was dropped gets its owner back
        // from this record.
        auto owner = (*db)->databaseOwner(name);
        if (!owner) return wrap(owner.error(), "record owner of {} database {}", engine, name);
        if (!owner->empty()) {
          std::string ownerFile = dbDir + "/" + engine + "/" + name + std::string(kOwnerSuffix);
          if (auto st = writeFileAtomic(ownerFile, *owner + "\n", {.mode = backup::kFileMode}); !st) {
            return wrap(st.error(), "record owner of {} database {}", engine, name);
          }
        }
      }
    }
    sources.push_back({"db", dbDir});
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
  if (!out.skipped.empty()) detail += " (databases skipped, server not ready: " + join(out.skipped, ", ") + ")";
  audit("backup.create", detail);
  out.Path = *path;
  return out;
}

Result<std::vector<backup::Info>> Agent::backupList() { return backup::Manager{backupsDir()}.List(); }

Status Agent::setBackupSchedule(const std::string& schedule, int64_t retention) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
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
    auto owner = recordedOwner(folder, name);
    if (!owner) return dbRestoreFailed(engine, name, owner.error());
    if (auto st = (*db)->Restore(name, folder + "/" + file); !st) return dbRestoreFailed(engine, name, st.error());
    if (!owner->empty()) {
      if (auto st = (*db)->setDatabaseOwner(name, *owner); !st) {
        if (st.error().kind() != ErrorKind::NotFound) return dbRestoreFailed(engine, name, st.error());
        log_.warn(kOwnerMissing, {{"engine", engine}, {"database", name}, {"owner", *owner}});
      }
    }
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
  auto file = fs::openForRead(*path);
  if (!file) return fail(Error::wrap("extract", file.error()));

  if (auto st = checkRestoreSize(file->fd(), *path); !st) return std::unexpected(st.error());

  if (auto st = fs::ensurePrivateDir(dir, backup::kDirMode); !st) return std::unexpected(st.error());
  auto workPath = fs::makeTempDir(dir, std::string(kRestorePrefix) + backup::Stamp() + "-");
  if (!workPath) return std::unexpected(workPath.error());
  WorkDir work(*workPath);
  backup::ArchivedPerms perms;
  if (auto st = backup::extractFd(file->fd(), *path, work.path(), &perms); !st) return wrap(st.error(), "extract");

  // Everything that can be checked is checked before anything changes.
  const std::string configFile = work.path() + "/config/qova.yaml";
  std::optional<config::Config> restoredCfg;
  if (withConfig && fs::lstatPath(configFile)) {
    auto loaded = config::Load(configFile);
    if (!loaded) return wrap(loaded.error(), "restored config is invalid");
    // The roots a restored file names pass what `site add` asks of a root.
    for (const auto& site : loaded->Sites) {
      if (auto st = checkSiteRoot(site.Root); !st) {
        return wrap(st.error(), "restored config is invalid: site {}", quote(site.Name));
      }
    }
    // Its sites' domains pass the host check of `site add`.
    if (auto st = checkSiteHosts(*loaded); !st) return wrap(st.error(), "restored config is invalid");
    restoredCfg = std::move(*loaded);
  }

  // A hand edit made since the last command counts: its roots decide.
  config::Config live = snapshot();
  const std::string dbRoot = work.path() + "/db";
  const bool dbEnabled = withDB && live.Database.Enabled;
  const std::string defaultEngine = live.Database.DefaultEngine();
  if (dbEnabled) {
    for (const auto& engine : entries(dbRoot, true)) {
      for (const auto& f : dumpFiles(dbRoot + "/" + engine)) {
        if (auto st = database::validIdent(stem(f)); !st) return dbRestoreFailed(engine, stem(f), st.error());
        if (auto owner = recordedOwner(dbRoot + "/" + engine, stem(f)); !owner) {
          return dbRestoreFailed(engine, stem(f), owner.error());
        }
      }
    }
    for (const auto& f : dumpFiles(dbRoot)) {
      if (auto st = database::validIdent(stem(f)); !st) return dbRestoreFailed(defaultEngine, stem(f), st.error());
    }
  }

  const std::string wwwRoot = work.path() + "/www";
  std::vector<std::pair<std::string, std::string>> siteTrees;  // name, destination
  if (withSites) {
    std::map<std::string, std::string> roots;
    for (const auto& s : (restoredCfg ? *restoredCfg : live).Sites) roots[s.Name] = s.Root;
    for (const auto& name : entries(wwwRoot, true)) {
      auto it = roots.find(name);
      std::string dest =
          it != roots.end() && !it->second.empty() ? it->second : platform::joinPath(paths_.WWWDir(), name);
      // Site files are written as root: only into a root that passes the
      // checks of `site add` now, whatever the configuration says.
      if (auto st = checkSiteRoot(dest); !st) return wrap(st.error(), "restore site {}", name);
      if (auto st = checkTree(wwwRoot + "/" + name, dest); !st) return wrap(st.error(), "restore site {}", name);
      siteTrees.emplace_back(name, dest);
    }
  }

  RestoreReport report;
  if (auto safety = backupNow()) {
    report.preBackup = baseName(*safety);
  } else {
    log_.warn("restore: safety backup failed", {{"err", safety.error().message()}});
  }
  // From here on parts change one after another; a failure says what the
  // way back is and how far the restore got.
  auto stopped = [&](const Error& cause) {
    std::string safety = report.preBackup.empty() ? "none (it failed)" : report.preBackup;
    return std::unexpected(
        Error(fmt::format("{} (safety backup: {}; restored before the failure: config={} "
                          "sites={} databases={})",
                          cause.message(), safety, report.Config, listText(report.Sites), listText(report.databases)),
              cause.kind()));
  };

  if (dbEnabled) {
    for (const auto& engine : entries(dbRoot, true)) {
      if (auto st = restoreEngineDumps(engine, dbRoot + "/" + engine, report.databases); !st)
        return stopped(st.error());
    }
    if (!dumpFiles(dbRoot).empty()) {
      if (auto st = restoreEngineDumps(defaultEngine, dbRoot, report.databases); !st) return stopped(st.error());
    }
  }

  if (restoredCfg) {
    std::lock_guard lock(mu_);
    config::Config before = cfg_;
    cfg_ = *restoredCfg;
    if (auto st = persistLocked(); !st) {
      cfg_ = std::move(before);
      return stopped(st.error());
    }
    orch_->SetConfig(cfg_);
    report.Config = true;
  }

  for (const auto& [name, dest] : siteTrees) {
    if (auto st = copyTree(wwwRoot + "/" + name, dest, perms, "www/" + name + "/"); !st) {
      return stopped(Error::wrap(fmt::format("restore site {}", name), st.error()));
    }
    report.Sites.push_back(name);
  }

  {
    std::lock_guard lock(mu_);
    // Only a configuration this restore saved may be rolled back to what ran
    // before it; a roll-back target left by an earlier save is not ours.
    if (!report.Config) previous_.reset();
    const bool rollsBack = previous_.has_value();
    // The restored files and databases stay in place whatever the restart
    // does; a failed restart is the restore's failure, never a success.
    if (auto st = restartIfRunningLocked(); !st) {
      if (rollsBack) report.Config = false;
      return stopped(Error::wrap("restore", st.error()));
    }
  }
  audit("restore", baseName(*path));
  return report;
}

}  // namespace qova::agent
