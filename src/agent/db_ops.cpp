// Operations on the databases and login roles of a managed database server:
// connection facts, lists, create, drop, roles, dumps and imports. They run
// the server's tools outside every lock of the daemon and never touch the
// configuration. Dumps hold a database's whole content: they live in the
// owner-only `backups` folder and are owner-only files from their creation.
#include <algorithm>
#include <filesystem>

#include "agent/agent.h"
#include "backup/backup.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "database/db.h"
#include "platform/account.h"
#include "platform/fs.h"

namespace qova::agent {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kDumpSuffix = ".sql";
constexpr std::string_view kImportPrefix = ".import-";
constexpr size_t kPasswordBytes = 12;

// A private folder removed with everything in it on every way out.
class ScratchDir {
 public:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  ~ScratchDir() { fs::removeTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The error with the tool output it quotes cut to kToolOutputLimit bytes: a
// failed replay may echo whole lines of the dump.
Error bounded(const Error& e) {
  const std::string& text = e.message();
  if (text.size() <= kToolOutputLimit) return e;
  size_t cut = kToolOutputLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // never inside a character
  return Error(fmt::format("{}\n... ({} more bytes of output left out)", text.substr(0, cut), text.size() - cut),
               e.kind());
}

bool isSystemDatabase(std::string_view engine, std::string_view name) {
  if (engine == database::kMariaDB) return database::isMariaDBSystemSchema(name);
  return database::isPostgresSystemDatabase(name);
}

// Where a dump named by the caller lies: an absolute path, or a bare file
// name inside the backups folder. Anything relative to the daemon's own
// folder means nothing to the caller and is refused.
Result<std::string> dumpLocation(const std::string& backups, const std::string& dump) {
  if (!dump.empty() && dump.front() == '/') return dump;
  bool bare = !dump.empty() && dump.front() != '.' && dump.find('/') == std::string::npos &&
              dump.find('\\') == std::string::npos;
  if (!bare) {
    return fail(ErrorKind::Invalid,
                "dump file: {} is neither an absolute path nor the name of a file in the backups folder", quote(dump));
  }
  return backups + "/" + dump;
}

// Opens the dump the daemon may read for the caller: the file the path
// names (no link as its last element; links above it are resolved), a
// regular file that only root, this daemon's user or the engine's service
// account can have written, checked on the open file itself.
Result<fs::File> openDump(const std::string& path, std::string_view engine) {
  auto info = fs::lstatPath(path);
  if (!info) return wrap(info.error(), "dump file");
  if (info->link) return fail(ErrorKind::Permission, "dump file: refusing {}: it is a symbolic link", path);
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(path, ec).string();
  if (ec) return fail(Error::wrap("dump file", sysError(fmt::format("resolve {}", path), ec.value())));
  fs::FileMeta meta;
  auto file = fs::openRegular(resolved, &meta);
  if (!file) return wrap(file.error(), "dump file");
  std::string account(database::serviceAccount(engine));
  auto service = platform::lookupAccount(account);
  bool trusted = meta.uid == 0 || meta.uid == fs::currentUid() || (service && meta.uid == service->uid);
  if (!trusted) {
    return fail(ErrorKind::Permission, "dump file: refusing {}: owned by uid {} (want root or the {} account)",
                resolved, meta.uid, account);
  }
  if ((meta.perm & 022) != 0) {
    return fail(ErrorKind::Permission, "dump file: refusing {}: writable by group or others", resolved);
  }
  return file;
}

// Copies the open dump into a new owner-only file: the server reads this
// copy, so nothing can change or swap the file between check and use.
Status copyDump(fs::File& from, const std::string& source, const std::string& to) {
  auto out = fs::createExclusive(to, backup::kFileMode);
  if (!out) return std::unexpected(out.error());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = fs::readSome(from.fd(), buf.data(), buf.size(), source);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = fs::writeAll(out->fd(), buf.data(), *n, to); !st) return st;
  }
  return out->close(to);
}

}  // namespace

Result<std::string> genPassword() { return randomHexChars(2 * kPasswordBytes); }

std::string dumpFileName(const std::string& db, bool preimport, std::chrono::system_clock::time_point t) {
  return fmt::format("{}-{}{}{}", db, preimport ? "preimport-" : "", fileStamp(t), kDumpSuffix);
}

Result<std::unique_ptr<database::DB>> Agent::dbServer(const std::string& engine) {
  syncForRead();
  return orch_->DBManager(engine);
}

Result<wire::DBInfo> Agent::dbInfo(const std::string& engine) {
  auto db = dbServer(engine);
  if (!db) return std::unexpected(db.error());
  auto info = (*db)->Info();
  if (!info) return std::unexpected(info.error());
  return wire::DBInfo{info->Engine, info->Host, info->Port, info->Superuser, info->Password, info->DataDir};
}

Result<std::vector<std::string>> Agent::dbList(const std::string& engine) {
  auto db = dbServer(engine);
  if (!db) return std::unexpected(db.error());
  return (*db)->ListDatabases();
}

Status Agent::dbCreate(const std::string& engine, const std::string& name, const std::string& owner) {
  auto db = dbServer(engine);
  if (!db) return std::unexpected(db.error());
  if (auto st = database::validIdent(name); !st) return st;
  if (!owner.empty()) {
    if (auto st = database::validIdent(owner); !st) return st;
  }
  if (auto st = (*db)->CreateDatabase(name, owner); !st) return st;
  audit("db.create", fmt::format("{} ({})", name, (*db)->Engine()));
  return {};
}

Status Agent::dbDrop(const std::string& engine, const std::string& name) {
  auto db = dbServer(engine);
  if (!db) return std::unexpected(db.error());
  if (auto st = database::validIdent(name); !st) return st;
  if (auto st = (*db)->DropDatabase(name); !st) return st;
  audit("db.drop", fmt::format("{} ({})", name, (*db)->Engine()));
  return {};
}

Result<std::vector<std::string>> Agent::dbUsers(const std::string& engine) {
  auto db = dbServer(engine);
  if (!db) return std::unexpected(db.error());
  return (*db)->ListRoles();
}

Result<std::string> Agent::dbUserAdd(const std::string& engine, const std::string& name, const std::string& password) {
  auto db = dbServer(engine);
  if (!db) return std::unexpected(db.error());
  if (auto st = database::validIdent(name); !st) return std::unexpected(st.error());
  std::string secret = password;
  if (secret.empty()) {
    auto generated = genPassword();
    if (!generated) return std::unexpected(generated.error());
    secret = std::move(*generated);
  }
  if (auto st = (*db)->CreateRole(name, secret); !st) return std::unexpected(st.error());
  audit("db.user.add", fmt::format("{} ({})", name, (*db)->Engine()));
  return secret;
}

Result<std::string> Agent::dbBackup(const std::string& engine, const std::string& name) {
  auto db = dbServer(engine);
  if (!db) return std::unexpected(db.error());
  // The name becomes part of a file name: checked before anything is made.
  if (auto st = database::validIdent(name); !st) return std::unexpected(st.error());
  const std::string dir = backupsDir();
  if (auto st = fs::ensurePrivateDir(dir, backup::kDirMode); !st) return std::unexpected(st.error());
  std::string path = dir + "/" + dumpFileName(name, false, std::chrono::system_clock::now());
  Status st = fs::touchPrivate(path, backup::kFileMode);
  if (st) st = (*db)->Backup(name, path);
  if (!st) {
    (void)fs::removeFile(path);  // half a dump must never pass for one
    return std::unexpected(bounded(st.error()));
  }
  audit("db.backup", fmt::format("{} ({})", name, (*db)->Engine()));
  return path;
}

Result<std::string> Agent::dbImport(const std::string& engine, const std::string& name, const std::string& dump) {
  // The engine's output quotes the lines it could not parse, bytes of the
  // dump among them: the whole error goes to the log, and the route decides
  // how much of it the caller sees.
  auto result = [&]() -> Result<std::string> {
    auto db = dbServer(engine);
    if (!db) return std::unexpected(db.error());
    if (auto st = database::validIdent(name); !st) return std::unexpected(st.error());
    const std::string server = (*db)->Engine();
    if (isSystemDatabase(server, name)) {
      return fail(ErrorKind::Invalid, "database {} is a system database and is never imported over", quote(name));
    }
    const std::string dir = backupsDir();
    auto location = dumpLocation(dir, dump);
    if (!location) return std::unexpected(location.error());
    auto source = openDump(*location, server);
    if (!source) return std::unexpected(source.error());

    // An existing database is replaced only after a safety dump of it, so
    // whether it exists must be known.
    auto names = (*db)->ListDatabases();
    if (!names) return std::unexpected(Error::wrap("list databases before import", bounded(names.error())));
    if (auto st = fs::ensurePrivateDir(dir, backup::kDirMode); !st) return std::unexpected(st.error());
    std::string safety;
    if (std::find(names->begin(), names->end(), name) != names->end()) {
      safety = dir + "/" + dumpFileName(name, true, std::chrono::system_clock::now());
      Status st = fs::touchPrivate(safety, backup::kFileMode);
      if (st) st = (*db)->Backup(name, safety);
      if (!st) {
        (void)fs::removeFile(safety);
        return std::unexpected(Error::wrap("safety backup before import", bounded(st.error())));
      }
    }

    auto scratch = fs::makeTempDir(dir, std::string(kImportPrefix));
    if (!scratch) return std::unexpected(scratch.error());
    ScratchDir work(*scratch);
    std::string copy = work.path() + "/" + name + std::string(kDumpSuffix);
    if (auto st = copyDump(*source, *location, copy); !st) return std::unexpected(Error::wrap("dump file", st.error()));
    // Loaded as the superuser, the dump's tables are handed to the
    // database's owner: the role the database was made for can use them.
    if (auto st = (*db)->importDump(name, copy); !st) return std::unexpected(bounded(st.error()));
    audit("db.import", fmt::format("{} <- {} ({})", name, dump, server));
    return safety;
  }();
  if (!result) {
    log_.warn("db import failed", {{"database", name}, {"file", dump}, {"error", result.error().message()}});
  }
  return result;
}

}  // namespace qova::agent
