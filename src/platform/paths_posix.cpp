#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "platform/data_dir.h"
#include "platform/paths.h"

namespace qova::platform {

Paths Resolve(const std::string& home) {
  if (home.empty()) return posix_system_paths();
  // Servers are started with other working folders and resolve relative
  // paths against their own prefix, so every folder is made absolute here;
  // Home stays as typed, for the service registration and `context`.
  Paths p = derive_paths(absolute_home(home), '/');
  p.Home = home;
  return p;
}

namespace {

constexpr mode_t kDirMode = 0755;

// One folder: created with `mode` exactly (the umask would narrow it, and
// the servers' own accounts must be able to traverse it), or accepted when a
// folder is there already.
Status make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sys_error("chmod " + path, errno));
    return {};
  }
  int err = errno;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sys_error("mkdir " + path, ENOTDIR));
  }
  return std::unexpected(sys_error("mkdir " + path, err));
}

// Like `mkdir -p`: every missing parent first (kDirMode), then the folder
// with `mode`.
Status make_dir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sys_error("mkdir " + path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    auto parent = make_dir_all(path.substr(0, slash), kDirMode);
    if (!parent) return parent;
  }
  return make_dir(path, mode);
}

}  // namespace

Status Paths::EnsureDirs() const {
  for (const std::string* dir : {&Config, &Data, &Log, &Run, &Bin}) {
    if (dir->empty()) continue;
    auto made = make_dir_all(*dir, dir == &Data ? kDataDirMode : kDirMode);
    if (!made) return made;
  }
  return {};
}

}  // namespace qova::platform
