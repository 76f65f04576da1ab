// The parts of the file-system layer that are the same on every system.
#include "platform/fs.h"

namespace qova::platform::fs {

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace qova::platform::fs
