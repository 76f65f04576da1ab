// Watches every process's command line (/proc/*/cmdline) while a test runs
// and remembers any that holds one of the given secrets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qova::database::testing {

class SecretWatch {
 public:
  explicit SecretWatch(std::vector<std::string> secrets);
  ~SecretWatch();
  void add(const std::string& secret);  // takes the lock
  // Stops watching; the command lines seen holding a secret.
  std::vector<std::string> stop();
  // How many full passes over /proc were made (to show it really looked).
  long passes() const { return passes_; }

 private:
  void loop();
  std::mutex mu_;
  std::vector<std::string> secrets_;
  std::vector<std::string> leaks_;
  std::atomic<bool> done_{false};
  std::atomic<long> passes_{0};
  std::thread thread_;
};

}  // namespace qova::database::testing
