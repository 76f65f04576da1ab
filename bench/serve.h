// Starting the built `qova serve` on a bench's temporary home and reading
// the API token it writes there.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qova::bench {

// The daemon's output goes to <home>/serve.out.
inline Result<platform::Process> startServe(const std::string& qova, const std::filesystem::path& home) {
  return platform::start(
      {.program = qova, .args = {"serve", "--home", home.string()}, .outputFile = home / "serve.out"});
}

// The API token once the daemon has written it, waiting up to 10 s; empty
// when it never appears.
inline std::string waitForToken(const platform::Paths& paths) {
  std::string token;
  for (int i = 0; i < 500 && token.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token = std::string(trimSpace(readFile(std::filesystem::path(paths.Data) / "api-token").value_or("")));
  }
  return token;
}

}  // namespace qova::bench
