// Runs `qova` in-process with standard output and error captured.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace qova::cli::testing {

struct Outcome {
  int code = 0;
  std::string out, err;
};

inline Outcome execute(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = Execute(args);
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

}  // namespace qova::cli::testing
