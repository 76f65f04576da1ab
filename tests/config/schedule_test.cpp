/*
 * Checks how schedule texts turn into an interval or an exact error message. Each row of a single
 * table goes through ParseSchedule, and an empty error text marks the rows that must succeed.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace qova::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseSchedule, Table) {
  struct Case {
    std::string input;
    // Set to 0s in the failing rows, where it is not compared.
    std::chrono::nanoseconds interval;
    std::string error;
  };
  // Keywords and the @every prefix ignore case and surrounding whitespace, so " \tWeeKLY\n" gives
  // 168h, which is 7 times 24. Fractions are allowed: 1.5h is 90 minutes. The lower limit is
  // inclusive, as 1s passes and 500ms does not. A plain 0 needs no unit and fails on the limit,
  // whereas 5 fails for its missing unit. Unknown schedules are quoted untrimmed, so " Monthly"
  // keeps its leading space in the message.
  const Case cases[] = {
      {"minutely", 1min, ""},
      {"hourly", 1h, ""},
      {"daily", 24h, ""},
      {"weekly", 168h, ""},
      {" \tWeeKLY\n", 168h, ""},
      {"@every 90s", 90s, ""},
      {"@every 1h30m", 90min, ""},
      {"@EVERY 2M", 2min, ""},
      {"@every    1.5h  ", 90min, ""},
      {"@every 1000ms", 1s, ""},
      {"@every 1s", 1s, ""},
      {"@every 1000000µs", 1s, ""},
      {"@every 500ms", 0s, "schedule interval must be >= 1s"},
      {"@every 0", 0s, "schedule interval must be >= 1s"},
      {"@every -5m", 0s, "schedule interval must be >= 1s"},
      {"@every 5", 0s, "invalid @every duration: missing unit in duration \"5\""},
      {"@every 5d", 0s, "invalid @every duration: unknown unit \"d\" in duration \"5d\""},
      {"@every ", 0s, "unknown schedule \"@every \" (use minutely|hourly|daily|weekly or \"@every <dur>\")"},
      {"@every", 0s, "unknown schedule \"@every\" (use minutely|hourly|daily|weekly or \"@every <dur>\")"},
      {"every 5m", 0s, "unknown schedule \"every 5m\" (use minutely|hourly|daily|weekly or \"@every <dur>\")"},
      {" Monthly", 0s, "unknown schedule \" Monthly\" (use minutely|hourly|daily|weekly or \"@every <dur>\")"},
      {"", 0s, "unknown schedule \"\" (use minutely|hourly|daily|weekly or \"@every <dur>\")"},
      {"*/5 * * * *", 0s, "unknown schedule \"*/5 * * * *\" (use minutely|hourly|daily|weekly or \"@every <dur>\")"},
  };
  for (const Case& c : cases) {
    auto got = ParseSchedule(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, c.interval) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), c.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace qova::config
