#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/readfile.h"

namespace qova::platform {

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path, ReadFileOptions options) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.noFollow) flags |= O_NOFOLLOW;
  // Opening a FIFO for reading waits for a writer unless non-blocking.
  if (options.regularOnly) flags |= O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail(sysError("open " + path, errno));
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

}  // namespace qova::platform
