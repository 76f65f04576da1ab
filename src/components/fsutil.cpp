/*
 * Wraps a few file-system calls for creating a chain of folders, splitting off a parent, deleting
 * a tree and listing a folder. make_dirs reports its failures, while remove_tree and list_dir
 * swallow theirs, so a caller of list_dir cannot tell an unreadable folder from an empty one.
 */
#include "components/fsutil.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace qova::components {

Status make_dirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  // lstat looks at a link itself, so even a link to a directory ends in ENOTDIR.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sys_error(fmt::format("mkdir {}", dir), ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // A slash at position 0 is the root and ends the recursion: /a/b makes /a, then /a/b.
  if (slash != std::string::npos && slash > 0) {
    if (auto up = make_dirs(dir.substr(0, slash), mode); !up) return up;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(sys_error(fmt::format("mkdir {}", dir), errno));
  }
  return {};
}

std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace qova::components
