// Secrets and identifiers from the operating system's random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace qova {

// `chars` lowercase hexadecimal characters (chars/2 random bytes, rounded up).
Result<std::string> randomHexChars(size_t chars);
// Random bytes.
Result<std::string> randomBytes(size_t n);
// A pseudo-random number in [lo, hi] for timing jitter; not for secrets.
long jitter(long lo, long hi);

}  // namespace qova
