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

Handler RequireAuth(Handler next, std::shared_ptr<auth::Service> auth) {
  return [next = std::move(next), auth = std::move(auth)](Request& req, Response& res) {
    if (!req.path.starts_with("/api/")) {
      next(req, res);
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
