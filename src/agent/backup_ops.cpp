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
#include "platform/account.h"
#include "platform/beneath.h"
#include "platform/fs.h"
#include "platform/platform.h"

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
constexpr mode_t kSiteFolderMode = 0755;

constexpr std::string_view kSkippingBackup = "skipping databases in backup: cluster not ready";
constexpr std::string_view kSkippingSite = "skipping site in backup: its root cannot be opened safely";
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

// The accounts whose names a restored entry may carry to get its owner and
// group back: root and the web account. Only root can give owners; for
// any other daemon user nothing is named.
class SiteAccounts {
 public:
  static SiteAccounts forRestore() {
    SiteAccounts out;
    if (!platform::isRoot()) return out;
    out.users_["root"] = 0;
    out.groups_["root"] = 0;
    const std::string web(platform::kWebAccount);
    if (auto account = platform::lookupAccount(web)) out.users_[web] = account->uid;
    if (auto gid = platform::groupId(web)) out.groups_[web] = *gid;
    return out;
  }
  // Whether owners are given at all (the daemon is root).
  bool active() const { return !users_.empty(); }
  // The owner and group an entry names, when both are ones of ours.
  std::optional<fs::Owner> named(const backup::Archived* a) const {
    if (a == nullptr) return std::nullopt;
    auto user = users_.find(a->owner);
    auto group = groups_.find(a->group);
    if (user == users_.end() || group == groups_.end()) return std::nullopt;
    return fs::Owner{user->second, group->second};
  }

 private:
  std::map<std::string, int64_t> users_, groups_;
};

std::string parentRel(const std::string& rel) {
  auto slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Lays the tree of src over the open site root dst: files at dst that src
// does not hold stay. An entry that names root or the web account as owner
// and group gets them back with its archived permission bits (never
// set-id or sticky). Any other entry keeps today's rule: a replaced file
// keeps its mode, owner and group, and an existing folder stays as it is;
// a new file gets its archived bits without group or other write and a new
// folder 0755, both owned like the folder they are made in. Each file is
// written under a temporary name beside its target and renamed into place,
// so a failure leaves the old file or the new one. Nothing is written
// through a link: every step is beneath dst's descriptor.
Status copyTree(const std::string& src, const fs::RootFolder& dst, const backup::ArchivedEntries& archived,
                const std::string& key, const SiteAccounts& accounts) {
  std::map<std::string, fs::Owner> folders;  // owner of each destination folder met so far
  auto find = [&](const std::string& rel) -> const backup::Archived* {
    auto it = archived.find(rel.empty() ? key : key + "/" + rel);
    return it == archived.end() ? nullptr : &it->second;
  };
  auto given = [&](fs::Owner owner) { return accounts.active() ? owner : fs::Owner{}; };
  return fs::walkTree(src, [&](fs::WalkedFile& item) -> Status {
    const backup::Archived* a = find(item.rel);
    const auto named = accounts.named(a);
    auto facts = dst.stat(item.rel);
    if (!facts) return std::unexpected(facts.error());
    const auto& existing = *facts;
    if (item.folder) {
      if (existing) {
        if (!existing->folder()) return fail(ErrorKind::Invalid, "mkdir {}: not a directory", dst.pathOf(item.rel));
        if (named) {
          if (auto st = dst.setOwner(item.rel, *named); !st) return st;
          if (auto st = dst.setMode(item.rel, a->perm & 0777); !st) return st;
          folders[item.rel] = *named;
        } else {
          folders[item.rel] = fs::Owner{existing->uid, existing->gid};
        }
        return {};
      }
      fs::Owner owner = named ? *named : folders[parentRel(item.rel)];
      unsigned mode = named ? a->perm & 0777 : kSiteFolderMode;
      folders[item.rel] = owner;
      return dst.makeFolder(item.rel, mode, given(owner));
    }
    fs::WriteOptions options;
    if (named) {
      options.mode = a->perm & 0777;
      options.owner = *named;
    } else if (existing && existing->file()) {
      options.mode = existing->perm & 0777;
      options.owner = fs::Owner{existing->uid, existing->gid};
    } else {
      options.mode = a != nullptr ? a->perm & kSiteModeMask : kSiteFileMode;
      options.owner = folders[parentRel(item.rel)];
    }
    options.owner = given(options.owner);
    auto out = dst.createFile(item.rel, options);
    if (!out) return std::unexpected(out.error());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = fs::readSome(item.file.fd(), buf.data(), buf.size(), item.path);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out->commit();
      if (auto st = fs::writeAll(out->fd(), buf.data(), *n, out->path()); !st) return st;
    }
  });
}

// What copyTree would refuse for anything of src laid over dst, without
// writing: a link anywhere on the way, a file where a folder goes or a
// folder where a file goes.
Status checkTree(const std::string& src, const fs::RootFolder& dst) {
  return fs::walkTree(src, [&](fs::WalkedFile& item) -> Status {
    auto facts = dst.stat(item.rel);
    if (!facts) return std::unexpected(facts.error());
    if (!*facts) return {};
    const auto& existing = **facts;
    if (existing.link())
      return fail(ErrorKind::Permission, "refusing to write through symbolic link {}", dst.pathOf(item.rel));
    if (item.folder && !existing.folder())
      return fail(ErrorKind::Invalid, "mkdir {}: not a directory", dst.pathOf(item.rel));
    if (!item.folder && existing.folder())
      return fail(ErrorKind::Invalid, "open {}: is a directory", dst.pathOf(item.rel));
    return {};
  });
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

// a + b, or the largest value where that overflows.
uint64_t addCapped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// About what a backup of the live state takes in the backups folder: the
// configuration and the files of the enabled sites, uncompressed, with a
// header's room for each file and folder. Database dumps cannot be sized
// before they are made; a backup that runs out of room fails as a whole.
uint64_t safetyBackupEstimate(const config::Config& cfg, const std::string& configFile) {
  constexpr uint64_t kHeaderBytes = 512;
  uint64_t total = kHeaderBytes;
  if (auto info = fs::statPath(configFile)) total = addCapped(total, static_cast<uint64_t>(info->size));
  for (const auto& site : cfg.Sites) {
    if (!site.Enabled || site.Root.empty()) continue;
    // Counted as the backup will read it: beneath the root opened by the
    // same rule, so a root the backup skips counts nothing.
    auto root = fs::RootFolder::open(site.Root);
    if (!root) continue;
    (void)fs::walkTreeAt(root->fd(), site.Root, [&](fs::WalkedFile& item) -> Status {
      total = addCapped(total, kHeaderBytes + static_cast<uint64_t>(item.meta.size));
      return {};
    });
  }
  return total;
}

// The device of path or of its nearest folder that exists.
std::optional<uint64_t> deviceOf(std::string path) {
  for (;;) {
    if (auto info = fs::statPath(path)) return info->device;
    std::string up = fs::parentDir(path);
    if (up == path || up.empty() || up == ".") return std::nullopt;
    path = std::move(up);
  }
}

// Whether a restored site's files may land on the data folder's file
// system: the default site folder or a configured root lies there.
bool sitesShareFileSystem(const config::Config& cfg, const platform::Paths& paths) {
  auto data = deviceOf(paths.Data);
  if (!data) return true;
  if (deviceOf(paths.WWWDir()) == data) return true;
  for (const auto& site : cfg.Sites) {
    if (!site.Root.empty() && deviceOf(site.Root) == data) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> removeBackupLeftovers(const std::string& dir) {
  std::vector<std::string> removed;
  auto names = fs::listNames(dir);
  if (!names) return removed;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    auto info = fs::lstatPath(dir + "/" + name);
    if (!info || info->link) continue;
    const bool workFolder = info->dir && (name.starts_with(kStagingPrefix) || name.starts_with(kRestorePrefix));
    const bool partial = info->regular && name.ends_with(backup::kPartSuffix);
    if (!workFolder && !partial) continue;
    fs::removeTree(dir + "/" + name);
    removed.push_back(name);
  }
  return removed;
}

std::string Agent::backupsDir() const { return platform::joinPath(paths_.Data, "backups"); }

Status Agent::checkRestoreSize(int fd, const std::string& archivePath, const config::Config& live) const {
  uint64_t siteBytes = 0;
  auto size = backup::unpackedSize(fd, archivePath, "www/", &siteBytes);
  if (!size) return wrap(size.error(), "extract");
  auto free = fs::freeSpace(paths_.Data);
  if (!free) return wrap(free.error(), "free space for the restore");
  const uint64_t usable = *free - *free / kFreeSpaceReserveDivisor;
  // The data folder holds the unpacked copy and the safety backup at once;
  // site files written beside their targets take their room again where
  // the sites live on the same file system.
  const uint64_t safety = safetyBackupEstimate(live, paths_.ConfigFile());
  const uint64_t sites = sitesShareFileSystem(live, paths_) ? siteBytes : 0;
  const uint64_t need = addCapped(addCapped(*size, safety), sites);
  if (need > usable) {
    return fail(ErrorKind::Invalid,
                "archive {} unpacks to {} bytes; with the safety backup ({} bytes) and the site files written "
                "beside the live ones ({} bytes) the restore needs {} bytes, more than the {} bytes free for it "
                "(the free space of the file system holding {}, less 5 %); free some space first",
                baseName(archivePath), *size, safety, sites, need, usable, paths_.Data);
  }
  return {};
}

Result<std::string> Agent::backupNow() {
  auto written = writeBackup();
  if (!written) return std::unexpected(written.error());
  return written->Path;
}

Result<BackupWritten> Agent::writeBackup(std::string_view spare) {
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
  // Each site root is opened once and packed beneath that descriptor. A
  // root reached through a link that another account can change (a site's
  // code could point it at the data folder) is skipped like a missing one.
  std::vector<fs::RootFolder> roots;
  roots.reserve(cfg.Sites.size());
  for (const auto& site : cfg.Sites) {
    if (!site.Enabled) continue;
    auto root = fs::RootFolder::open(site.Root);
    if (!root) {
      if (!root.error().is(ErrorKind::NotFound)) {
        log_.warn(kSkippingSite, {{"site", site.Name}, {"err", root.error().message()}});
      }
      continue;
    }
    roots.push_back(std::move(*root));
    sources.push_back({"www/" + site.Name, site.Root, roots.back().fd()});
  }

  NameClaim claim(dir);
  backup::Manager m{dir};
  auto path = m.Write(claim.name(), sources);
  if (!path) return std::unexpected(path.error());
  if (cfg.Backup.Retention > 0) (void)m.Prune(kArchivePrefix, cfg.Backup.Retention, spare);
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

  if (auto st = checkRestoreSize(file->fd(), *path, snapshot()); !st) return std::unexpected(st.error());

  if (auto st = fs::ensurePrivateDir(dir, backup::kDirMode); !st) return std::unexpected(st.error());
  auto workPath = fs::makeTempDir(dir, std::string(kRestorePrefix) + backup::Stamp() + "-");
  if (!workPath) return std::unexpected(workPath.error());
  WorkDir work(*workPath);
  backup::ArchivedEntries archived;
  if (auto st = backup::extractFd(file->fd(), *path, work.path(), &archived); !st) return wrap(st.error(), "extract");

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
  // Each destination root is opened once, here: the checks below and the
  // writes after the safety backup go through the same descriptor, so a
  // root swapped for a link meanwhile changes nothing. A root that does
  // not exist yet is made after the safety backup.
  struct SiteTree {
    std::string name;
    std::string dest;
    std::optional<fs::RootFolder> root;
  };
  std::vector<SiteTree> siteTrees;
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
      SiteTree tree{name, dest, std::nullopt};
      if (auto opened = fs::RootFolder::open(dest)) {
        if (auto st = checkTree(wwwRoot + "/" + name, *opened); !st) return wrap(st.error(), "restore site {}", name);
        tree.root = std::move(*opened);
      } else if (!opened.error().is(ErrorKind::NotFound)) {
        return wrap(opened.error(), "restore site {}", name);
      }
      siteTrees.push_back(std::move(tree));
    }
  }

  // Without a way back nothing is changed. The archive being restored is
  // spared by the safety backup's pruning, whatever the retention.
  RestoreReport report;
  const bool inBackups = fs::parentDir(*path) == dir;
  auto safety = writeBackup(inBackups ? baseName(*path) : std::string());
  if (!safety) return wrap(safety.error(), "safety backup");
  report.preBackup = baseName(safety->Path);
  // Tests stop here to swap a checked root for a link.
  fs::pausePoint("restore-after-safety-backup");
  // From here on parts change one after another; a failure says what the
  // way back is and how far the restore got.
  auto stopped = [&](const Error& cause) {
    const std::string& safety = report.preBackup;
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

  const SiteAccounts accounts = SiteAccounts::forRestore();
  for (auto& tree : siteTrees) {
    auto failed = [&](const Error& cause) {
      return stopped(Error::wrap(fmt::format("restore site {}", tree.name), cause));
    };
    if (!tree.root) {
      auto made = fs::RootFolder::open(tree.dest, true, kSiteFolderMode);
      if (!made) return failed(made.error());
      tree.root = std::move(*made);
    }
    if (auto st = copyTree(wwwRoot + "/" + tree.name, *tree.root, archived, "www/" + tree.name, accounts); !st) {
      return failed(st.error());
    }
    report.Sites.push_back(tree.name);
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
