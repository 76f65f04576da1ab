// The API's own view of an HTTP exchange and its route table. The transport
// (server.h) fills a Request from the wire and sends the Response back; the
// router, the gate and every route handler work on these two records only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qova::api {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;

struct Request {
  std::string method;
  std::string target;   // the request target exactly as received
  std::string rawPath;  // its path, still percent-encoded
  std::string rawQuery;
  std::string path;  // the path, percent-decoded
  Headers headers;
  std::string body;
  std::string remoteAddr;  // the peer's address, without port
  // Named segments of the matched route, decoded.
  std::map<std::string, std::string> params;

  // The first value of a header, or "".
  std::string header(const std::string& name) const;
  // A query parameter by name; a missing one reads as "".
  std::string query(std::string_view name) const;
  std::string param(const std::string& name) const;
  // The value of the first cookie with this name, nullopt when there is none.
  std::optional<std::string> cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name.
  void setHeader(const std::string& name, const std::string& value);
  // Adds one more header of that name (Set-Cookie).
  void addHeader(const std::string& name, const std::string& value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// The plain-text body of a 404 answer.
inline constexpr std::string_view kNotFoundText = "404 page not found\n";

// Percent-decoding of a path ("+" stays "+"). nullopt for a malformed escape.
std::optional<std::string> decodePath(std::string_view raw);
// Percent-decoding of a query component ("+" is a space).
std::optional<std::string> decodeQuery(std::string_view raw);
// Percent-encoding of a path, keeping "/" and the unreserved characters.
std::string encodePath(std::string_view path);
// The clean form of a request path: no doubled slashes, "." or ".." segments;
// a trailing slash is kept. "" becomes "/".
std::string cleanRequestPath(std::string_view path);

// Method-and-path routes with named segments. Patterns are matched on the
// raw (still encoded) path, so "a%2Fb" is one segment; a segment "{x}"
// matches exactly one non-empty segment and reaches the handler decoded
// under "x". A GET route also answers HEAD. Among routes that match, the one
// whose first differing segment is literal wins, else the earlier one.
// A path that is not in clean form is redirected (301) to its clean form
// before any route runs. Unmatched requests go to the fallback, else 404.
// Routes are added before serving starts and never change afterwards, so
// dispatch needs no lock.
class Router {
 public:
  // REQUIRES: pattern starts with "/"; method is upper case.
  void handle(std::string method, std::string pattern, Handler handler);
  // The handler for every request that no route matches (the panel page).
  void fallback(Handler handler);

  void serve(Request& req, Response& res) const;

  // The registered routes in order, as "METHOD /pattern".
  std::vector<std::string> routes() const;
  // Drops every route for which keep("METHOD /pattern") is false, keeping
  // the order of the rest. REQUIRES: serving has not started.
  void retain(const std::function<bool(const std::string& route)>& keep);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  const Route* match(const Request& req, const std::vector<std::string>& segments) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

// A handler that serves through the router and keeps it alive for as long
// as any request still runs.
Handler routeHandler(std::shared_ptr<const Router> router);

}  // namespace qova::api
