#include "platform/sysfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "platform/fs.h"

namespace qova::platform {

namespace {

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// True for the failures after which a rename cannot work but an in-place
// rewrite may: the path is a mount point (EBUSY), the folder is read-only or
// closed to us while the file itself is writable, or lies on another device.
bool renameImpossible(int err) { return err == EBUSY || err == EXDEV || err == EACCES || err == EPERM || err == EROFS; }

Status writeInPlace(const std::filesystem::path& path, std::string_view data) {
  // No O_TRUNC: the old bytes are overwritten first and the tail cut last,
  // so a reader never meets an empty file.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (f.fd < 0) return std::unexpected(sysError(fmt::format("open {}", path.string()), errno));
  if (auto st = fs::writeAll(f.fd, data.data(), data.size(), path.string()); !st) return st;
  if (::ftruncate(f.fd, static_cast<off_t>(data.size())) != 0) {
    return std::unexpected(sysError(fmt::format("truncate {}", path.string()), errno));
  }
  if (::fsync(f.fd) != 0) return std::unexpected(sysError(fmt::format("sync {}", path.string()), errno));
  if (::close(f.release()) != 0) return std::unexpected(sysError(fmt::format("close {}", path.string()), errno));
  return {};
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, Mode mode, bool create) {
  const int op = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  while (true) {
    int flags = O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0);
    Fd f(::open(path.c_str(), flags, 0644));
    if (f.fd < 0) return std::unexpected(sysError(fmt::format("open {}", path.string()), errno));
    int rc;
    do rc = ::flock(f.fd, op);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(sysError(fmt::format("lock {}", path.string()), errno));
    // A writer that held the lock before us may have renamed a new file over
    // the path: our lock is then on a file nobody reads any more.
    struct stat held {
    }, named{};
    if (::fstat(f.fd, &held) != 0) return std::unexpected(sysError(fmt::format("stat {}", path.string()), errno));
    int namedRc = ::stat(path.c_str(), &named);
    int namedErr = errno;
    if (namedRc == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return FileLock(f.release());
    if (namedRc != 0 && !create) return std::unexpected(sysError(fmt::format("open {}", path.string()), namedErr));
  }
}

Result<FileLock> FileLock::tryExclusive(const std::filesystem::path& path, std::string_view note, std::string* heldBy) {
  Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (f.fd < 0) return std::unexpected(sysError(fmt::format("open {}", path.string()), errno));
  int rc;
  do rc = ::flock(f.fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    if (heldBy != nullptr) {
      heldBy->clear();
      char buf[256];
      ssize_t n;
      while ((n = ::pread(f.fd, buf, sizeof buf, static_cast<off_t>(heldBy->size()))) > 0 && heldBy->size() < 4096) {
        heldBy->append(buf, static_cast<size_t>(n));
      }
    }
    return std::unexpected(Error(fmt::format("lock {}: held by another process", path.string()), ErrorKind::Exists));
  }
  if (rc != 0) return std::unexpected(sysError(fmt::format("lock {}", path.string()), errno));
  if (::ftruncate(f.fd, 0) != 0) return std::unexpected(sysError(fmt::format("truncate {}", path.string()), errno));
  if (auto st = fs::writeAll(f.fd, note.data(), note.size(), path.string()); !st) return std::unexpected(st.error());
  return FileLock(f.release());
}

void FileLock::release() {
  // Closing the descriptor drops the flock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<ReplaceMethod> replaceFile(const std::filesystem::path& path, std::string_view data, int newMode) {
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(sysError(fmt::format("stat {}", path.string()), errno));
  mode_t mode = exists ? (old.st_mode & 07777) : static_cast<mode_t>(newMode);

  auto inPlace = [&]() -> Result<ReplaceMethod> {
    if (auto st = writeInPlace(path, data); !st) return std::unexpected(st.error());
    if (!exists && ::chmod(path.c_str(), mode) != 0) {
      return std::unexpected(sysError(fmt::format("chmod {}", path.string()), errno));
    }
    return ReplaceMethod::InPlace;
  };

  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  Fd f(createTempBeside(path, ".qova-", tmp));
  if (f.fd < 0) {
    int err = errno;
    if (exists && renameImpossible(err)) return inPlace();
    return std::unexpected(sysError(fmt::format("create temp file in {}", dir.string()), err));
  }
  auto abandon = [&](Error e) -> Result<ReplaceMethod> {
    ::close(f.release());
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto st = fs::writeAll(f.fd, data.data(), data.size(), tmp); !st) return abandon(st.error());
  if (::fchmod(f.fd, mode) != 0) return abandon(sysError(fmt::format("chmod {}", tmp), errno));
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(f.fd, old.st_uid, old.st_gid) != 0) {
    // We may write the file but not give a new one its owner: keep the
    // old file, and with it its owner, by rewriting it.
    ::close(f.release());
    ::unlink(tmp.c_str());
    return inPlace();
  }
  if (::fsync(f.fd) != 0) return abandon(sysError(fmt::format("sync {}", tmp), errno));
  if (::close(f.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError(fmt::format("close {}", tmp), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (exists && renameImpossible(err)) return inPlace();
    return std::unexpected(sysError(fmt::format("rename {} {}", tmp, path.string()), err));
  }
  // The rename itself reaching the disk is best effort: the content is whole
  // either way.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return ReplaceMethod::Renamed;
}

}  // namespace qova::platform
