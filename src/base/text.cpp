/*
 * Decodes, quotes, trims and splits UTF-8 text, and converts durations to text and back.
 * decodeRune is the base of the Unicode-aware functions: they step through a string by the length
 * it returns, which is at least 1, so broken input cannot stall them. Case changes, split,
 * contains and replaceAll work on plain bytes instead. No state is kept between calls.
 */
#include "base/text.h"

#include <cmath>
#include <cstdint>

namespace qova {

// REQUIRES: i < s.size(), since s[i] is read without a check. The lead byte gives the length, the
// top bits of the rune and the smallest value allowed for that length; each later byte adds six
// bits. For C3 A9 that is 0x03 << 6 | 0x29 = 0xE9 with length 2.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else
    return {0xFFFD, 1};
  // Failures consume a single byte, so decoding resumes right after it and a valid rune behind a
  // cut-off sequence is not swallowed.
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 AF would give 0x2F, below the minimum 0x80), values past the
  // Unicode range, and surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, len};
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A real U+FFFD in the text decodes to the same rune but with length 3, so it does not count
    // as invalid.
    if (r == 0xFFFD && n == 1 && !(s.substr(i).starts_with("\xEF\xBF\xBD"))) return false;
    i += n;
  }
  return true;
}

namespace {

// The reverse of decodeRune: six-bit groups, with the highest bits in the lead byte. The range is
// not checked here; quote() passes only runes that decodeRune accepted.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80)
    out += static_cast<char>(r);
  else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Printable in the sense of a %q verb: graphic characters and the plain space.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen (format character)
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r == 0xFFFD && n == 1 && !s.substr(i).starts_with("\xEF\xBF\xBD")) {
      // Keeps the value of the bad byte visible: a lone FF comes out as \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += n;
    // Each continue goes on with the for loop; only the default case reaches the printable test
    // below.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (printable(r)) {
      appendUtf8(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string listText(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed.
std::string fractionText(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int k = 0; k < prec; ++k) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Puts back the leading zeros that to_string drops: v = 1050 with prec = 3 leaves 50, padded
    // to 050 and trimmed to 05, giving 1.05.
    digits = std::string(static_cast<size_t>(prec) - digits.size(), '0') + digits;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic: -5 becomes 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fractionText(u, 3) + "µs";
  if (u < 1000000000) return sign + fractionText(u, 6) + "ms";
  // 90.5 seconds leave 30500000000 ns and 1 minute, giving 1m30.5s. Lower units stay even when
  // zero, so one hour reads 1h0m0s.
  uint64_t secsNs = u % 60000000000ULL;
  uint64_t minutes = u / 60000000000ULL;
  std::string out = fractionText(secsNs, 9) + "s";
  if (minutes > 0) {
    uint64_t hours = minutes / 60;
    out = std::to_string(minutes % 60) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail(ErrorKind::Invalid, "invalid duration {}", quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  // Each pass takes one number with its unit and adds it to the total, so 1h30m is 3600e9 + 1800e9
  // ns. Units may repeat and come in any order.
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // One digit on either side of the dot is enough: .5s and 1.s pass, .s does not.
    if (!digits) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so in 1h30m the first one is h.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return fail(ErrorKind::Invalid, "missing unit in duration {}", quote(orig));
    long double mult = 0;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else
      return fail(ErrorKind::Invalid, "unknown unit {} in duration {}", quote(unit), quote(orig));
    total += value * mult;
    // Checked after each term and before the conversion, because llround has no defined result for
    // a value that does not fit. The total is a magnitude; the sign is applied last.
    if (total > 9.223372036854775807e18L) return invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into s, so the caller's text must outlive it.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = decodeRune(s, start);
    if (!isSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [r, n] = decodeRune(s, k);
    // The rune must end exactly at end, otherwise the tail is a broken sequence and stays. For "a"
    // followed by U+3000 (E3 80 80), k steps back to E3, n is 3 and all three bytes go.
    if (k + n != end || !isSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ASCII folding never changes a length, so differing sizes settle the answer without making
// copies.
bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && toLower(a) == toLower(b); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start again and again without progress, so the text is
  // cut into single bytes instead.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty: "a," split at "," gives "a" and "", and an empty text
      // gives one empty item.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (isSpaceRune(r)) {
      // A moved-from string has unspecified content, so it is cleared before reuse.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at any position, and the loop would not end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so replacing "a" with "aa" does not match its own output.
    pos += to.size();
  }
  return s;
}

}  // namespace qova
