// The authentication gate in front of the route table (the daemon's request
// log, agent::withLogging, goes around it). The gate protects every path under "/api/" except the
// health route and the sign-in routes; paths outside "/api/" (the panel page)
// are public.
#pragma once

#include <memory>
#include <string_view>

#include "api/http.h"
#include "auth/service.h"
#include "base/log.h"

namespace qova::api {

using auth::kSessionCookie;
inline constexpr std::string_view kAuthRequired = "authentication required";
inline constexpr std::string_view kJsonRequired =
    "requests signed in with a session cookie must send Content-Type: application/json";

// True exactly for "/api/health" and paths that begin with "/api/auth/".
bool isPublicAPI(std::string_view path);

// The caller's user name, or nullopt.
std::optional<std::string> authenticate(auth::Service& auth, const Request& req);

// True when a state-changing request (not GET or HEAD) carries a session
// cookie without a valid API token and is not sent as JSON. Browsers let
// other pages (other ports of the same host included) post forms with the
// operator's cookie, but only as form or plain-text bodies.
bool cookie_request_without_json(auth::Service& auth, const Request& req);

// Wraps next: requests under "/api/" that are neither public nor
// authenticated get 401 {"error": "authentication required"}; cookie-signed
// state-changing requests that are not JSON get 415; the rest pass unchanged.
Handler RequireAuth(Handler next, std::shared_ptr<auth::Service> auth);

}  // namespace qova::api
