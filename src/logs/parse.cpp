#include "logs/parse.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qova::logs {

namespace {

using nlohmann::json;

struct LevelRule {
  std::string_view level;
  std::array<std::string_view, 5> markers;  // empty entries unused
};

// First match wins; compared with the lower-cased line.
constexpr LevelRule kLevelRules[] = {
    {kLevelError, {"fatal", "[error]", ":error", "php fatal", "uncaught"}},
    {kLevelWarn, {"[warn", "warning"}},
    {kLevelNotice, {"[notice]", "notice"}},
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Length of the valid UTF-8 sequence at the start of `b` (1 to 4), or 0
// when it does not start one: no overlong forms, no surrogates, nothing
// above U+10FFFF.
size_t utf8Sequence(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  auto cont = [&](size_t i) { return i < b.size() && (at(i) & 0xC0) == 0x80; };
  uint8_t c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;
    if (c == 0xED && at(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;
    if (c == 0xF4 && at(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Writes decoded bytes into a JSON string: UTF-8 sequences as they are,
// everything JSON does not allow raw (control characters, quote, backslash,
// stray bytes) as \u00hh.
void emitBytes(std::string_view bytes, std::string& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<uint8_t>(bytes[i]);
    size_t n = c >= 0x20 && c != 0x7F && c != '"' && c != '\\' ? utf8Sequence(bytes.substr(i)) : 0;
    if (n == 0) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
}

bool needsRepair(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<uint8_t>(line[i]);
    if (c >= 0x80) return true;
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == 'x') return true;
  }
  return false;
}

// The decoded access line.
struct accessLine {
  std::string ts, component, stream, requestId;
  int64_t status = 0;
  std::string method, host, uri, upstreamStatus, requestTime, upstreamAddr, waf;
};

// The keys of an access line that are read; every other key is skipped.
enum class Field {
  None,
  ts,
  component,
  stream,
  RequestId,
  status,
  method,
  host,
  uri,
  UpstreamStatus,
  RequestTime,
  UpstreamAddr,
  waf
};

Field lookupField(std::string_view k) {
  static constexpr std::pair<std::string_view, Field> kKeys[] = {
      {"ts", Field::ts},
      {"component", Field::component},
      {"stream", Field::stream},
      {"request_id", Field::RequestId},
      {"status", Field::status},
      {"method", Field::method},
      {"host", Field::host},
      {"uri", Field::uri},
      {"upstream_status", Field::UpstreamStatus},
      {"request_time", Field::RequestTime},
      {"upstream_addr", Field::UpstreamAddr},
      {"waf", Field::waf},
  };
  for (const auto& [name, f] : kKeys) {
    if (name == k) return f;
  }
  return Field::None;
}

// The member of a text key; nullptr for status and unknown keys.
std::string* textField(accessLine& a, Field f) {
  switch (f) {
    case Field::ts:
      return &a.ts;
    case Field::component:
      return &a.component;
    case Field::stream:
      return &a.stream;
    case Field::RequestId:
      return &a.requestId;
    case Field::method:
      return &a.method;
    case Field::host:
      return &a.host;
    case Field::uri:
      return &a.uri;
    case Field::UpstreamStatus:
      return &a.upstreamStatus;
    case Field::RequestTime:
      return &a.requestTime;
    case Field::UpstreamAddr:
      return &a.upstreamAddr;
    case Field::waf:
      return &a.waf;
    default:
      return nullptr;
  }
}

// Reads the known keys of one JSON object straight from the parser's
// events, without building a document: a busy server writes hundreds of
// thousands of these lines. A known key with a value of the wrong type
// stops the parse (the line is then not an access line); null leaves a
// field empty; unknown keys and anything nested are skipped.
class AccessReader {
 public:
  explicit AccessReader(accessLine& out) : out_(out) {}

  bool null() { return valueOk(kind::None); }
  bool boolean(bool) { return valueOk(kind::Other); }
  bool number_integer(int64_t v) {
    if (!valueOk(kind::Integer)) return false;
    if (target_ == Field::status) out_.status = v;
    return true;
  }
  bool number_unsigned(uint64_t v) {
    if (depth_ == 1 && target_ == Field::status && v > static_cast<uint64_t>(INT64_MAX)) return false;
    return number_integer(static_cast<int64_t>(v));
  }
  bool number_float(double, const std::string&) { return valueOk(kind::Other); }
  bool string(std::string& v) {
    if (!valueOk(kind::Text)) return false;
    if (std::string* f = textField(out_, target_)) *f = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return valueOk(kind::Other); }
  bool start_object(size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!valueOk(kind::Other)) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    // An array as the whole line is no access line.
    if (depth_ == 0) return false;
    if (!valueOk(kind::Other)) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) target_ = lookupField(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class kind { None, Text, Integer, Other };

  // A value at the top level (a bare scalar line) is only fine as null;
  // inside the object a known key takes only its own type.
  bool valueOk(kind k) {
    if (depth_ == 0) return k == kind::None;
    if (depth_ > 1 || target_ == Field::None || k == kind::None) return true;
    return target_ == Field::status ? k == kind::Integer : k == kind::Text;
  }

  accessLine& out_;
  int depth_ = 0;
  Field target_ = Field::None;
};

// The line as the web servers write it, read in one pass: a flat object
// whose values are strings without escapes of printable ASCII, integers of
// at most 18 digits, null, true or false, with the known keys' values of
// their own types. Answers false for anything else, leaving `out` partly
// filled; the general parser then gives its verdict on the line, so this
// never decides a line that parser would read differently.
class FlatAccessReader {
 public:
  FlatAccessReader(std::string_view line, accessLine& out) : s_(line), out_(out) {}

  bool read() {
    if (!next('{')) return false;
    if (!next('}')) {
      do {
        std::string_view k;
        skipSpace();
        if (!plainString(k) || !next(':')) return false;
        skipSpace();
        if (!value(k)) return false;
      } while (next(','));
      if (!next('}')) return false;
    }
    skipSpace();
    return i_ == s_.size();
  }

 private:
  // The four kinds of white space JSON allows between tokens.
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skipSpace() {
    while (i_ < s_.size() && space(s_[i_])) ++i_;
  }
  bool next(char c) {
    skipSpace();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool plainString(std::string_view& out) {
    if (i_ == s_.size() || s_[i_] != '"') return false;
    const size_t start = ++i_;
    for (; i_ < s_.size(); ++i_) {
      auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  // "-"? then "0" or a digit 1-9 and more digits; a fraction or exponent
  // after it fails at the separator that must follow.
  bool integer(int64_t& out) {
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    const size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && digit(s_[i_]) && i_ - start < 18) v = v * 10 + (s_[i_++] - '0');
    const size_t n = i_ - start;
    if (n == 0 || (n > 1 && s_[start] == '0') || (i_ < s_.size() && digit(s_[i_]))) return false;
    out = negative ? -v : v;
    return true;
  }

  bool value(std::string_view k) {
    const Field f = lookupField(k);
    if (i_ == s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      std::string_view text;
      if (!plainString(text)) return false;
      if (f == Field::None) return true;
      std::string* into = textField(out_, f);
      if (into == nullptr) return false;  // status takes an integer
      into->assign(text);
      return true;
    }
    if (c == '-' || digit(c)) {
      int64_t v = 0;
      if (!integer(v)) return false;
      if (f == Field::status) out_.status = v;
      return f == Field::None || f == Field::status;
    }
    if (c == 'n') return literal("null");
    if (c == 't' || c == 'f') return literal(c == 't' ? "true" : "false") && f == Field::None;
    return false;  // an object or array as a value
  }

  std::string_view s_;
  size_t i_ = 0;
  accessLine& out_;
};

// `flat`: try the one-pass reader first.
bool decodeAccess(std::string_view line, accessLine& a, bool flat) {
  if (flat) {
    if (FlatAccessReader(line, a).read()) return true;
    a = accessLine{};
  }
  AccessReader reader(a);
  return json::sax_parse(line, &reader);
}

bool meaningful(std::string_view v) { return !v.empty() && v != "-"; }

}  // namespace

std::string repairJsonText(std::string_view line) {
  if (!needsRepair(line)) return std::string(line);
  std::string out;
  out.reserve(line.size() + 16);
  std::string run;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      if (line[i + 1] != 'x') {
        // Any other escape pair passes whole, so "\\x41" stays text.
        out.append(line.substr(i, 2));
        i += 2;
        continue;
      }
      run.clear();
      while (i + 3 < line.size() && line[i] == '\\' && line[i + 1] == 'x' && isHex(line[i + 2]) && isHex(line[i + 3])) {
        run += static_cast<char>(hexValue(line[i + 2]) * 16 + hexValue(line[i + 3]));
        i += 4;
      }
      if (run.empty()) {
        // "\x" without two hex digits: not an escape JSON knows; keep the
        // backslash as text.
        out += "\\\\";
        ++i;
        continue;
      }
      emitBytes(run, out);
      continue;
    }
    if (static_cast<uint8_t>(c) >= 0x80) {
      size_t end = i;
      while (end < line.size() && static_cast<uint8_t>(line[end]) >= 0x80) ++end;
      emitBytes(line.substr(i, end - i), out);
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string normalizeZone(std::string_view ts) {
  // "...T18:36:12+0100": a sign, four digits, after a digit.
  if (ts.size() < 6) return std::string(ts);
  std::string_view zone = ts.substr(ts.size() - 5);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool numeric = (zone[0] == '+' || zone[0] == '-') && digit(zone[1]) && digit(zone[2]) && digit(zone[3]) &&
                 digit(zone[4]) && digit(ts[ts.size() - 6]);
  if (!numeric || ts.find('T') == std::string_view::npos) return std::string(ts);
  std::string out(ts.substr(0, ts.size() - 2));
  out += ':';
  out.append(zone.substr(3));
  return out;
}

namespace {

// The entry of one access line; `decoded` (when given) tells whether the
// line decoded or was kept as raw text.
store::LogEntry accessEntry(std::string_view component, std::string_view stream, std::string_view line,
                            std::string_view now, bool flat, bool* decodedOut = nullptr) {
  store::LogEntry e;
  accessLine a;
  bool decoded = needsRepair(line) ? decodeAccess(repairJsonText(line), a, flat) : decodeAccess(line, a, flat);
  if (decodedOut != nullptr) *decodedOut = decoded;
  if (!decoded) {
    e.TS = now;
    e.Component = component;
    e.Stream = stream;
    e.Message = line;
    return e;
  }
  std::string message;
  if (meaningful(a.upstreamStatus)) {
    message = "upstream_status=" + a.upstreamStatus;
    if (meaningful(a.upstreamAddr)) message += " upstream=" + a.upstreamAddr;
  }
  if (a.waf == "1") {
    if (!message.empty()) message += ' ';
    message += kWAFFlagged;
    e.Level = kLevelWAF;
  }
  e.TS = a.ts.empty() ? std::string(now) : normalizeZone(a.ts);
  e.Component = a.component.empty() ? std::string(component) : std::move(a.component);
  e.Stream = "access";
  e.RequestID = std::move(a.requestId);
  e.Status = a.status;
  e.Method = std::move(a.method);
  e.Host = std::move(a.host);
  e.URI = std::move(a.uri);
  e.Message = std::move(message);
  return e;
}

}  // namespace

store::LogEntry parseAccess(std::string_view component, std::string_view stream, std::string_view line,
                            std::string_view now) {
  return accessEntry(component, stream, line, now, true);
}

void parseAccessRecords(std::string_view component, std::string_view stream, std::string_view line,
                        std::string_view now, std::vector<store::LogEntry>& into) {
  for (;;) {
    bool decoded = false;
    store::LogEntry whole = accessEntry(component, stream, line, now, true, &decoded);
    const size_t next = decoded ? std::string_view::npos : line.find(kAccessRecordStart, 1);
    if (next == std::string_view::npos) {
      into.push_back(std::move(whole));
      return;
    }
    // The piece before may be a whole record that lost only its line feed.
    into.push_back(accessEntry(component, stream, line.substr(0, next), now, true));
    line.remove_prefix(next);
  }
}

store::LogEntry parseAccessGeneral(std::string_view component, std::string_view stream, std::string_view line,
                                   std::string_view now) {
  return accessEntry(component, stream, line, now, false);
}

store::LogEntry parseError(std::string_view component, std::string_view line, std::string_view now) {
  store::LogEntry e;
  e.TS = now;
  e.Component = component;
  e.Stream = "error";
  e.Level = detectLevel(line);
  e.Message = line;
  return e;
}

std::string_view detectLevel(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const LevelRule& rule : kLevelRules) {
    for (std::string_view marker : rule.markers) {
      if (!marker.empty() && lower.find(marker) != std::string::npos) return rule.level;
    }
  }
  return kLevelInfo;
}

}  // namespace qova::logs
