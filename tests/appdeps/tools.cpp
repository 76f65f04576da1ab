/*
 * Creates shell scripts that log their own calls, reads that log back, and swaps PATH for a
 * limited time, so tests can watch which programs were run and how.
 */
#include "tools.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport.h"

namespace qova::testing {

namespace fs = std::filesystem;

void fakeTool(const fs::path& path, const fs::path& record, const std::string& then) {
  writeText(path, "#!/bin/sh\necho \"$*\" >> '" + record.string() + "'\n" + then + "\n");
  fs::permissions(path, fs::perms(0755));
}

std::vector<std::string> calls(const fs::path& record) {
  std::vector<std::string> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

ScopedPath::ScopedPath(const std::string& value) {
  if (const char* p = std::getenv("PATH")) {
    // Copied before setenv runs, since that call may invalidate the pointer from getenv.
    old_ = p;
    had_ = true;
  }
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (had_)
    ::setenv("PATH", old_.c_str(), 1);
  else
    ::unsetenv("PATH");
}

}  // namespace qova::testing
