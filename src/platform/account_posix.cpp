// Accounts and ownership on POSIX: the password and group databases, stat
// and chown.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/account.h"

namespace qova::platform {

namespace fs = std::filesystem;

Result<Account> lookupAccount(const std::string& name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings of pw point into buf, so buf must outlive their use. ERANGE means only that the
  // entry did not fit, and the query is repeated with twice the room.
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  // getpwnam_r reports a missing name as success with found left null, so both are tested. A
  // failing database and an unknown name give the caller the same error.
  if (rc != 0 || found == nullptr) return fail(unknownAccount(name));

  Account acc{.name = name, .uid = pw.pw_uid, .gid = pw.pw_gid, .groups = {}};
  std::vector<gid_t> groups(64);
  // n goes in as the room available and comes back as a count: the groups stored on success, the
  // groups needed on failure.
  int n = static_cast<int>(groups.size());
  while (::getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
    // n now holds the number needed; grow at least a little so a list that
    // changes meanwhile cannot loop forever on the same size.
    groups.resize(std::max(static_cast<size_t>(n), groups.size() + 16));
    // n must be set to the real size again before the next call. With 64 slots and 100 groups, n
    // comes back as 100 and the list grows to max(100, 80) = 100; with 70 groups it grows to 80,
    // and n has to say 80.
    n = static_cast<int>(groups.size());
  }
  // Only the first n slots were filled; the rest of the vector is spare room. The list includes
  // the primary group, which getgrouplist adds from the gid it is given.
  for (int i = 0; i < n; ++i) acc.groups.push_back(groups[static_cast<size_t>(i)]);
  return acc;
}

namespace {

// The walk of checkTraversable; with missingOk, the walk ends without error
// at the first folder that does not exist.
Status walkTraversable(const std::string& dir, const std::string& account, bool missingOk) {
  auto acc = lookupAccount(account);
  if (!acc) return fail(acc.error());
  std::error_code ec;
  // Made absolute so that the walk starts at the root folder, and ".." is taken out of the text
  // alone, without looking at links on disk.
  fs::path target = fs::absolute(fs::path(dir), ec).lexically_normal();
  if (ec) return fail(sysError(fmt::format("folder {}", quote(dir)), ec.value()));
  fs::path walked;
  // For /srv/site the loop looks at /, then /srv, then /srv/site, and the error names the first
  // folder that stops the account.
  for (const auto& part : target) {
    walked /= part;
    struct stat st {};
    // stat follows links, so the owner and mode judged are those of the folder a link leads to,
    // not of the link.
    if (::stat(walked.c_str(), &st) != 0) {
      // Only a missing entry ends the walk early; a folder that this process may not look into is
      // still an error.
      if (missingOk && errno == ENOENT) return {};
      return fail(sysError(fmt::format("folder {}", quote(walked.string())), errno));
    }
    // A file as the last element needs no search bit. A file in the middle is caught by the next
    // stat, which fails with ENOTDIR, also when missingOk is set.
    if (!S_ISDIR(st.st_mode)) continue;
    if (!mayTraverse(*acc, st.st_uid, st.st_gid, st.st_mode)) {
      // The mask drops the file type bits, so a folder with st_mode 040750 is shown as 0750.
      return fail(ErrorKind::Permission, "folder {} is not traversable by {} (mode {:04o})", quote(walked.string()),
                  account, st.st_mode & 07777);
    }
  }
  return {};
}

}  // namespace

Status checkTraversable(const std::string& dir, const std::string& account) {
  return walkTraversable(dir, account, false);
}

// For a path whose end is still to be made: success says only that the part existing now can be
// passed, and nothing about folders created later.
Status checkTraversableSoFar(const std::string& dir, const std::string& account) {
  return walkTraversable(dir, account, true);
}

namespace {

// Whether `acc` can start `file`: every folder on the way to it, and to the
// file a link resolves to, may be passed, and the file has its execute bit.
Status mayRun(const Account& acc, const std::string& file) {
  std::error_code ec;
  // canonical resolves every link and fails when the file does not exist, so from here on real
  // names an actual entry.
  const fs::path real = fs::canonical(file, ec);
  if (ec) return fail(sysError(fmt::format("program {}", quote(file)), ec.value()));
  // Both routes count. If /usr/local/bin/tool links to /opt/tool/bin/tool, the account must get
  // through /usr/local/bin to reach the link and through /opt/tool/bin to reach the program.
  for (const fs::path& folder : {fs::absolute(file, ec).lexically_normal().parent_path(), real.parent_path()}) {
    if (auto st = checkTraversable(folder.string(), acc.name); !st) return st;
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return fail(sysError(fmt::format("program {}", quote(file)), errno));
  // The execute bit of a file is the same bit as the search bit of a folder, so mayTraverse
  // answers for both. The test for a regular file comes first because a folder with that bit would
  // pass as a program.
  if (!S_ISREG(st.st_mode) || !mayTraverse(acc, st.st_uid, st.st_gid, st.st_mode)) {
    return fail(ErrorKind::Permission, "program {} is not executable by {} (mode {:04o})", quote(real.string()),
                acc.name, st.st_mode & 07777);
  }
  return {};
}

}  // namespace

// Finds the program as the given account would have to reach it, not as this process does: a hit
// on the PATH that the account cannot run is passed over and the search goes on.
Result<std::string> lookPathFor(const std::string& name, const std::string& account) {
  auto acc = lookupAccount(account);
  if (!acc) return fail(acc.error());
  // A name with a slash is a path and is not searched for. It is returned as given, so a relative
  // one stays relative to the working folder.
  if (name.find('/') != std::string::npos) {
    if (auto st = mayRun(*acc, name); !st) return std::unexpected(st.error());
    return name;
  }
  const char* pathEnv = std::getenv("PATH");
  std::vector<std::string> skipped;
  for (const auto& entry : split(pathEnv != nullptr ? pathEnv : "", ":")) {
    // An empty or relative PATH entry would depend on the working folder, so only absolute ones
    // are searched. An unset PATH counts as an empty one and ends in NotFound.
    if (entry.empty() || entry.front() != '/') continue;
    const std::string candidate = (fs::path(entry) / name).string();
    struct stat st {};
    // Entries that nobody could execute are dropped silently here, so skipped holds just the
    // programs refused to this account and the final message stays useful.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (mayRun(*acc, candidate)) return candidate;
    skipped.push_back(candidate);
  }
  if (skipped.empty()) return fail(ErrorKind::NotFound, "no {} on the PATH that {} can run", quote(name), account);
  return fail(ErrorKind::NotFound, "no {} on the PATH that {} can run (skipped: {})", quote(name), account,
              join(skipped, ", "));
}

// Makes the path if needed, then gives it to the account and its primary group; something already
// there changes owner too. Of several folders made on the way, only the last is handed over, and
// the ones above it keep the owner they were created with.
Status handOver(const std::string& path, const std::string& account, PathKind kind) {
  auto acc = lookupAccount(account);
  if (!acc) return fail(acc.error());
  if (kind == PathKind::Folder) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(sysError(fmt::format("mkdir {}", path), ec.value()));
  } else {
    // O_CREAT without O_TRUNC: an existing file keeps what it holds.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(sysError(fmt::format("create {}", path), errno));
    ::close(fd);
  }
  if (::chown(path.c_str(), static_cast<uid_t>(acc->uid), static_cast<gid_t>(acc->gid)) != 0) {
    return fail(sysError(fmt::format("chown {}", path), errno));
  }
  return {};
}

Status giveGroup(const std::string& path, const std::string& account) {
  auto acc = lookupAccount(account);
  if (!acc) return fail(acc.error());
  // A uid of -1 tells chown to leave the owner alone, so only the group changes.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(acc->gid)) != 0) {
    return fail(sysError(fmt::format("chown {}", path), errno));
  }
  return {};
}

// Goes from the path to its numeric owner and from there to a name. stat follows a link, so the
// answer is the owner of what it points to.
Result<std::string> ownerAccount(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError(fmt::format("stat {}", path), errno));
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = ::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) {
    return fail(ErrorKind::NotFound, "owner {} of {} has no account", st.st_uid, path);
  }
  return std::string(pw.pw_name);
}

// Has three outcomes: an error, a success holding nothing when the entry does not exist, and a
// success with facts. lstat describes a link itself, so folder is false for a link to a folder.
Result<std::optional<PathFacts>> pathFacts(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<PathFacts>();
    return fail(sysError(fmt::format("stat {}", path), errno));
  }
  return std::optional<PathFacts>(PathFacts{.folder = S_ISDIR(st.st_mode),
                                            .link = S_ISLNK(st.st_mode),
                                            .mode = static_cast<uint32_t>(st.st_mode & 07777),
                                            .owner = static_cast<int64_t>(st.st_uid)});
}

// The effective id is the one the kernel uses for permission checks.
int64_t currentUserId() { return static_cast<int64_t>(::geteuid()); }

// Nothing is returned both for an id without an account and for a failed query; callers cannot
// tell them apart.
std::optional<std::string> accountName(int64_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(pw.pw_name);
}

// An id without an account is shown as its digits, so 4242 becomes "4242".
std::string userName(int64_t uid) { return accountName(uid).value_or(std::to_string(uid)); }

std::optional<std::string> groupName(int64_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  // The member list of a group is stored in buf as well, so a large group can need several
  // doublings.
  while ((rc = ::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(gr.gr_name);
}

// The reverse of groupName, with the same growing buffer and the same empty result for unknown and
// failed.
std::optional<int64_t> groupId(const std::string& name) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return static_cast<int64_t>(gr.gr_gid);
}

Status setMode(const std::string& path, uint32_t mode) {
  // O_NOFOLLOW|O_PATH would not allow fchmod; check the kind first instead.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError(fmt::format("chmod {}", path), errno));
  // chmod follows links and would change the target's mode, so a link is refused.
  if (S_ISLNK(st.st_mode)) return fail(ErrorKind::Invalid, "chmod {}: is a symbolic link", path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fail(sysError(fmt::format("chmod {}", path), errno));
  }
  return {};
}

}  // namespace qova::platform
