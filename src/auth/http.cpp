// The service's view of an HTTP request: the Authorization header and the
// session cookie.
#include <httplib.h>

#include "auth/service.h"
#include "base/text.h"

namespace qova::auth {

// The first cookie of the right name wins, even with an empty value; later ones are not looked at.
std::optional<std::string> sessionCookie(const std::vector<std::string>& cookieHeaders) {
  for (const std::string& header : cookieHeaders) {
    for (const std::string& part : split(header, ";")) {
      std::string_view pair = trimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(pair.substr(0, eq)) != kSessionCookie) continue;
      // The pair is cut at its first '=', so a value that contains '=' itself, such as "abc==",
      // stays whole.
      std::string_view value = trimSpace(pair.substr(eq + 1));
      // A cookie value may travel in double quotes.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> sessionCookie(const httplib::Request& request) {
  std::vector<std::string> headers;
  // The header map may hold several Cookie entries, and equal_range() collects them all.
  auto range = request.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) headers.push_back(it->second);
  return sessionCookie(headers);
}

std::optional<std::string> Service::Authenticate(const httplib::Request& request) {
  // A missing Authorization header arrives as an empty string, which fails the bearer prefix test
  // and leaves the cookie to decide.
  return Authenticate(request.get_header_value("Authorization"), sessionCookie(request));
}

}  // namespace qova::auth
