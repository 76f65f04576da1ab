/*
 * Formats points in time as RFC 3339 text or a compact stamp, and parses RFC 3339 back. The UTC
 * formatters go through utc(), which splits a time into calendar fields and nanoseconds; the local
 * one makes the same split itself because it needs localtime_r. Parsing reads the date and time at
 * fixed positions, checks them, and lets timegm turn them into seconds before the offset is taken
 * off.
 */
#include "base/timefmt.h"

#include <ctime>

#include "base/text.h"

namespace qova {

namespace {

std::tm utc(SystemTime t, int64_t* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. Borrowing
  // one second keeps the fraction in 0..999999999: -1 ns becomes second -1 with 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  if (nanos) *nanos = frac;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string rfc3339(SystemTime t) {
  std::tm tm = utc(t, nullptr);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string rfc3339Nano(SystemTime t) {
  int64_t nanos = 0;
  std::tm tm = utc(t, &nanos);
  std::string frac;
  if (nanos != 0) {
    // Padding to nine digits first keeps the place value: 5000000 ns gives .005000000, then .005.
    // The loop stops because nanos is not zero.
    frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, frac);
}

std::string rfc3339NanoLocal(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string frac;
  if (nanos != 0) {
    frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  // tm_gmtoff counts seconds east of UTC. A zero offset is written +00:00 here, not Z.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, off / 60, off % 60);
}

// Fixed-width fields from year to second make stamps with four-digit years sort by time. The
// fraction is dropped, so two times within one second share a stamp.
std::string fileStamp(SystemTime t) {
  std::tm tm = utc(t, nullptr);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Result<SystemTime> parseRfc3339(std::string_view s) {
  auto bad = [&] { return fail(ErrorKind::Invalid, "parse time {}: not RFC 3339", quote(s)); };
  // Reads exactly len digits at pos; on failure *out is left as it was.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The shortest form, such as 2024-01-02T03:04:05Z, has 20 characters. The size test must come
  // first, as it keeps the fixed indexes in range.
  if (s.size() < 20 || !num(0, 4, &year) || s[4] != '-' || !num(5, 2, &mon) || s[7] != '-' || !num(8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, &hour) || s[13] != ':' || !num(14, 2, &min) ||
      s[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped. Shorter fractions are scaled up below, so .5
      // becomes 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || s.size() <= i + 3 || s[i + 3] != ':' || !num(i + 4, 2, &om)) return bad();
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The fields are local to the offset, so subtracting it gives UTC: 12:00:00+02:00 is 10:00:00Z.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace qova
