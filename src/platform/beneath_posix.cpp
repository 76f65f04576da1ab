// Work beneath an opened folder over openat2 and the *at() calls; see
// beneath.h. Every entry is found relative to the root's descriptor with no
// link followed; the last element of a step that changes an entry
// (mkdirat, unlinkat, renameat, fstatat) is named relative to its folder's
// descriptor, which none of those calls resolves through a link.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/beneath.h"
#include "platform/fs_common.h"
#include "platform/fs_posix.h"

namespace qova::platform::fs {
namespace {

constexpr int kMaxLinks = 40;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<bool> forcedWalk{false};
// Set once the kernel said it has no openat2: no further tries.
std::atomic<bool> noOpenat2{false};

std::unexpected<Error> sysFail(std::string_view what, const std::string& path, int code) {
  return std::unexpected(sysError(fmt::format("{} {}", what, path), code));
}

std::unexpected<Error> linkMet(const std::string& path) {
  return fail(ErrorKind::Permission, "refusing to follow symbolic link {}", path);
}

std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

EntryFacts factsOf(const struct stat& st) {
  EntryFacts f;
  if (S_ISREG(st.st_mode)) {
    f.kind = EntryFacts::Kind::File;
  } else if (S_ISDIR(st.st_mode)) {
    f.kind = EntryFacts::Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    f.kind = EntryFacts::Kind::Link;
  }
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.perm = st.st_mode & 07777;
  f.size = st.st_size;
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

// A folder that only root (or this process's own account, when it is not
// root) can change: links in it, and the folder itself, are trusted.
bool ownOnly(const struct stat& st) {
  const uid_t me = ::geteuid();
  return (st.st_uid == 0 || st.st_uid == me) && (st.st_mode & 022) == 0;
}

// The elements of rel; ".." anywhere is refused.
Result<std::vector<std::string>> relParts(const std::string& root, std::string_view rel) {
  auto parts = splitRel(std::string(rel));
  for (const auto& p : parts) {
    if (p == "..") return fail(ErrorKind::Invalid, "{}/{}: leaves its folder", root, rel);
  }
  return parts;
}

// The walk one element at a time: every folder on the way opened with
// O_NOFOLLOW | O_DIRECTORY, the last element with `flags` | O_NOFOLLOW.
Result<File> walkOpen(int rootfd, const std::string& root, const std::vector<std::string>& parts, int flags,
                      unsigned mode) {
  if (parts.empty()) {
    int fd = ::openat(rootfd, ".", flags, mode);
    if (fd < 0) return sysFail("open", root, errno);
    return File(fd);
  }
  File cur;
  int at = rootfd;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int f = last ? (flags | O_NOFOLLOW) : kDirFlags;
    int fd = ::openat(at, parts[i].c_str(), f, mode);
    if (fd < 0) {
      int e = errno;
      const std::string path = root + "/" + joined(parts, i + 1);
      struct stat st {};
      if (e == ELOOP || e == ENOTDIR || e == EMLINK) {
        if (::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return linkMet(path);
        }
      }
      return sysFail("open", path, e);
    }
    cur = File(fd);
    at = cur.fd();
  }
  return cur;
}

// Opens rel beneath rootfd: openat2 where the kernel has it, else the walk.
Result<File> openBeneath(int rootfd, const std::string& root, const std::vector<std::string>& parts, int flags,
                         unsigned mode) {
  if (!forcedWalk.load() && !noOpenat2.load() && !parts.empty()) {
    const std::string rel = joined(parts, parts.size());
    open_how how{};
    // RESOLVE_NO_SYMLINKS refuses a link in the last place too (ELOOP);
    // O_NOFOLLOW would turn that into ENOTDIR for a folder. Only an O_PATH
    // open keeps it, to get the link itself.
    const int own = (flags & O_PATH) != 0 ? flags : (flags & ~O_NOFOLLOW);
    how.flags = static_cast<uint64_t>(own | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return File(static_cast<int>(fd));
      int e = errno;
      if (e == EAGAIN || e == EINTR) continue;  // a rename raced the lookup: look again
      if (e == ENOSYS) noOpenat2.store(true);
      if (e == ENOSYS || e == EPERM || e == EAGAIN) break;
      const std::string path = root + "/" + rel;
      if (e == ELOOP) return linkMet(path);
      if (e == EXDEV) return fail(ErrorKind::Invalid, "{}: leaves its folder", path);
      return sysFail("open", path, e);
    }
  }
  return walkOpen(rootfd, root, parts, flags | O_CLOEXEC, mode);
}

// The folder that holds the last element of parts, and that element.
struct Parent {
  File dir;
  std::string name;
  std::string path;  // the entry's full path, for messages
};

Result<Parent> openParent(int rootfd, const std::string& root, std::string_view rel) {
  auto parts = relParts(root, rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return fail(ErrorKind::Invalid, "{}: the root itself has no folder beneath it", root);
  std::string name = parts->back();
  parts->pop_back();
  auto dir = openBeneath(rootfd, root, *parts, kDirFlags, 0);
  if (!dir) return std::unexpected(dir.error());
  std::string path = root + "/" + joined(*parts, parts->size());
  if (!parts->empty()) path += "/";
  return Parent{std::move(*dir), name, path + name};
}

Status applyOwner(int fd, const Owner& owner, const std::string& path) {
  if (owner.uid < 0 && owner.gid < 0) return {};
  if (::fchownat(fd, "", static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid), AT_EMPTY_PATH) != 0) {
    return sysFail("chown", path, errno);
  }
  return {};
}

// fchmod for a descriptor that may be an O_PATH one: through its /proc
// name, which names the open file itself.
Status applyMode(int fd, unsigned mode, const std::string& path) {
  if (::fchmod(fd, mode) == 0) return {};
  if (errno != EBADF) return sysFail("chmod", path, errno);
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::chmod(self.c_str(), mode) != 0) return sysFail("chmod", path, errno);
  return {};
}

// Opens rel itself, a file or a folder, never a link, for owner and mode
// changes (O_PATH: nothing is read, no device is woken).
Result<File> openEntry(int rootfd, const std::string& root, std::string_view rel, struct stat& st) {
  auto parts = relParts(root, rel);
  if (!parts) return std::unexpected(parts.error());
  auto f = openBeneath(rootfd, root, *parts, O_PATH | O_NOFOLLOW, 0);
  if (!f) return f;
  const std::string path = parts->empty() ? root : root + "/" + joined(*parts, parts->size());
  if (::fstat(f->fd(), &st) != 0) return sysFail("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return linkMet(path);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(ErrorKind::Invalid, "{}: neither a file nor a folder", path);
  }
  return f;
}

Status removeContents(int dirfd, const std::string& path);

// Removes one entry of dirfd, a folder with everything in it.
Status removeEntry(int dirfd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return sysFail("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name.c_str(), kDirFlags);
    if (fd >= 0) {
      File sub(fd);
      if (auto r = removeContents(sub.fd(), path); !r) return r;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      return sysFail("remove", path, errno);
    }
    if (errno != ELOOP && errno != ENOTDIR) return sysFail("open", path, errno);
    // Swapped for a link or a file since: removed as itself below.
  }
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return sysFail("remove", path, errno);
}

Status removeContents(int dirfd, const std::string& path) {
  auto names = sortedNames(dirfd, path);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (auto r = removeEntry(dirfd, name, path + "/" + name); !r) return r;
  }
  return {};
}

}  // namespace

void forceElementWalk(bool on) { forcedWalk.store(on); }

Result<RootFolder> RootFolder::open(const std::string& pathIn, bool create, unsigned mode) {
  if (pathIn.empty() || pathIn.front() != '/') return fail(ErrorKind::Invalid, "open {}: not an absolute path", pathIn);
  const std::string path = cleanPath(pathIn);
  // The folders from "/" down to the current one, each with whether it and
  // every folder above it can be changed by root alone.
  struct Step {
    File dir;
    bool trusted;
  };
  std::vector<Step> stack;
  auto startAtTop = [&]() -> Status {
    stack.clear();
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysFail("open", "/", errno);
    File top(fd);
    struct stat st {};
    if (::fstat(top.fd(), &st) != 0) return sysFail("stat", "/", errno);
    stack.push_back({std::move(top), ownOnly(st)});
    return {};
  };
  if (auto st = startAtTop(); !st) return std::unexpected(st.error());
  std::deque<std::string> todo;
  for (auto& p : splitRel(path)) todo.push_back(std::move(p));
  // The path walked so far as the caller named it, for messages.
  std::string walked;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      walked += "/..";
      continue;
    }
    const std::string here = walked + "/" + name;
    Step& top = stack.back();
    int fd = ::openat(top.dir.fd(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(top.dir.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return sysFail("mkdir", here, errno);
      fd = ::openat(top.dir.fd(), name.c_str(), kDirFlags);
      if (fd >= 0) {
        // The exact mode, whatever the mask took away (also when another
        // writer made it first: it is ours to set up now).
        struct stat made {};
        if (::fstat(fd, &made) == 0 && made.st_uid == ::geteuid() && ::fchmod(fd, mode) != 0) {
          int e = errno;
          ::close(fd);
          return sysFail("chmod", here, e);
        }
      }
    }
    if (fd >= 0) {
      File next(fd);
      struct stat st {};
      if (::fstat(next.fd(), &st) != 0) return sysFail("stat", here, errno);
      const bool trusted = top.trusted && ownOnly(st);
      stack.push_back({std::move(next), trusted});
      walked = here;
      continue;
    }
    int e = errno;
    struct stat lst {};
    if (::fstatat(top.dir.fd(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(lst.st_mode)) {
      return sysFail(create && e == ENOTDIR ? "mkdir" : "open", here, e);
    }
    // A link: followed only when nobody but root could have put it there
    // or changed it.
    if (!top.trusted || !(lst.st_uid == 0 || lst.st_uid == ::geteuid())) {
      return fail(ErrorKind::Permission,
                  "{}: reached through symbolic link {}, which an account other than root can change", path, here);
    }
    if (++links > kMaxLinks) return sysFail("open", path, ELOOP);
    std::string target(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1, '\0');
    ssize_t n = ::readlinkat(top.dir.fd(), name.c_str(), target.data(), target.size());
    if (n < 0) return sysFail("readlink", here, errno);
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target.front() == '/') {
      if (auto st = startAtTop(); !st) return std::unexpected(st.error());
    }
    auto parts = splitRel(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
    walked = here;
  }
  return RootFolder(std::move(stack.back().dir), path);
}

Result<RootFolder> RootFolder::openFolder(std::string_view rel) const {
  auto parts = relParts(path_, rel);
  if (!parts) return std::unexpected(parts.error());
  auto dir = openBeneath(fd(), path_, *parts, kDirFlags, 0);
  if (!dir) return std::unexpected(dir.error());
  return RootFolder(std::move(*dir), pathOf(rel));
}

Result<std::optional<EntryFacts>> RootFolder::stat(std::string_view rel) const {
  auto parts = relParts(path_, rel);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) return sysFail("stat", path_, errno);
    return std::optional<EntryFacts>(factsOf(st));
  }
  auto parent = openParent(fd(), path_, rel);
  if (!parent) {
    if (parent.error().kind() == ErrorKind::NotFound) return std::optional<EntryFacts>();
    return std::unexpected(parent.error());
  }
  struct stat st {};
  if (::fstatat(parent->dir.fd(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<EntryFacts>();
    return sysFail("lstat", parent->path, errno);
  }
  return std::optional<EntryFacts>(factsOf(st));
}

Result<std::vector<FolderEntry>> RootFolder::list(std::string_view rel) const {
  auto dir = openFolder(rel);
  if (!dir) return std::unexpected(dir.error());
  auto names = sortedNames(dir->fd(), dir->path());
  if (!names) return std::unexpected(names.error());
  std::vector<FolderEntry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return sysFail("lstat", dir->path() + "/" + name, errno);
    }
    out.push_back({std::move(name), factsOf(st)});
  }
  return out;
}

Result<File> RootFolder::openRead(std::string_view rel, FileMeta* meta) const {
  auto parts = relParts(path_, rel);
  if (!parts) return std::unexpected(parts.error());
  auto f = openBeneath(fd(), path_, *parts, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!f) return f;
  const std::string path = pathOf(rel);
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "{}: not a regular file", path);
  int flags = ::fcntl(f->fd(), F_GETFL);
  if (flags >= 0) ::fcntl(f->fd(), F_SETFL, flags & ~O_NONBLOCK);
  fillMeta(st, meta);
  return f;
}

Result<NewFile> RootFolder::createFile(std::string_view rel, const WriteOptions& options) const {
  auto parent = openParent(fd(), path_, rel);
  if (!parent) return std::unexpected(parent.error());
  auto suffix = randomHexChars(12);
  if (!suffix) return std::unexpected(suffix.error());
  NewFile out;
  out.temp_ = "." + parent->name + ".qova-" + *suffix;
  out.name_ = parent->name;
  out.path_ = parent->path;
  out.options_ = options;
  const int dirfd = parent->dir.fd();
  int fd = ::openat(dirfd, out.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysFail("create", parentDir(out.path_) + "/" + out.temp_, errno);
  out.dir_ = std::move(parent->dir);
  out.file_ = File(fd);
  out.pending_ = true;
  if (auto st = applyOwner(fd, options.owner, out.path_); !st) return std::unexpected(st.error());
  // After the owner: a change of owner clears set-id bits.
  if (::fchmod(fd, options.mode) != 0) return sysFail("chmod", out.path_, errno);
  return out;
}

void NewFile::discard() {
  if (!pending_) return;
  pending_ = false;
  (void)file_.close(path_);
  ::unlinkat(dir_.fd(), temp_.c_str(), 0);
}

Status NewFile::commit() {
  if (!pending_) return fail(ErrorKind::Invalid, "commit {}: nothing to commit", path_);
  const int dirfd = dir_.fd();
  auto abandon = [&](std::unexpected<Error> e) -> Status {
    discard();
    return e;
  };
  if (options_.sync && ::fsync(file_.fd()) != 0) return abandon(sysFail("sync", path_, errno));
  if (auto st = file_.close(path_); !st) return abandon(std::unexpected(st.error()));
  int rc = 0;
  if (options_.existing == Existing::Replace) {
    rc = ::renameat(dirfd, temp_.c_str(), dirfd, name_.c_str());
  } else {
    rc = ::renameat2(dirfd, temp_.c_str(), dirfd, name_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link fails on an
      // existing name just as well.
      rc = ::linkat(dirfd, temp_.c_str(), dirfd, name_.c_str(), 0);
      if (rc == 0) ::unlinkat(dirfd, temp_.c_str(), 0);
    }
  }
  if (rc != 0) {
    int e = errno;
    discard();
    if (e == EEXIST) return fail(ErrorKind::Exists, "create {}: file exists", path_);
    return sysFail("rename", path_, e);
  }
  pending_ = false;
  if (options_.sync) ::fsync(dirfd);
  return {};
}

Status RootFolder::makeFolder(std::string_view rel, unsigned mode, Owner owner) const {
  auto parent = openParent(fd(), path_, rel);
  if (!parent) return std::unexpected(parent.error());
  const int dirfd = parent->dir.fd();
  // Made closed first: nobody gets in before owner and mode are right.
  if (::mkdirat(dirfd, parent->name.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysFail("mkdir", parent->path, errno);
  }
  int fd = ::openat(dirfd, parent->name.c_str(), kDirFlags);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if (::fstatat(dirfd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return linkMet(parent->path);
    }
    if (e == ENOTDIR) return fail(ErrorKind::Invalid, "mkdir {}: not a directory", parent->path);
    return sysFail("open", parent->path, e);
  }
  File dir(fd);
  if (auto st = applyOwner(fd, owner, parent->path); !st) return st;
  if (::fchmod(fd, mode) != 0) return sysFail("chmod", parent->path, errno);
  return {};
}

Status RootFolder::makeFolders(std::string_view rel, unsigned mode, Owner owner) const {
  auto parts = relParts(path_, rel);
  if (!parts) return std::unexpected(parts.error());
  for (size_t i = 1; i <= parts->size(); ++i) {
    const std::string prefix = joined(*parts, i);
    const bool last = i == parts->size();
    if (!last) {
      auto facts = stat(prefix);
      if (!facts) return std::unexpected(facts.error());
      if (*facts && (*facts)->folder()) continue;
      if (*facts && (*facts)->link()) return linkMet(pathOf(prefix));
    }
    if (auto st = makeFolder(prefix, mode, owner); !st) return st;
  }
  return {};
}

Status RootFolder::setOwner(std::string_view rel, Owner owner) const {
  struct stat st {};
  auto f = openEntry(fd(), path_, rel, st);
  if (!f) return std::unexpected(f.error());
  return applyOwner(f->fd(), owner, pathOf(rel));
}

Status RootFolder::setMode(std::string_view rel, unsigned mode) const {
  struct stat st {};
  auto f = openEntry(fd(), path_, rel, st);
  if (!f) return std::unexpected(f.error());
  return applyMode(f->fd(), mode, pathOf(rel));
}

Status RootFolder::rename(std::string_view from, std::string_view to) const {
  auto a = openParent(fd(), path_, from);
  if (!a) return std::unexpected(a.error());
  auto b = openParent(fd(), path_, to);
  if (!b) return std::unexpected(b.error());
  if (::renameat(a->dir.fd(), a->name.c_str(), b->dir.fd(), b->name.c_str()) != 0) {
    return sysFail("rename", a->path, errno);
  }
  return {};
}

Status RootFolder::remove(std::string_view rel) const {
  auto parent = openParent(fd(), path_, rel);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.fd(), parent->name.c_str(), 0) == 0) return {};
  if (errno == EISDIR && ::unlinkat(parent->dir.fd(), parent->name.c_str(), AT_REMOVEDIR) == 0) return {};
  return sysFail("remove", parent->path, errno);
}

Status RootFolder::removeTree(std::string_view rel) const {
  auto parent = openParent(fd(), path_, rel);
  if (!parent) {
    if (parent.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(parent.error());
  }
  return removeEntry(parent->dir.fd(), parent->name, parent->path);
}

}  // namespace qova::platform::fs
