/*
 * Creates a folder path one component at a time from the top, stopping at the first failure.
 */
#include "config/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace qova::config {

Status make_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path current;
  for (const std::filesystem::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    // EEXIST is accepted only when stat, which follows links, finds a folder.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(sys_error(fmt::format("mkdir {}", current.string()), err));
  }
  return {};
}

}  // namespace qova::config
