// The no-follow file-system steps over POSIX *at() calls: every descent opens
// the next folder relative to the one before with O_NOFOLLOW, so a link
// planted anywhere below a root is met as a link and refused or skipped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_common.h"
#include "platform/fs_posix.h"
#include "base/text.h"

namespace qova::platform::fs {
namespace {

// The code comes in by value, so building the message cannot disturb it.
std::unexpected<Error> sysFail(std::string_view what, const std::string& path, int code) {
  return std::unexpected(sysError(fmt::format("{} {}", what, path), code));
}

// An empty side adds no separator, so entries right below a walk's root get rel "a" and not "/a".
// A root of "/" joined with "etc" gives "/etc".
std::string joinRel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// The names in an opened folder stream, without "." and "..", in the order
// the folder gives them; closes the stream.
Result<std::vector<std::string>> readNames(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return sysFail("read", path, e);
  return names;
}

// Walks one folder and calls itself for each subfolder. Entries are opened by bare name relative
// to dirfd, while rel and path only grow to name things for fn and in messages. dirfd stays the
// caller's, and each level of depth keeps one more descriptor open until its content is done.
Status walkDir(int dirfd, const std::string& rel, const std::string& path, const std::function<Status(WalkedFile&)>& fn,
               bool folders) {
  auto names = sortedNames(dirfd, path);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    std::string childRel = joinRel(rel, name);
    std::string childPath = joinRel(path, name);
    struct stat st {};
    // The type is looked at before opening, so devices and FIFOs found here are skipped without
    // being opened.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysFail("lstat", childPath, errno);
    if (S_ISDIR(st.st_mode)) {
      // If the folder was replaced by a link since the stat, this open fails and the walk ends
      // with the error.
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return sysFail("open", childPath, errno);
      File guard(sub);
      if (folders) {
        WalkedFile folder{childRel, childPath, File(), {}, true};
        struct stat dst {};
        if (::fstat(sub, &dst) != 0) return sysFail("stat", childPath, errno);
        fillMeta(dst, &folder.meta);
        // What a stat gives as a folder's size depends on the file system and says nothing about
        // its content.
        folder.meta.size = 0;
        if (auto st2 = fn(folder); !st2) return st2;
      }
      if (auto w = walkDir(sub, childRel, childPath, fn, folders); !w) return w;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links and special files are never packed
    // Should the name have become a FIFO since the stat, O_NONBLOCK lets the open return at once
    // instead of waiting for a writer. The check on the open file below then skips it.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Swapped for a link since the listing: not packed, as a link is not.
      if (errno == ELOOP) continue;
      return sysFail("open", childPath, errno);
    }
    // The item owns the descriptor, which closes at the end of this round unless fn moves the file
    // out.
    WalkedFile item{childRel, childPath, File(fd), {}};
    struct stat fst {};
    // The facts are taken again from the descriptor, so meta describes the very file fn will read,
    // not what the name stood for earlier.
    if (::fstat(fd, &fst) != 0) return sysFail("stat", childPath, errno);
    if (!S_ISREG(fst.st_mode)) continue;
    fillMeta(fst, &item.meta);
    if (auto st2 = fn(item); !st2) return st2;
  }
  return {};
}

// What openDirsUnder does where a folder is missing.
enum class Missing { Fail, Create };

// Opens (creating when missing) the folders of parts[0..n) below root,
// never following a link. Returns the last folder's descriptor.
Result<File> openDirsUnder(const std::string& root, const std::vector<std::string>& parts, size_t n, Missing missing) {
  // Only root is opened without O_NOFOLLOW, which is why it alone may be reached through a link.
  // With n at 0 this descriptor is the result.
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return sysFail("open", root, errno);
  File cur(rootfd);
  std::string path = root;
  for (size_t i = 0; i < n; ++i) {
    path = joinRel(path, parts[i]);
    int next = ::openat(cur.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && missing != Missing::Fail) {
      // EEXIST means someone else made the entry in the meantime. The second open, again with
      // O_NOFOLLOW, decides whether it is a usable folder.
      if (::mkdirat(cur.fd(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return sysFail("mkdir", path, errno);
      }
      next = ::openat(cur.fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Opening a link with these flags may report ELOOP or ENOTDIR depending on the system, so
      // the entry is looked at again to recognise a link. The first error is saved because fstatat
      // may overwrite errno.
      int e = errno;
      struct stat st {};
      if (::fstatat(cur.fd(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return linkRefused(path);
      }
      return sysFail("open", path, e);
    }
    // The assignment closes the parent, which is no longer needed once its child is open, so a
    // descent of any depth holds at most two of these descriptors at a time.
    cur = File(next);
  }
  return cur;
}

// Refuses what fd holds unless it is a regular file; st gets its facts.
Status checkRegular(int fd, const std::string& path, struct stat& st) {
  if (::fstat(fd, &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "{}: not a regular file", path);
  return {};
}

// Opens a regular file for reading without waiting on a FIFO; a link as the
// last element is refused unless `follow`.
Result<File> openRegularFile(const std::string& path, FileMeta* meta, bool follow) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return sysFail("open", path, errno);
  // Owned from here on, so a refusal below also closes the descriptor.
  File f(fd);
  struct stat st {};
  if (auto regular = checkRegular(fd, path, st); !regular) return std::unexpected(regular.error());
  fillMeta(st, meta);
  return f;
}

// Takes the result of a no-follow openat for writing (errno still its own):
// a link in the last place is refused, and so is anything but a regular file.
Result<File> createdFile(int fd, const std::string& path) {
  if (fd < 0) {
    if (errno == ELOOP) return linkRefused(path);
    // A FIFO that nobody reads ends here with ENXIO, as a non-blocking open for writing does. One
    // with a reader does open and is refused by checkRegular below.
    return sysFail("open", path, errno);
  }
  File f(fd);
  struct stat st {};
  if (auto regular = checkRegular(fd, path, st); !regular) return std::unexpected(regular.error());
  return f;
}

// A file opened non-blocking (so a planted FIFO could not stall the open)
// behaves as an ordinary one from here on.
void clearNonBlocking(int fd) {
  // If the flags cannot be read they are left alone, and no error is reported.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

Result<std::vector<std::string>> sortedNames(int dirfd, const std::string& path) {
  // fdopendir takes over its descriptor and closedir closes it, so the caller's dirfd is
  // duplicated. Both share one read position, hence the rewind below: after an earlier listing the
  // stream would start at the end and give no names.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return sysFail("open", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return sysFail("open", path, e);
  }
  ::rewinddir(d);
  auto names = readNames(d, path);
  // Strings compare as unsigned bytes whatever the locale, so "B" (66) comes before "a" (97).
  if (names) std::sort(names->begin(), names->end());
  return names;
}

void fillMeta(const struct stat& st, FileMeta* meta) {
  if (meta == nullptr) return;
  meta->size = st.st_size;
  // Drops the file type and keeps setuid, setgid and sticky beside the nine access bits: 0100644
  // becomes 0644.
  meta->perm = st.st_mode & 07777;
  meta->uid = st.st_uid;
  meta->gid = st.st_gid;
  meta->mtimeSec = st.st_mtim.tv_sec;
  meta->mtimeNsec = st.st_mtim.tv_nsec;
}

// Not to be repeated on EINTR: Linux has released the number by then, and another thread may
// already have been given it.
int closeDescriptor(int fd) { return ::close(fd); }

Status walkFiles(const std::string& root, const std::function<Status(WalkedFile&)>& fn) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", root, errno);
  // walkDir only borrows the descriptor, so the guard closes it on success and failure alike.
  File guard(fd);
  return walkDir(fd, "", root, fn, false);
}

Status walkTree(const std::string& root, const std::function<Status(WalkedFile&)>& fn) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", root, errno);
  File guard(fd);
  return walkTreeAt(fd, root, fn);
}

Status walkTreeAt(int dirfd, const std::string& rootPath, const std::function<Status(WalkedFile&)>& fn) {
  WalkedFile top{"", rootPath, File(), {}, true};
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return sysFail("stat", rootPath, errno);
  fillMeta(st, &top.meta);
  top.meta.size = 0;
  // The root is reported before its names are read, so a failure from fn here ends the walk
  // without listing anything.
  if (auto st2 = fn(top); !st2) return st2;
  return walkDir(dirfd, "", rootPath, fn, true);
}

Result<File> openRegular(const std::string& path, FileMeta* meta) { return openRegularFile(path, meta, false); }

Result<File> createExclusive(const std::string& path, unsigned mode) {
  // O_CREAT with O_EXCL fails on any existing name, even a link whose target is missing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysFail("create", path, errno);
  File f(fd);
  // The process's mask has cut the mode given to open: 0666 under a mask of 022 arrives as 0644.
  // fchmod is not subject to the mask.
  if (::fchmod(fd, mode) != 0) return sysFail("chmod", path, errno);
  return f;
}

Result<File> openRegularFollow(const std::string& path, FileMeta* meta) { return openRegularFile(path, meta, true); }

Result<File> createUnder(const std::string& root, const std::string& rel, unsigned mode) {
  auto parts = splitRel(rel);
  // A rel such as "" or "./" leaves no element to use as the file's name.
  if (parts.empty()) return fail(ErrorKind::Invalid, "create {}: no file name", joinRel(root, rel));
  // For "a/b/c.txt" this opens or creates "a" and "b". The file is then created relative to b's
  // descriptor, and the joined path serves only for messages.
  auto dir = openDirsUnder(root, parts, parts.size() - 1, Missing::Create);
  if (!dir) return std::unexpected(dir.error());
  std::string path = joinRel(root, rel);
  int fd = ::openat(dir->fd(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    mode);
  auto f = createdFile(fd, path);
  if (!f) return f;
  // openat applies its mode only to a file it creates, so an existing one that was truncated gets
  // the requested mode here.
  if (::fchmod(fd, mode) != 0) return sysFail("chmod", path, errno);
  clearNonBlocking(fd);
  return f;
}

Status makeDirsUnder(const std::string& root, const std::string& rel) {
  auto parts = splitRel(rel);
  // An empty rel has no elements, so the call then only checks that root can be opened.
  auto dir = openDirsUnder(root, parts, parts.size(), Missing::Create);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = joinRel(parent, prefix + "XXXXXX");
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending in a
  // null. The finished name is read back from there.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return sysFail("mkdir", pattern, errno);
  return std::string(buf.data());
}

Status ensurePrivateDir(const std::string& dir, unsigned mode) {
  std::error_code ec;
  auto parent = std::filesystem::path(dir).parent_path();
  // A bare name has an empty parent and needs nothing created. Parents made here get default
  // permissions, as `mode` is meant for dir alone.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return sysFail("mkdir", parent.string(), ec.value());
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysFail("mkdir", dir, errno);
  struct stat st {};
  // mkdir also reports EEXIST for a file or a link, so lstat finds out what is there without
  // following it.
  if (::lstat(dir.c_str(), &st) != 0) return sysFail("lstat", dir, errno);
  if (S_ISLNK(st.st_mode)) return linkRefused(dir);
  if (!S_ISDIR(st.st_mode)) return sysFail("mkdir", dir, ENOTDIR);
  // Covers both a new folder whose mode the process's mask has cut and an existing one whose mode
  // differs.
  if ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) return sysFail("chmod", dir, errno);
  return {};
}

Status touchPrivate(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP) return linkRefused(path);
    return sysFail("open", path, errno);
  }
  File f(fd);
  if (::fchmod(fd, mode) != 0) return sysFail("chmod", path, errno);
  // Closing explicitly returns an error that the destructor would drop.
  return f.close(path);
}

Status renameFile(const std::string& from, const std::string& to) {
  // An existing `to` is replaced in one step, so others see either the old file or the new one.
  // Across file systems the call fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return sysFail("rename", from, errno);
  return {};
}

namespace {
// Shared by lstatPath and statPath. `link` can be true only for the former, since stat reports the
// target.
PathInfo toInfo(const struct stat& st) {
  PathInfo i;
  i.dir = S_ISDIR(st.st_mode);
  i.regular = S_ISREG(st.st_mode);
  i.link = S_ISLNK(st.st_mode);
  i.size = st.st_size;
  // The sum is in nanoseconds and is cut to the clock's own unit. With a microsecond clock, 1999
  // ns becomes 1 µs.
  i.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  i.ctime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  i.device = static_cast<uint64_t>(st.st_dev);
  i.inode = static_cast<uint64_t>(st.st_ino);
  i.uid = st.st_uid;
  i.perm = st.st_mode & 07777;
  return i;
}
}  // namespace

Result<PathInfo> lstatPath(const std::string& path) {
  // A link whose target is missing succeeds here but is NotFound in statPath.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return sysFail("lstat", path, errno);
  return toInfo(st);
}

Result<PathInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  return toInfo(st);
}

Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysFail("open", dir, errno);
  // readNames closes the stream on success and on failure.
  return readNames(d, dir);
}

uint32_t currentUid() { return ::geteuid(); }

Status removeFile(const std::string& path) {
  // For a link this removes the link itself. Content stays readable through descriptors already
  // open.
  if (::unlink(path.c_str()) != 0) return sysFail("remove", path, errno);
  return {};
}

Result<File> openForRead(const std::string& path) {
  // Unlike openRegularFollow, this makes no check of what kind of file was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", path, errno);
  return File(fd);
}

Status rewind(int fd, const std::string& path) {
  // The offset belongs to the open file, so duplicates of fd move too. A pipe has none and fails.
  if (::lseek(fd, 0, SEEK_SET) < 0) return sysFail("seek", path, errno);
  return {};
}

Result<uint64_t> freeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return sysFail("statvfs", path, errno);
  // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. Widening before
  // the multiplication avoids overflow where the fields are 32 bits wide.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Result<Space> spaceOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return sysFail("statvfs", path, errno);
  const auto unit = static_cast<uint64_t>(st.f_frsize);
  // f_bavail leaves out blocks reserved for root while f_blocks includes them, so total minus
  // available can exceed the space in use.
  return Space{.available = static_cast<uint64_t>(st.f_bavail) * unit,
               .total = static_cast<uint64_t>(st.f_blocks) * unit};
}

void removeTree(const std::string& path) {
  // With an error code passed in, remove_all reports file-system errors there instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // never follows links
}

Status makeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  // Every lstat failure counts as missing here. If the cause was another one, the steps below run
  // into it and report it.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysFail("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  // With only "/a" present, "/a/b/c" climbs to "/a", then creates "b" and "c" on the way back. The
  // climb stops at a bare name or right below "/".
  if (slash != std::string::npos && slash > 0) {
    if (auto up = makeDirs(dir.substr(0, slash), mode); !up) return up;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // This also ends a path with a trailing slash: for "a/b/" the call above has already made
    // "a/b".
    if (errno == EEXIST) return {};
    return sysFail("mkdir", dir, errno);
  }
  // The mode exactly, whatever the process's mask took away.
  if (::chmod(dir.c_str(), mode) != 0) return sysFail("chmod", dir, errno);
  return {};
}

Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends the other
    // 6. An interrupted call wrote nothing and is repeated.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<size_t> readSome(int fd, char* data, size_t n, const std::string& path) {
  for (;;) {
    ssize_t r = ::read(fd, data, n);
    // Fewer than n bytes does not mean the end, so callers go on until they get 0.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return sysFail("read", path, errno);
  }
}

}  // namespace qova::platform::fs
