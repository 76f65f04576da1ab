/*
 * Copies the process's environ array into owned strings, stopping at its null terminator.
 */
#include "platform/env.h"

extern "C" char** environ;

namespace qova::platform {

std::vector<std::string> currentEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace qova::platform
