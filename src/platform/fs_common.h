// What both file-system implementations share: the descriptor wrapper's
// bookkeeping, the splitting of a path below a root, and the text of a
// refused link. Internal.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.h"

namespace qova::platform::fs {

// Closes a descriptor the system's own way; 0, or -1 with errno set.
int closeDescriptor(int fd);

// The elements of a "/"-separated path below a root, without empty ones
// and ".".
std::vector<std::string> splitRel(const std::string& rel);

// "refusing to write through symbolic link <path>" (Permission).
std::unexpected<Error> linkRefused(const std::string& path);

}  // namespace qova::platform::fs
