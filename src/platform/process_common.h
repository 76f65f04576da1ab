// What both process runners share: the checks a command passes before
// anything is started, and the texts of lookup failures. Internal.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace qova::platform {

// Refuses what the system would silently change or reject: NUL bytes in
// the program, arguments or environment, environment entries without
// "NAME=", and both kinds of standard input at once (all Invalid); an empty
// program is NotFound like any other missing one.
Status checkCommand(const Command& cmd);

// "exec: \"name\": why", the form of every lookup failure.
Error execError(std::string_view name, std::string_view why, ErrorKind kind);

// The lookup failure for a bare name missing from the search path.
Error notInPath(std::string_view name);

}  // namespace qova::platform
