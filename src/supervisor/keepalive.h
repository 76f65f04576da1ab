// Keep-alive restarts: the back-off rule for processes that keep crashing.
#pragma once

#include "supervisor/supervisor.h"

namespace qova::supervisor {

inline constexpr Duration kFirstBackoff = std::chrono::seconds(1);
inline constexpr Duration kMaxBackoff = std::chrono::seconds(30);
// A run longer than this counts as healthy: the next crash starts over at 1 s.
inline constexpr Duration kStableUptime = std::chrono::seconds(30);

// The delay before the next restart, from the previous delay (0 before the
// first restart) and how long the process ran: 1, 2, 4, 8, 16, 30, 30, ...
// seconds, and 1 second again after a run of more than kStableUptime.
Duration nextBackoff(Duration previous, Duration uptime);

}  // namespace qova::supervisor
