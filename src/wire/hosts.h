// Records of the hosts-file routes.
#pragma once

#include <string>
#include <vector>

#include "wire/codec.h"

namespace qova::wire {

// Request of POST /api/hosts/add and POST /api/hosts/remove.
struct HostsRequest {
  std::vector<std::string> domains;
};
constexpr auto describe(const HostsRequest*) { return keys(key("domains", &HostsRequest::domains)); }

}  // namespace qova::wire
