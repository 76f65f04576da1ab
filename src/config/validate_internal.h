// Checks shared inside the package (the validation table and its tests).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace qova::config {

// 1 <= port <= 65535; else "port N out of range 1-65535".
Status validatePort(int64_t port);

// "host:port" with an optional bracketed host ("[::]:443") and a decimal
// port; the host may be empty and is not examined. Errors:
// "expected host:port, got \"s\": <reason>", "invalid port \"p\"", or the
// message of validatePort.
Status validateHostPort(std::string_view s);

}  // namespace qova::config
