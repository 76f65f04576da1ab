#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

namespace qova::store {

namespace {

// The database and its journal companions hold password hashes, session
// tokens and node tokens: owner only.
constexpr mode_t kFileMode = 0600;
constexpr const char* kCompanions[] = {"", "-wal", "-shm"};

void restrictModes(const std::string& path) {
  for (const char* suffix : kCompanions) {
    std::string file = path + suffix;
    // A failure (the companion does not exist yet) is harmless: SQLite makes
    // the companions with the main file's mode.
    (void)::chmod(file.c_str(), kFileMode);
  }
}

// Creates a missing database file with mode 0600 before SQLite does, so the
// file never exists with wider rights, whatever the process's umask.
Status createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(sysError(path, errno));
  }
  ::close(fd);
  return {};
}

// Only a missing file starts a new installation. An empty one beside other
// state of the installation (its API token, its configuration) is what a
// truncation or a full disk left of the real database: opening it as new
// would drop every account, session and audit entry without a word and
// hand out a fresh setup code. The file's own journal companions do not
// count, unless the write-ahead journal holds something.
Status refuseEmptyBesideState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return {};
  namespace fs = std::filesystem;
  const fs::path file(path);
  const std::string name = file.filename().string();
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  std::vector<std::string> others;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (other == name || other == name + "-shm") continue;
    std::error_code sizeEc;
    if (other == name + "-wal" && fs::file_size(it->path(), sizeEc) == 0 && !sizeEc) continue;
    others.push_back(other);
  }
  if (ec) return fail("{}: the file is empty and its folder cannot be read ({})", path, ec.message());
  if (others.empty()) return {};
  std::sort(others.begin(), others.end());
  return fail(
      "{}: the file is empty, but {} lies beside it: the state database of this installation is damaged; restore it "
      "from a backup",
      path, others.front());
}

// The connection settings that every use relies on.
constexpr std::string_view kSetup =
    "PRAGMA foreign_keys = ON;"
    // Takes effect only on a new, empty file. Each log batch rewrites most
    // leaf pages of the request-id index (random ids, plus the prune at the
    // low end); larger pages make that a quarter as many page writes.
    "PRAGMA page_size = 16384;"
    // A multi-row insert or the prune's delete inside a transaction keeps a
    // statement journal; in memory it costs no file writes.
    "PRAGMA temp_store = MEMORY;"
    // Log batches dirty many scattered pages; a larger write-ahead journal
    // between checkpoints (8192 pages) lets a page rewritten by several
    // batches be copied into the file once. After a checkpoint the journal
    // file is cut back to the limit so it does not keep its peak size.
    "PRAGMA wal_autocheckpoint = 8192;"
    "PRAGMA journal_size_limit = 67108864;"
    // Room for the working set of the log index (at most 50,000 rows in
    // service), so batch inserts and searches stay in memory; reads of a
    // larger file go through a memory map instead of one system call per
    // page, which is what keeps a full-text scan of the index fast.
    "PRAGMA cache_size = -32768;"
    "PRAGMA mmap_size = 268435456;";

// Every commit reaches the disk before it is reported: the fleet's term and
// vote must survive a power cut. Set on open rather than left to how the
// SQLite library was built; only log-line batches relax it, for their own
// transaction (see inLogTransaction).
constexpr std::string_view kDurableSync = "PRAGMA synchronous = FULL";
constexpr std::string_view kRelaxedSync = "PRAGMA synchronous = NORMAL";

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> s(new Store());
  s->path_ = path;
  auto opened = [&]() -> Status {
    if (auto st = refuseEmptyBesideState(path); !st) return st;
    if (auto st = createPrivate(path); !st) return st;
    restrictModes(path);
    auto onFile = [&](const Error& e) { return std::unexpected(Error::wrap(path, e)); };
    if (auto st = s->conn_.open(path); !st) return onFile(st.error());
    sqlite3_busy_timeout(s->conn_.raw(), 5000);
    if (auto st = s->conn_.exec(kSetup); !st) return onFile(st.error());
    if (auto st = s->conn_.exec(kDurableSync); !st) return onFile(st.error());
    // Before anything is written (the switch to WAL rewrites the header).
    if (auto st = s->checkOurs(); !st) return st;
    // journal_mode answers the mode in force; anything but "wal" means the
    // file could not be switched (a foreign or damaged file says so here).
    auto mode = s->conn_.prepare("PRAGMA journal_mode = WAL");
    if (!mode) return onFile(mode.error());
    auto row = mode->step();
    if (!row) return onFile(row.error());
    std::string got = *row ? mode->text(0) : "";
    if (got != "wal") return fail("{}: journal mode is {} instead of wal", path, got.empty() ? "unknown" : got);
    restrictModes(path);
    return {};
  }();
  if (!opened) {
    s->conn_.close();
    return wrap(opened.error(), "open sqlite");
  }
  if (auto st = s->migrate(); !st) {
    s->conn_.close();
    return std::unexpected(st.error());
  }
  restrictModes(path);
  return s;
}

Store::~Store() {
  std::lock_guard lock(mu_);
  conn_.close();
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  conn_.close();
  return {};
}

void Store::setClock(Clock clock) { clock_ = std::move(clock); }

std::string Store::now() const { return rfc3339(clock_ ? clock_() : std::chrono::system_clock::now()); }

Status Store::usable() const {
  if (!conn_.isOpen()) return fail("database is closed");
  return {};
}

Status Store::inTransaction(const std::function<Status()>& body) {
  if (auto st = usable(); !st) return st;
  if (auto st = conn_.exec("BEGIN IMMEDIATE"); !st) return st;
  if (auto st = body(); !st) {
    (void)conn_.exec("ROLLBACK");
    return st;
  }
  if (auto st = conn_.exec("COMMIT"); !st) {
    (void)conn_.exec("ROLLBACK");
    return st;
  }
  return {};
}

Status Store::inLogTransaction(const std::function<Status()>& body) {
  if (auto st = usable(); !st) return st;
  // The switch is refused inside a transaction, so it brackets BEGIN and
  // COMMIT. In write-ahead mode NORMAL still keeps the file consistent; a
  // power cut can only drop the newest log batches, which are a copy of the
  // servers' own log files.
  if (auto st = conn_.exec(kRelaxedSync); !st) return st;
  Status result = inTransaction(body);
  if (auto st = conn_.exec(kDurableSync); !st) {
    // Never let a later write commit with the relaxed setting: a store that
    // cannot restore it stops instead.
    conn_.close();
    return wrap(st.error(), "restore synchronous commits");
  }
  return result;
}

Result<int64_t> Store::syncLevel() {
  std::lock_guard lock(mu_);
  auto row = oneLocked<int64_t>("PRAGMA synchronous", [](const Stmt& q) { return q.integer(0); });
  if (!row) return std::unexpected(row.error());
  return row->value_or(-1);
}

// ---- settings ----

Result<std::optional<std::string>> Store::GetSetting(std::string_view key) {
  std::lock_guard lock(mu_);
  return oneLocked<std::string>(
      "SELECT value FROM settings WHERE key = ?", [](const Stmt& q) { return q.text(0); }, key);
}

Status Store::SetSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  return setSettingLocked(key, value);
}

Status Store::setSettingLocked(std::string_view key, std::string_view value) {
  return execLocked(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, now());
}

Status Store::deleteSettingsByPrefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  return execLocked("DELETE FROM settings WHERE substr(key, 1, ?) = ?", static_cast<int64_t>(prefix.size()), prefix);
}

Result<std::map<std::string, std::string>> Store::ListSettingsByPrefix(std::string_view prefix) {
  // The prefix is matched literally: LIKE's own wildcards and the escape
  // character are escaped, then one '%' is appended.
  std::string pattern;
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  std::lock_guard lock(mu_);
  using Pair = std::pair<std::string, std::string>;
  auto rows = listLocked<Pair>(
      "SELECT key, value FROM settings WHERE key LIKE ? ESCAPE '\\'",
      [](const Stmt& q) { return Pair(q.text(0), q.text(1)); }, pattern);
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, std::string>(rows->begin(), rows->end());
}

// ---- audit log ----

Status Store::AddAudit(std::string_view actor, std::string_view action, std::string_view detail) {
  std::lock_guard lock(mu_);
  return execLocked("INSERT INTO audit_log (ts, actor, action, detail) VALUES (?, ?, ?, ?)", now(), actor, action,
                    detail);
}

Result<std::vector<AuditEntry>> Store::ListAudit(int64_t limit) {
  if (limit < 1 || limit > 1000) limit = 100;
  std::lock_guard lock(mu_);
  return listLocked<AuditEntry>(
      "SELECT id, ts, actor, action, detail FROM audit_log ORDER BY id DESC LIMIT ?",
      [](const Stmt& q) {
        return AuditEntry{q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4)};
      },
      limit);
}

// ---- component rollback ----

Status Store::SetRollback(std::string_view component, std::string_view selector, std::string_view version) {
  std::lock_guard lock(mu_);
  return execLocked(
      "INSERT INTO rollback (component, selector, version) VALUES (?, ?, ?) "
      "ON CONFLICT(component) DO UPDATE SET selector = excluded.selector, version = excluded.version",
      component, selector, version);
}

std::optional<Rollback> Store::GetRollback(std::string_view component) {
  std::lock_guard lock(mu_);
  auto row = oneLocked<Rollback>(
      "SELECT selector, version FROM rollback WHERE component = ?",
      [](const Stmt& q) {
        return Rollback{q.text(0), q.text(1)};
      },
      component);
  if (!row) return std::nullopt;
  return *row;
}

Status Store::ClearRollback(std::string_view component) {
  std::lock_guard lock(mu_);
  return execLocked("DELETE FROM rollback WHERE component = ?", component);
}

}  // namespace qova::store
