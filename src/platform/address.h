// "host:port" addresses as the health checks and listeners write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::platform {

struct HostPort {
  std::string host;  // without brackets; may be empty (this machine)
  std::string port;  // decimal, 0 to 65535
};

// Splits "host:port" or "[v6]:port". Invalid errors name the address:
// "address x: missing port in address", "... too many colons in address",
// "... invalid port".
Result<HostPort> splitHostPort(std::string_view addr);

// Whether `host` (an IP address without brackets) is a loopback address
// (127.0.0.0/8, ::1, or an IPv4-mapped 127.x.y.z); nothing when the text is
// not an IP address at all (a host name).
std::optional<bool> ipIsLoopback(const std::string& host);

}  // namespace qova::platform
