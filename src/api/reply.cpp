#include "api/reply.h"

namespace qova::api {

void writeJSON(Response& res, int status, const Json& value) {
  res.set_header("Content-Type", std::string(kJsonContentType));
  res.status = status;
  res.body = wire::reply_text(value);
}

void writeErr(Response& res, int status, std::string_view message) {
  writeJSON(res, status, sorted_object({{"error", std::string(message)}}));
}

}  // namespace qova::api
