// Folders the orchestrator prepares for the servers it runs (and `tls
// issue`, which prepares the acme folder it shares with them).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::dezuv {

// `a` and `b` joined as one path.
std::string joined(const std::string& a, std::string_view b);

// Creates dir with its missing parents and sets dir itself to 0755, also
// when it existed: the servers' workers (nginx reading the ACME challenge
// files, Apache its runtime folder) must be able to go through it.
// Errors: "mkdir <dir>: <why>", "chmod <dir>: <why>".
Status makeOpenDir(const std::string& dir);

}  // namespace qova::dezuv
