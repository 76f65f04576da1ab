// The test programs that start a stack in-process are the stack's mail
// catcher too: on Linux the orchestrator runs the running program's hidden
// catcher command, as the daemon runs qova's.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailcatch/mailcatch.h"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == qova::mailcatch::kCommand) {
    return qova::mailcatch::runCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
