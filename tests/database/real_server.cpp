/*
 * Helpers for tests that run a live server: they read a process's user, run client commands, stop
 * the server and check the password watch. Tests must set watch_ before expectNoLeaks, which uses
 * it unchecked.
 */
#include "real_server.h"

#include <fstream>

#include "base/text.h"

namespace qova::database::testing {

// The first number after "Uid:" is the real user id: "Uid: 26 26 26 26" gives "26". A process that
// is gone gives "".
std::string procUid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) return fields(line).at(1);
  }
  return "";
}

void RealServerTest::TearDown() {
  if (server.pid() > 0 && !server.poll()) {
    server.killTree();
    (void)server.wait(Context::background());
  }
}

// A failure is recorded but the test goes on, with whatever output there was.
std::string RealServerTest::checkedOutput(const platform::Command& cmd, const std::string& what) {
  auto res = platform::run(Context::background(), cmd);
  EXPECT_TRUE(res && res->status.success()) << what << ": " << (res ? res->output : res.error().message());
  return res ? std::string(trimSpace(res->output)) : "";
}

void RealServerTest::stopServer(const std::vector<std::string>& stop, platform::Command base,
                                std::chrono::seconds limit) {
  base.program = stop.front();
  base.args.assign(stop.begin() + 1, stop.end());
  auto stopped = platform::run(Context::background(), base);
  ASSERT_TRUE(stopped && stopped->status.success()) << (stopped ? stopped->output : stopped.error().message());
  // pg_ctl-style success is not enough; the server process itself has to end within the limit.
  auto exit = server.wait(Context::background().withTimeout(limit));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
}

void RealServerTest::expectNoLeaks() {
  auto leaks = watch_->stop();
  // Without a completed pass, an empty list of leaks would prove nothing.
  EXPECT_GT(watch_->passes(), 0);
  EXPECT_TRUE(leaks.empty()) << "a password appeared in: " << leaks.front();
}

}  // namespace qova::database::testing
