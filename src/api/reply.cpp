/*
 * Turns a JSON value or an error message into a complete reply, with errors sharing the ordinary
 * JSON path.
 */
#include "api/reply.h"

namespace qova::api {

void writeJSON(Response& res, int status, const Json& value) {
  res.setHeader("Content-Type", std::string(kJsonContentType));
  res.status = status;
  res.body = wire::replyText(value);
}

void writeErr(Response& res, int status, std::string_view message) {
  writeJSON(res, status, sortedObject({{"error", std::string(message)}}));
}

}  // namespace qova::api
