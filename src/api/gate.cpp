#include "api/gate.h"

#include <chrono>

#include "api/reply.h"
#include "base/text.h"

namespace qova::api {

bool isPublicAPI(std::string_view path) { return path == "/api/health" || path.starts_with("/api/auth/"); }

std::optional<std::string> authenticate(auth::Service& auth, const Request& req) {
  return auth.Authenticate(req.header("Authorization"), req.cookie(kSessionCookie));
}

bool cookie_request_without_json(auth::Service& auth, const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  if (!req.cookie(kSessionCookie)) return false;
  // A request that proves itself with the API token is not a browser's.
  if (auto user = auth.Authenticate(req.header("Authorization"), std::nullopt); user) return false;
  auto type = req.header("Content-Type");
  auto media = to_lower(trim_space(std::string_view(type).substr(0, type.find(';'))));
  return media != "application/json";
}

namespace {

bool safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool own_origin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  std::string o = to_lower(origin);
  std::string h = to_lower(host);
  return o == "http://" + h || o == "https://" + h;
}

}  // namespace

bool cross_origin_cookie_request(auth::Service& auth, const Request& req) {
  if (safe_method(req.method) || !req.cookie(kSessionCookie)) return false;
  if (auto user = auth.Authenticate(req.header("Authorization"), std::nullopt); user) return false;
  if (std::string origin = req.header("Origin"); !origin.empty()) return !own_origin(origin, req.header("Host"));
  std::string site = to_lower(trim_space(req.header("Sec-Fetch-Site")));
  return !site.empty() && site != "same-origin" && site != "none";
}

std::function<size_t(const Request&)> BodyLimit(std::shared_ptr<auth::Service> auth, size_t signed_in) {
  return [auth = std::move(auth), signed_in](const Request& head) -> size_t {
    if (!head.path.starts_with("/api/") || isPublicAPI(head.path)) return kPublicBodyLimit;
    return authenticate(*auth, head) ? signed_in : kPublicBodyLimit;
  };
}

Handler RequireAuth(Handler next, std::shared_ptr<auth::Service> auth) {
  return [next = std::move(next), auth = std::move(auth)](Request& req, Response& res) {
    if (!req.path.starts_with("/api/")) {
      next(req, res);
      return;
    }
    if (cross_origin_cookie_request(*auth, req)) {
      writeErr(res, 403, kCrossOrigin);
      return;
    }
    if (cookie_request_without_json(*auth, req)) {
      writeErr(res, 415, kJsonRequired);
      return;
    }
    if (isPublicAPI(req.path) || authenticate(*auth, req)) {
      next(req, res);
      return;
    }
    writeErr(res, 401, kAuthRequired);
  };
}

}  // namespace qova::api
