// A test installation for the orchestrator: a 0755 home, free ports and
// site folders with small PHP pages.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "dezuv/dezuv.h"
#include "platform/paths.h"
#include "testsupport.h"

namespace qova::dezuv::testing {

struct Stack {
  qova::testing::TempDir home;
  platform::Paths paths;
  config::Config cfg;
  int httpPort = 0;

  Stack();
  // A lean or hybrid site serving index.php that prints `text`.
  config::Site site(const std::string& name, const std::string& engine, const std::string& text,
                    const std::string& phpExtra = "");
  std::unique_ptr<Orchestrator> make() const;
  // GET http://127.0.0.1:<http_port>/<path> with the Host header; the body,
  // or "" when the request failed.
  std::string get(const std::string& host, const std::string& path = "/index.php") const;
};

// The real user ids of the direct children of `pid`.
std::vector<int> childUids(int pid);

// Processes whose parent is this test process (zombies included).
std::vector<std::string> ourChildren();

}  // namespace qova::dezuv::testing
