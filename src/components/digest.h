// SHA-256 of archives, computed while they stream, so no archive has to fit
// in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::components {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // 64 lowercase hexadecimal characters. Call once.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The lowercase hexadecimal SHA-256 of a file, read as a stream. A read
// failure is the file system's error ("open <path>: ...").
Result<std::string> sha256File(const std::string& path);

}  // namespace qova::components
