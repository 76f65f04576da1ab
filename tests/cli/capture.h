// Runs `qova` in-process with standard output and error captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace qova::cli::testing {

struct Outcome {
  int code = 0;
  std::string out, err;
};

// Runs `run` with standard output and error captured.
inline Outcome captured(const std::function<int()>& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run();
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

inline Outcome execute(const std::vector<std::string>& args) {
  return captured([&] { return Execute(args); });
}

}  // namespace qova::cli::testing
