// Stand-in package tools for the runtime tests: executable scripts that
// append their arguments (one call per line) to a record file and may
// write files or fail, like pip, npm and bundler would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qova::testing {

// Writes an executable /bin/sh script at `path` that appends "$*" and a
// line break to `record`, then runs `then` (shell text, may be empty).
void fakeTool(const std::filesystem::path& path, const std::filesystem::path& record, const std::string& then = "");

// The lines of the record file; empty when it does not exist.
std::vector<std::string> calls(const std::filesystem::path& record);

// Sets PATH for the life of the object, restoring it after.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value);
  ~ScopedPath();

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace qova::testing
