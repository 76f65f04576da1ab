// Starting the built `qova serve` on a bench's temporary home, reading the
// API token it writes there, and reading its memory figures.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qova::bench {

// The daemon's output goes to <home>/serve.out. With `openFiles` ("soft:hard")
// it runs under those open-file limits (through prlimit).
inline Result<platform::Process> startServe(const std::string& qova, const std::filesystem::path& home,
                                            const std::string& openFiles = "") {
  if (openFiles.empty()) {
    return platform::start(
        {.program = qova, .args = {"serve", "--home", home.string()}, .outputFile = home / "serve.out"});
  }
  return platform::start({.program = "prlimit",
                          .args = {"--nofile=" + openFiles, "--", qova, "serve", "--home", home.string()},
                          .outputFile = home / "serve.out"});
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

// A kB figure of /proc/<pid>/status ("VmHWM", "VmRSS", "RssAnon"); -1 when
// it cannot be read.
inline long statusKb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace qova::bench
