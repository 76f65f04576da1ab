// The authentication gate in front of the route table (the daemon's request
// log, agent::withLogging, goes around it). The gate protects every path under "/api/" except the
// health route and the sign-in routes; paths outside "/api/" (the panel page)
// are public.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "api/http.h"
#include "auth/service.h"
#include "base/log.h"

namespace qova::api {

using auth::kSessionCookie;
inline constexpr std::string_view kAuthRequired = "authentication required";
inline constexpr std::string_view kCrossOrigin =
    "requests signed in with a session cookie must come from the panel's own origin";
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
bool cookieRequestWithoutJson(auth::Service& auth, const Request& req);

// True when a state-changing request (not GET, HEAD or OPTIONS) signed in
// by its session cookie, not by a valid API token, says it was sent by
// another site: an Origin header, when present, must be the panel's own
// origin (http or https and the request's own Host); without one, a
// Sec-Fetch-Site header, when present, must be "same-origin" (or "none",
// which the browser sends only for what the user did directly). Requests
// without either header pass: only browsers send them, and those that
// send neither also send no cross-site cookie.
bool crossOriginCookieRequest(auth::Service& auth, const Request& req);

// The largest body of a request that is not signed in, and of every
// request to a public route or outside "/api/": far more than any sign-in
// needs, and small enough that strangers cannot make the daemon hold much.
inline constexpr size_t kPublicBodyLimit = 64 << 10;
// The body limit of a request by its head (for ServerOptions::bodyLimit):
// `signedIn` for a protected route whose caller authenticates, else
// kPublicBodyLimit.
std::function<size_t(const Request&)> bodyLimit(std::shared_ptr<auth::Service> auth, size_t signedIn);

// Wraps next: requests under "/api/" that are neither public nor
// authenticated get 401 {"error": "authentication required"}; cookie-signed
// state-changing requests from another origin get 403, those that are not
// JSON 415; the rest pass unchanged. Every reply under "/api/" carries
// "X-Content-Type-Options: nosniff" and "Cache-Control: no-store".
Handler RequireAuth(Handler next, std::shared_ptr<auth::Service> auth);

}  // namespace qova::api
