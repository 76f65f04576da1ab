// Helpers shared by the test suites: temporary folders, free ports and the
// rule for tests that drive real programs ("real" label): outside CI a missing
// program or missing root skips the test with a message; in CI it fails.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qova::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
// Mode 0755 so the servers' own accounts can traverse it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
int freePort();

bool inCi();
bool isRoot();

// Empty when the program can be used; else the reason it cannot.
std::string missingProgram(const std::string& name);

// Writes a file (parents created), for fixtures.
void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);

// Runs a shell command line (fixtures only) and returns its standard output;
// *status gets the exit status when given.
std::string shell(const std::string& command, int* status = nullptr);

// The build folder (for the qova executable and helper programs).
std::filesystem::path buildDir();

// A page as curl saw it: the status code and the body.
struct Reply {
  std::string status, body;
};

// GET http://127.0.0.1:<port><path> with the given Host header, the path sent
// as written (no dot-segment folding), through curl.
Reply fetch(int port, const std::string& host, const std::string& path);

// Someone else's listener on 127.0.0.1:<port>, for as long as it lives.
class Squatter {
 public:
  explicit Squatter(int port);
  ~Squatter();
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace qova::testing

// Skips (or, in CI, fails) the current test unless every named program is
// on the search path or is an absolute path that exists.
#define QOVA_REQUIRE_PROGRAMS(...)                                         \
  do {                                                                     \
    for (const char* qova_prog_ : {__VA_ARGS__}) {                         \
      std::string qova_why_ = ::qova::testing::missingProgram(qova_prog_); \
      if (!qova_why_.empty()) {                                            \
        if (::qova::testing::inCi()) FAIL() << qova_why_;                  \
        GTEST_SKIP() << qova_why_;                                         \
      }                                                                    \
    }                                                                      \
  } while (0)

// Skips (or, in CI, fails) the current test unless it runs as root.
#define QOVA_REQUIRE_ROOT()                                          \
  do {                                                               \
    if (!::qova::testing::isRoot()) {                                \
      if (::qova::testing::inCi()) FAIL() << "this test needs root"; \
      GTEST_SKIP() << "this test needs root";                        \
    }                                                                \
  } while (0)
