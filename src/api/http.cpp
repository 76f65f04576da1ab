/*
 * Reads the parts of a request, builds reply headers and dispatches requests to handlers.
 * Router::serve first redirects a path that is not clean, then splits the raw path, lets match
 * pick a route, decodes the named segments into the request's params and calls the handler. Routes
 * are split by the same helper when they are added, so pattern and path compare segment by
 * segment.
 */
#include "api/http.h"

#include <algorithm>

#include "base/file.h"
#include "base/text.h"

namespace qova::api {

// Folds only ASCII letters, whatever the locale, so "Cookie" and "cookie" are one key in the
// multimap. When one name is the start of the other, the shorter sorts first.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The first pair whose key decodes to the name decides: "a=1&a=2" gives "1". A key with a bad
// escape is skipped, while a bad value reads as "", just like a missing one.
std::string Request::query(std::string_view name) const {
  for (const auto& pair : split(rawQuery, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = decodeQuery(std::string_view(pair).substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string::npos) return "";
    return decodeQuery(std::string_view(pair).substr(eq + 1)).value_or("");
  }
  return "";
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Entries with equal keys keep their order of insertion, so several Cookie headers are searched
  // in the order they were added.
  auto [first, last] = headers.equal_range("Cookie");
  for (auto it = first; it != last; ++it) {
    for (const auto& part : split(it->second, ";")) {
      auto item = trimSpace(part);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(item.substr(0, eq)) != name) continue;
      auto value = trimSpace(item.substr(eq + 1));
      // The length test keeps a value that is a single quote mark from counting as both the
      // opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Old entries are erased before the new one is appended, so repeated calls leave one header, now
// at the end of the list.
void Response::setHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(name, value);
}

void Response::addHeader(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view raw, bool plusIsSpace) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Two characters must follow the percent sign. "%4" has length 2, so 0 + 2 >= 2 and it is
      // refused; "%41" has length 3 and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits. The decoded character is not examined again, so "%2541" becomes
      // "%41" and not "A".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool literalSegment(const std::string& s) { return !(s.size() >= 2 && s.front() == '{' && s.back() == '}'); }

std::vector<std::string> pathSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return split(path, "/");
}

}  // namespace

std::optional<std::string> decodePath(std::string_view raw) { return percentDecode(raw, false); }
std::optional<std::string> decodeQuery(std::string_view raw) { return percentDecode(raw, true); }

// Expects a decoded path: a "%" is itself encoded, so "%20" would become "%2520".
std::string encodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = cleanPath(rooted);
  // cleanPath drops a trailing slash, so it is put back: "a//b/" becomes "/a/b/". The root already
  // ends in one and is left alone.
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

void Router::handle(std::string method, std::string pattern, Handler handler) {
  auto segments = pathSegments(pattern);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments), std::move(handler)});
}

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }

std::vector<std::string> Router::routes() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.method + " " + r.pattern);
  return out;
}

// Builds the same text as routes(), so entries of that list can be compared with what keep
// receives.
void Router::retain(const std::function<bool(const std::string& route)>& keep) {
  std::erase_if(routes_, [&](const Route& r) { return !keep(r.method + " " + r.pattern); });
}

const Router::Route* Router::match(const Request& req, const std::vector<std::string>& segments) const {
  // The conditional yields a temporary string, which the const reference keeps alive until the
  // function returns.
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
      // Literals are compared with the still encoded segment, so "%6Eodes" does not match "nodes".
      if (literalSegment(route.segments[i]))
        ok = route.segments[i] == segments[i];
      else
        ok = !segments[i].empty();
    }
    if (!ok) continue;
    if (!best) {
      best = &route;
      continue;
    }
    // The more specific route wins: at the first position where one is
    // literal and the other a named segment, the literal one.
    for (size_t i = 0; i < segments.size(); ++i) {
      // For "/api/logs/search", the patterns "/api/logs/search" and "/api/logs/{name}" first
      // differ at the third segment, and the literal wins in either order of registration. If no
      // position differs, best stays the earlier route.
      bool a = literalSegment(best->segments[i]), b = literalSegment(route.segments[i]);
      if (a == b) continue;
      if (b) best = &route;
      break;
    }
  }
  return best;
}

void Router::serve(Request& req, Response& res) const {
  // Redirect paths that are not in clean form, first as sent, then as
  // decoded (so "%2E%2E" cannot smuggle a ".." segment past the check).
  std::string location;
  if (auto clean = cleanRequestPath(req.rawPath); clean != req.rawPath) {
    location = clean;
  } else if (auto cleanDecoded = cleanRequestPath(req.path); cleanDecoded != req.path) {
    // This form comes from the decoded path and must be encoded again; the one above is still
    // encoded. For "/a/%2E%2E/b" the raw path looks clean, but the decoded "/a/../b" cleans to
    // "/b".
    location = encodePath(cleanDecoded);
  }
  if (!location.empty()) {
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    res.status = 301;
    res.setHeader("Location", location);
    res.body.clear();
    return;
  }

  auto segments = pathSegments(req.rawPath);
  if (const Route* route = match(req, segments)) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& seg = route->segments[i];
      if (literalSegment(seg)) continue;
      // Decoding comes after the split, so "a%2Fb" stays one segment but arrives as "a/b":
      // handlers must expect a slash in a value. A bad escape leaves the segment as sent.
      req.params[seg.substr(1, seg.size() - 2)] = decodePath(segments[i]).value_or(segments[i]);
    }
    route->handler(req, res);
    return;
  }
  // A known path with another method also ends here, as match treats it like any unmatched path.
  if (fallback_) {
    fallback_(req, res);
    return;
  }
  res.status = 404;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(kNotFoundText);
}

Handler routeHandler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](Request& req, Response& res) { router->serve(req, res); };
}

}  // namespace qova::api
