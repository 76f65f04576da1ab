// Package web holds the control panel page, compiled into the program, and
// the handler that serves it at the root of the daemon's HTTP server. It
// calls nothing of the API itself: the page does, from the operator's
// browser, on the same origin with the session cookie.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "base/error.h"

namespace qova::web {

// The page's file in the embedded folder, answered at "/".
inline constexpr std::string_view kIndexFile = "index.html";

// The page's Content-Security-Policy: nothing loads but the page itself,
// which may call only its own origin, run only its own inline script and
// use only its own inline style sheet (both named by their SHA-256 digests,
// so markup slipped into the page can neither run nor restyle anything),
// and may not be framed. The digests cover every <script> and <style>
// element written exactly so (without attributes).
// Error: "page has no inline script" / "page has no inline style sheet".
Result<std::string> contentSecurityPolicy(std::string_view page);

// A static file server over the embedded folder, with the folder's contents
// at the root: GET "/" (and HEAD) answers the page as HTML, "/index.html" is
// redirected to "/", a file of the folder answers under its own name, any
// other path answers 404 with any method (unknown "/api/..." paths that
// reach it included); a file asked for with another method than GET or HEAD
// answers 405. Every answer carries the page's security headers (the
// policy above, nosniff, no referrer, no framing).
// Error: "open embedded page: <cause>" when the folder has no page or its
// policy cannot be made; the daemon then does not serve.
Result<api::Handler> Handler();

}  // namespace qova::web
