#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "platform/data_dir.h"
#include "platform/paths.h"

namespace qova::platform {

Paths Resolve(const std::string& home) {
  if (home.empty()) return posixSystemPaths();
  // Servers are started with other working folders and resolve relative
  // paths against their own prefix, so every folder is made absolute here;
  // Home stays as typed, for the service registration and `context`.
  Paths p = derivePaths(absoluteHome(home), '/');
  p.Home = home;
  return p;
}

namespace {

constexpr mode_t kDirMode = 0755;

// One folder: created with `mode` exactly (the umask would narrow it, and
// the servers' own accounts must be able to traverse it), or accepted when a
// folder is there already.
Status makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sysError("chmod " + path, errno));
    return {};
  }
  int err = errno;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir " + path, ENOTDIR));
  }
  return std::unexpected(sysError("mkdir " + path, err));
}

// Like `mkdir -p`: every missing parent first (kDirMode), then the folder
// with `mode`.
Status makeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir " + path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirAll(path.substr(0, slash), kDirMode);
    if (!parent) return parent;
  }
  return makeDir(path, mode);
}

}  // namespace

Status Paths::EnsureDirs() const {
  for (const std::string* dir : {&Config, &Data, &Log, &Run, &Bin}) {
    if (dir->empty()) continue;
    auto made = makeDirAll(*dir, dir == &Data ? kDataDirMode : kDirMode);
    if (!made) return made;
  }
  return {};
}

}  // namespace qova::platform
