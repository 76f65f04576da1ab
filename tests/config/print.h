// Test output for configurations: failures show the YAML text, not bytes.
#pragma once

#include <ostream>

#include "config/config.h"
#include "config/yaml.h"

namespace qova::config {

inline void PrintTo(const Config& cfg, std::ostream* os) {
  auto text = marshal(cfg);
  *os << "\n" << (text ? *text : "<" + text.error().message() + ">");
}

}  // namespace qova::config
