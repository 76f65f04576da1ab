// Plain HTTP(S) GET over libcurl for the manifest and component downloads:
// redirects followed, no time limit of its own (the caller's context ends a
// request), the body handed over chunk by chunk so nothing needs to fit in
// memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qova::components {

// Largest chunk handed to a body callback.
inline constexpr size_t kChunkSize = 256 * 1024;

struct BodyChunk {
  std::string_view data;  // 1 to kChunkSize bytes
  int64_t contentLength;  // the server's declared length, -1 when none
};
// Returns true to go on, false to stop reading quietly (the request then
// ends without an error), or an error that ends the request and is returned
// unchanged.
using BodyFunc = std::function<Result<bool>(const BodyChunk&)>;

struct GetRequest {
  std::string url;
  std::string userAgent;  // empty: no User-Agent header
};

// Sends the request and returns the final status code (after redirects).
// The body callback sees only the body of a 200 answer; other answers are
// discarded. Errors: a cancelled or expired ctx gives ctx.err(); a transport
// failure gives curl's reason (ErrorKind::Unavailable); a callback error is
// returned as it is. Only http and https addresses are followed.
Result<long> httpGet(const Context& ctx, const GetRequest& req, const BodyFunc& onBody);

}  // namespace qova::components
