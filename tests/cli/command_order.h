// The root's 33 top-level commands in their fixed order, for the tests that
// check the help and the handbook against it.
#pragma once

#include <string>
#include <vector>

namespace qova::cli::testing {

inline const std::vector<std::string> kTopLevelOrder = {
    "version",    "licenses", "serve",    "service", "up",       "down",       "reload", "status", "site",
    "components", "tools",    "profile",  "db",      "redis",    "mail",       "hosts",  "tls",    "auth",
    "backup",     "firewall", "logs",     "tune",    "security", "telemetry",  "nodes",  "fleet",  "worker",
    "cron",       "audit",    "handbook", "context", "release",  "self-update"};

}  // namespace qova::cli::testing
