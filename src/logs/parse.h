// Turning one log line into an indexed entry: JSON access lines of nginx
// and Apache, plain error lines of nginx, Apache and PHP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace qova::logs {

// Levels the indexer writes: error lines get one of the first four, access
// lines "waf" or none.
inline constexpr std::string_view kLevelError = "error";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelNotice = "notice";
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWAF = "waf";
inline constexpr std::string_view kWAFFlagged = "WAF flagged request";

// An access line: the JSON keys ts, component, stream, request_id, status,
// method, host, uri, upstream_status, request_time, upstream_addr and waf
// (other keys ignored). A line that does not decode, or has a value of the
// wrong type, becomes an entry with `now`, the source's component, stream
// "access" and the whole line as message. Otherwise the message tells the
// upstream ("upstream_status=S upstream=A") and the WAF flag, the level is
// "waf" for a flagged request, and `ts` is the line's own (a "+hhmm" offset
// written as "+hh:mm"), or `now` when empty.
store::LogEntry parseAccess(std::string_view component, std::string_view stream, std::string_view line,
                            std::string_view now);

// The text every access line the servers write begins with.
inline constexpr std::string_view kAccessRecordStart = R"({"ts":)";

// The entries of one access-log line, appended to `into`. A line that
// decodes is one entry (parseAccess). One that does not may be a record cut
// short (a full disk) with the next record appended to it: it is split
// before every later kAccessRecordStart, which the servers never write
// unescaped inside a value, and each piece becomes an entry of its own
// (parseAccess), so the cut record stays as raw text and the requests after
// it keep their records.
void parseAccessRecords(std::string_view component, std::string_view stream, std::string_view line,
                        std::string_view now, std::vector<store::LogEntry>& into);

// parseAccess without its one-pass reader of the plain lines the servers
// write: every line through the general JSON parser. Tests hold parseAccess
// to it; the two give the same entry for every line.
store::LogEntry parseAccessGeneral(std::string_view component, std::string_view stream, std::string_view line,
                                   std::string_view now);

// An error line: `now`, the source's component, stream "error", the level
// from detectLevel and the whole line as message.
store::LogEntry parseError(std::string_view component, std::string_view line, std::string_view now);

// The level of an error line by its lower-cased text: "error" for "fatal",
// "[error]", ":error", "php fatal" or "uncaught"; else "warn" for "[warn" or
// "warning"; else "notice" for "notice"; else "info".
std::string_view detectLevel(std::string_view line);

// Apache writes bytes it considers unsafe as \xhh inside its strings, and a
// client's raw bytes may not be UTF-8; neither is JSON. Returns the line
// with each such byte made valid: a run that forms UTF-8 as the raw bytes,
// control characters and stray bytes as \u00hh. Text that is already valid
// comes back unchanged.
std::string repairJsonText(std::string_view line);

// A time text ending in a numeric zone without a colon ("...+0100") with the
// colon put in ("...+01:00"), so every layer's stamps read alike; any other
// text unchanged.
std::string normalizeZone(std::string_view ts);

}  // namespace qova::logs
