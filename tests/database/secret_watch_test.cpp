#include <gtest/gtest.h>

#include "platform/process.h"
#include "secret_watch.h"

namespace qova::database {
namespace {

// The watch must really see other processes' command lines, or the tests
// that rely on it prove nothing.
TEST(SecretWatch, SeesASecretOnACommandLine) {
  testing::SecretWatch watch({"d0d0cafe5ecret"});
  platform::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "sleep 0.3", "d0d0cafe5ecret"};
  auto res = platform::run(Context::background(), cmd);
  ASSERT_TRUE(res && res->status.success());
  EXPECT_FALSE(watch.stop().empty());
}

}  // namespace
}  // namespace qova::database
