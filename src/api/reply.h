// How every route answers and reads: JSON replies indented by two spaces
// with one trailing newline and "<", ">", "&" escaped; error objects; and the
// decoding of request bodies (one JSON value, keys matched exactly or else
// without regard to case, unknown keys ignored, null read as absent).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/http.h"
#include "api/types.h"
#include "base/error.h"

namespace qova::api {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The JSON text of a reply: two-space indentation, HTML-sensitive characters
// and U+2028/U+2029 escaped, one newline at the end.
std::string json_text(const Json& value);

// An object built for one reply: its keys in ascending byte order.
Json sorted_object(std::vector<std::pair<std::string, Json>> members);

void writeJSON(Response& res, int status, const Json& value);
// {"error": message}, the message unchanged.
void writeErr(Response& res, int status, std::string_view message);
inline void writeErr(Response& res, int status, const Error& err) { writeErr(res, status, err.message()); }

// One key of a request record and where its value goes.
struct BodyField {
  using Target = std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*, std::optional<bool>*>;
  std::string_view key;
  Target target;
};

// Decodes the first JSON value of the body into the fields. The body must be
// an object (or null). Keys match exactly or else case-insensitively (the
// last matching member wins); unknown keys are ignored; a null member leaves
// its field as it was. Errors (the decoder's message): an empty body, text
// that is not JSON, a value that is not an object, a member of the wrong type.
// On failure the fields may be partly filled; callers then use none of them.
Status decode_body(std::string_view body, std::initializer_list<BodyField> fields);

// The first JSON value of a body, for records with nested lists.
Result<Json> parse_body(std::string_view body);

}  // namespace qova::api
