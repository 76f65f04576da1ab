// The parts of the file-system layer that are the same on every system.
#include "platform/fs.h"

#include <cerrno>

#include "base/text.h"
#include "platform/fs_common.h"

namespace qova::platform::fs {

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) closeDescriptor(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) closeDescriptor(fd_);
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status File::close(const std::string& path) {
  if (fd_ < 0) return {};
  // Giving up the number first keeps the destructor from closing it a second time if this close
  // fails.
  int fd = release();
  if (closeDescriptor(fd) != 0) return std::unexpected(sysError(fmt::format("close {}", path), errno));
  return {};
}

std::vector<std::string> splitRel(const std::string& rel) {
  std::vector<std::string> parts;
  // "a//./b" gives "a" and "b", while ".." passes through as an ordinary element.
  for (auto& p : split(rel, "/")) {
    if (!p.empty() && p != ".") parts.push_back(std::move(p));
  }
  return parts;
}

std::unexpected<Error> linkRefused(const std::string& path) {
  return fail(ErrorKind::Permission, "refusing to write through symbolic link {}", path);
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "b" gives ".", "/b" gives "/" and "a/b" gives "a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace qova::platform::fs
