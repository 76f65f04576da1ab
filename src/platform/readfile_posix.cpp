/*
 * Reads files by descriptor and watches folders through inotify, with the POSIX calls behind the
 * two classes. A reader opens a file, asks its identity and size, then reads at offsets it keeps
 * itself, since no call here moves a shared file position. A follower sleeps in the folder wait
 * until events, cancellation or the time limit end it. Both classes own one descriptor, with -1
 * meaning none.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/readfile.h"

namespace qova::platform {

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, ReadFileOptions options) {
  int flags = O_RDONLY | O_CLOEXEC;
  // With this flag the kernel itself refuses a symbolic link as the last element, so the refusal
  // comes back as an ordinary open error.
  if (options.noFollow) flags |= O_NOFOLLOW;
  // Opening a FIFO for reading waits for a writer unless non-blocking.
  if (options.regularOnly) flags |= O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(sysError("open " + path, errno));
  // Owning fd from here on lets the error returns below close it through the destructor.
  ReadOnlyFile file(fd, path);
  if (options.regularOnly) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(sysError("open " + path, errno));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "open {}: not a regular file", path);
    // Reads of a regular file never block; clear the flag all the same so
    // the handle behaves as an ordinary one.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return file;
}

void ReadOnlyFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<FileInfo> ReadOnlyFile::info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(sysError("stat " + path_, errno));
  FileInfo out;
  out.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  out.size = static_cast<uint64_t>(st.st_size);
  return out;
}

// Loops because pread may return less than asked. With offset 100, max 50 and a file of 120 bytes,
// the first call gives 20, the next gives 0 at offset 120, and out ends 20 bytes long with
// success.
Status ReadOnlyFile::readAt(uint64_t offset, size_t max, std::string& out) const {
  int err = 0;
  out.resize_and_overwrite(max, [&](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(static_cast<int>(handle_), buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = errno;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  if (err != 0) return fail(sysError("read " + path_, err));
  return {};
}

Result<FolderWatch> FolderWatch::open(const std::string& dir) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return fail(sysError("watch " + dir, errno));
  constexpr uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;
  if (::inotify_add_watch(fd, dir.c_str(), kEvents | IN_ONLYDIR) < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(sysError("watch " + dir, err));
  }
  return FolderWatch(fd);
}

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FolderWatch::~FolderWatch() { close(); }

void FolderWatch::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool FolderWatch::wait(const Context& ctx, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(handle_);
  // Drains what is queued; true when anything was.
  auto drain = [fd] {
    // The events themselves are discarded; an overflow notice is read like the rest and so counts
    // as a change.
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return any;
    }
  };
  if (ctx.done()) return false;
  // Makes cancellation a descriptor, so one poll can wait for it and the folder together. Events
  // queued between two waits make that poll return at once.
  int cancelled = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelled < 0) return !ctx.waitFor(limit);
  bool changed = false;
  {
    // Scoped so that the registration object is gone before the descriptor its callback writes to
    // is closed.
    auto watch = ctx.onCancel([cancelled] {
      uint64_t one = 1;
      (void)!::write(cancelled, &one, sizeof one);
    });
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {cancelled, POLLIN, 0}};
      // The cap keeps the cast to int in range for very long limits.
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (fds[1].revents & POLLIN) != 0) break;
      changed = drain();
      if (changed) break;
    }
  }
  ::close(cancelled);
  // Cancellation wins even when events were drained.
  return changed && !ctx.done();
}

}  // namespace qova::platform
