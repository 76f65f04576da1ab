// Time stamps as the system stores and shows them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qova {

using SystemTime = std::chrono::system_clock::time_point;

// UTC RFC 3339 with second precision and the zone "Z": "2026-12-17T01:37:48Z".
std::string rfc3339(SystemTime t);
// UTC RFC 3339 with up to nine fractional-second digits, trailing zeros cut:
// "2026-12-17T01:37:48.123456789Z".
std::string rfc3339Nano(SystemTime t);
// RFC 3339 in the machine's local time zone with its numeric offset and up
// to nine fractional-second digits, trailing zeros cut:
// "2026-12-17T02:37:48.5+01:00" ("Z" is never used, "+00:00" instead).
std::string rfc3339NanoLocal(SystemTime t);
// Parses RFC 3339 ("Z" or a numeric offset, optional fraction).
Result<SystemTime> parseRfc3339(std::string_view s);
// UTC as YYYYMMDD-HHMMSS, for file names.
std::string fileStamp(SystemTime t);

}  // namespace qova
