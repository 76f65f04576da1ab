// How every route answers: JSON replies indented by two spaces with one
// trailing newline and "<", ">", "&" escaped (the wire codec's reply text),
// and error objects.
#pragma once

#include <string_view>

#include "api/http.h"
#include "base/error.h"
#include "wire/codec.h"

namespace qova::api {

using wire::Json;
using wire::sortedObject;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

void writeJSON(Response& res, int status, const Json& value);
// {"error": message}, the message unchanged.
void writeErr(Response& res, int status, std::string_view message);
inline void writeErr(Response& res, int status, const Error& err) { writeErr(res, status, err.message()); }

}  // namespace qova::api
