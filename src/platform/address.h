// "host:port" addresses as the health checks and listeners write them.
#pragma once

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
Result<HostPort> split_host_port(std::string_view addr);

}  // namespace qova::platform
