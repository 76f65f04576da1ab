// The frame of the tests that drive a database server for real: a temporary
// home, a free port, a watch for the passwords on every command line, and
// the server process, killed at the end when a test left it running.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "secret_watch.h"
#include "testsupport.h"

namespace qova::database::testing {

// The real user id of a running process, as /proc tells it.
std::string procUid(int pid);

class RealServerTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Runs a client command that has to succeed (`what` names it in a
  // failure); its output, trimmed.
  std::string checkedOutput(const platform::Command& cmd, const std::string& what);
  // Runs the manager's stop command (program first) with the account and
  // environment of `base`, then waits up to `limit` for the server to end
  // cleanly.
  void stopServer(const std::vector<std::string>& stop, platform::Command base, std::chrono::seconds limit);
  // Ends the watch: it looked at least once and saw no password.
  void expectNoLeaks();

  qova::testing::TempDir tmp_;
  int port = 0;
  std::unique_ptr<SecretWatch> watch_;
  platform::Process server;
  bool ready_ = false;
};

}  // namespace qova::database::testing
