// Package tune sizes the managed servers to the machine: it measures the host
// (logical processors and physical memory) and turns those figures and the
// profile into worker counts and memory settings. Pure calculation, no state;
// it never touches a server or a file.
#pragma once

#include <cstdint>
#include <string>

#include "wire/stack.h"

namespace qova::tune {

// The host's figures and the sizing are the API's records (their JSON form
// lives there too).
using wire::Recommendation;
using wire::Resources;

// The memory assumed when the machine's memory cannot be read.
inline constexpr int64_t kFallbackRAMMB = 2048;

// Measures the host afresh on every call (nothing is cached). Never fails: a
// processor count below 1 becomes 1, an unreadable (or zero) memory size
// becomes kFallbackRAMMB.
Resources Detect();

// The pure half of Detect: figures as the platform reported them (memory in
// bytes, 0 when it could not be read) turned into Resources.
Resources fromMachine(int64_t cpus, uint64_t memoryBytes);

// Sizing for the resources and a profile. Only exactly "prod" takes the
// production figures; every other text, the empty one included, the
// development ones. Never fails.
Recommendation Recommend(const Resources& r, const std::string& profile);

}  // namespace qova::tune
