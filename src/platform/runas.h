// The identity a child program runs under when it is not the daemon's own:
// app servers, workers, cron jobs and the package tools that install an
// app's dependencies run as the app folder's owner, never as root.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace qova::platform {

struct RunAs {
  // Account and group names; applied only when the daemon runs as root.
  // Empty keeps the daemon's identity.
  std::string user{};
  std::string group{};
  // Entries that belong to that account (its HOME), placed before the
  // command's own extra entries so that those still win.
  std::vector<std::string> env{};
};

// Sets the command's account and puts the identity's entries in front of
// its extra environment.
inline void applyRunAs(Command& cmd, const RunAs& as) {
  cmd.user = as.user;
  cmd.group = as.group;
  if (as.env.empty()) return;
  std::vector<std::string> env = as.env;
  env.insert(env.end(), cmd.env.begin(), cmd.env.end());
  cmd.env = std::move(env);
}

}  // namespace qova::platform
