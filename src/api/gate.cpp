/*
 * Decides which requests reach the wrapped handler and how large a body each may send. Under
 * "/api/" a request passes the cross-origin check, then the JSON check, then authentication, and
 * the first that fails writes the reply. Both cookie checks ask for the Authorization header
 * alone, so a caller with a valid token is exempt even when it also sends a cookie.
 */
#include "api/gate.h"

#include <chrono>

#include "api/reply.h"
#include "base/text.h"

namespace qova::api {

// The final slash counts: "/api/auth" and "/api/authx" stay protected.
bool isPublicAPI(std::string_view path) { return path == "/api/health" || path.starts_with("/api/auth/"); }

std::optional<std::string> authenticate(auth::Service& auth, const Request& req) {
  return auth.Authenticate(req.header("Authorization"), req.cookie(kSessionCookie));
}

bool cookieRequestWithoutJson(auth::Service& auth, const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  if (!req.cookie(kSessionCookie)) return false;
  // A request that proves itself with the API token is not a browser's.
  if (auto user = auth.Authenticate(req.header("Authorization"), std::nullopt); user) return false;
  auto type = req.header("Content-Type");
  // Parameters are cut off, so "application/json; charset=utf-8" passes; a missing header gives ""
  // and counts as not JSON.
  auto media = toLower(trimSpace(std::string_view(type).substr(0, type.find(';'))));
  return media != "application/json";
}

namespace {

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool ownOrigin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  std::string o = toLower(origin);
  std::string h = toLower(host);
  return o == "http://" + h || o == "https://" + h;
}

}  // namespace

bool crossOriginCookieRequest(auth::Service& auth, const Request& req) {
  if (safeMethod(req.method) || !req.cookie(kSessionCookie)) return false;
  if (auto user = auth.Authenticate(req.header("Authorization"), std::nullopt); user) return false;
  if (std::string origin = req.header("Origin"); !origin.empty()) return !ownOrigin(origin, req.header("Host"));
  // Read only when Origin is absent. "same-site" is refused too, since it covers other ports of
  // the same host.
  std::string site = toLower(trimSpace(req.header("Sec-Fetch-Site")));
  return !site.empty() && site != "same-origin" && site != "none";
}

std::function<size_t(const Request&)> bodyLimit(std::shared_ptr<auth::Service> auth, size_t signedIn) {
  return [auth = std::move(auth), signedIn](const Request& head) -> size_t {
    if (!head.path.starts_with("/api/") || isPublicAPI(head.path)) return kPublicBodyLimit;
    return authenticate(*auth, head) ? signedIn : kPublicBodyLimit;
  };
}

Handler RequireAuth(Handler next, std::shared_ptr<auth::Service> auth) {
  return [next = std::move(next), auth = std::move(auth)](Request& req, Response& res) {
    if (!req.path.starts_with("/api/")) {
      next(req, res);
      return;
    }
    // Replies are JSON for programs: never sniffed as a page, and never kept
    // in a cache, since many carry a password, a token or a setup code. Set
    // again after the route, whatever reply it built.
    auto secure = [&res] {
      res.setHeader("X-Content-Type-Options", "nosniff");
      res.setHeader("Cache-Control", "no-store");
    };
    // Set before the checks so that the refusals carry these headers as well.
    secure();
    // Both cookie checks run before the public-path test, so they cover the sign-in routes too.
    if (crossOriginCookieRequest(*auth, req)) {
      writeErr(res, 403, kCrossOrigin);
      return;
    }
    if (cookieRequestWithoutJson(*auth, req)) {
      writeErr(res, 415, kJsonRequired);
      return;
    }
    if (isPublicAPI(req.path) || authenticate(*auth, req)) {
      next(req, res);
      secure();
      return;
    }
    writeErr(res, 401, kAuthRequired);
  };
}

}  // namespace qova::api
