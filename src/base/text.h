// Text helpers shared by every message the system prints, so that quoting,
// lists, durations and blanks read the same everywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova {

// Double-quoted with backslash escapes, as a Go-style %q does: \" \\ \n \t,
// \xNN for bytes that are not valid UTF-8, \u/\U for non-printable runes.
std::string quote(std::string_view s);

// A list in its plain text form: "[a b c]"; "[]" when empty.
std::string listText(const std::vector<std::string>& items);

// A duration for people: largest unit first, leading zero units left out:
// "0s", "45s", "1m0s", "2h0m5s"; below a second "500ms", "1.5ms", "20µs".
std::string durationText(std::chrono::nanoseconds d);

// Parses the duration grammar of decimal numbers with the units
// "ns", "us", "µs", "ms", "s", "m", "h" ("90s", "1h30m", "1.5h", "-2m").
// Errors: `invalid duration "x"`, `missing unit in duration "x"`,
// `unknown unit "u" in duration "x"`.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Unicode white space (the set of Go's unicode.IsSpace over UTF-8).
bool isSpaceRune(char32_t r);
// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);
// True when the text is empty or only Unicode white space.
bool isBlank(std::string_view s);

std::string toLower(std::string_view s);                 // ASCII only
std::string toUpper(std::string_view s);                 // ASCII only
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits on runs of Unicode white space, dropping empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& items, std::string_view sep);
bool contains(std::string_view s, std::string_view part);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// Decodes one UTF-8 rune at s[i]; returns the rune and its byte length, or
// (0xFFFD, 1) for an invalid sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);
bool validUtf8(std::string_view s);

}  // namespace qova
