// Records of the firewall routes.
#pragma once

#include <string>

#include "wire/codec.h"

namespace qova::wire {

// Pairs each member of one plain record with its wire key; describe's pointer is unnamed, so only
// its type matters.
struct FirewallStatus {
  std::string backend;
  bool available = false;
  std::string detail;
};
constexpr auto describe(const FirewallStatus*) {
  using R = FirewallStatus;
  return keys(key("backend", &R::backend), key("available", &R::available), key("detail", &R::detail));
}

}  // namespace qova::wire
