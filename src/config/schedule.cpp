/*
 * Turns a schedule text into the interval between runs, either through a small table of words or
 * through a duration after "@every".
 */
#include <array>
#include <utility>

#include "base/text.h"
#include "config/config.h"

namespace qova::config {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// The trailing space is part of the match: "@every" alone and "@every5m" are reported as an
// unknown schedule.
constexpr std::string_view kEveryPrefix = "@every ";

const std::array<std::pair<std::string_view, nanoseconds>, 4> kScheduleWords = {{
    {"minutely", minutes(1)},
    {"hourly", hours(1)},
    {"daily", hours(24)},
    {"weekly", hours(168)},
}};

}  // namespace

Result<nanoseconds> ParseSchedule(std::string_view schedule) {
  // Trimmed and lowered up front, so " Daily " matches the word daily and gives 24 hours.
  const std::string t = toLower(trimSpace(schedule));
  for (const auto& [word, interval] : kScheduleWords) {
    if (t == word) return interval;
  }
  if (t.starts_with(kEveryPrefix)) {
    auto interval = parseDuration(trimSpace(std::string_view(t).substr(kEveryPrefix.size())));
    if (!interval) return wrap(interval.error(), "invalid @every duration");
    // The cron runner looks once a second; a shorter interval could not be kept.
    if (*interval < std::chrono::seconds(1)) {
      return fail(ErrorKind::Invalid, "schedule interval must be >= 1s");
    }
    return *interval;
  }
  return fail(ErrorKind::Invalid, "unknown schedule {} (use minutely|hourly|daily|weekly or \"@every <dur>\")",
              quote(schedule));
}

}  // namespace qova::config
