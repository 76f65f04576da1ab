// The names this machine answers to.
#pragma once

#include <string>
#include <vector>

namespace qova::platform {

// This machine's own names, lower case and without a trailing dot: its host
// name and, when the resolver gives a longer canonical name for it, that
// fully qualified name. The canonical name is looked up once per host name
// (the lookup may ask DNS). Empty when the host name cannot be read.
std::vector<std::string> machineNames();

}  // namespace qova::platform
