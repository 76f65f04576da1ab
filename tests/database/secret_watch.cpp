/*
 * A background thread scans /proc until stop() ends it; a mutex guards the secrets and the leaks.
 */
#include "secret_watch.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qova::database::testing {

SecretWatch::SecretWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  thread_ = std::thread([this] { loop(); });
}

SecretWatch::~SecretWatch() { stop(); }

void SecretWatch::add(const std::string& secret) {
  std::lock_guard lock(mu_);
  secrets_.push_back(secret);
}

std::vector<std::string> SecretWatch::stop() {
  done_ = true;
  // Joined before taking the lock, because the thread needs that lock to finish its pass.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return leaks_;
}

void SecretWatch::loop() {
  while (!done_) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      if (!in) continue;
      std::stringstream ss;
      ss << in.rdbuf();
      std::string line = ss.str();
      for (char& c : line) {
        // Arguments are separated by NUL bytes; as spaces they let a secret such as "a b" match
        // across two arguments.
        if (c == '\0') c = ' ';
      }
      std::lock_guard lock(mu_);
      for (const auto& s : secrets_) {
        // An empty secret would match every line.
        if (!s.empty() && line.find(s) != std::string::npos) leaks_.push_back(line);
      }
    }
    ++passes_;
  }
}

}  // namespace qova::database::testing
