// Routes of Redis and the mail catcher: switching each on or off and their
// connection facts.
#include "api/routes.h"

namespace qova::api::detail {
namespace {

// The switch runs first, while the arguments are evaluated; statusAfter then answers 400 with its
// error, or 200 with a status built after the change.
void setRedis(Api& api, Request&, Response& res, ServiceSwitch& r) {
  statusAfter(api, res, api.deps.SetRedis(r.enabled), 400);
}

void redisInfo(Api& api, Request&, Response& res) {
  auto info = api.deps.RedisInfo();
  // A failed lookup is answered here, so the dereference below only sees a result that holds a
  // value.
  if (!info) return writeErr(res, 400, info.error());
  writeJSON(res, 200, sortedRecord(*info));
}

void setMail(Api& api, Request&, Response& res, ServiceSwitch& r) {
  statusAfter(api, res, api.deps.SetMail(r.enabled), 400);
}

void mailInfo(Api& api, Request&, Response& res) {
  auto info = api.deps.MailInfo();
  if (!info) return writeErr(res, 400, info.error());
  writeJSON(res, 200, sortedRecord(*info));
}

// The handlers call their dependency without testing it, so needs<> in a row must name the same
// Deps member its handler calls.
constexpr Route kRoutes[] = {
    {"POST", "/api/redis/enable", body<ServiceSwitch, setRedis>, needs<&Deps::SetRedis>},
    {"GET", "/api/redis/info", redisInfo, needs<&Deps::RedisInfo>},
    {"POST", "/api/mail/enable", body<ServiceSwitch, setMail>, needs<&Deps::SetMail>},
    {"GET", "/api/mail/info", mailInfo, needs<&Deps::MailInfo>},
};

}  // namespace

std::span<const Route> serviceRoutes() { return kRoutes; }

}  // namespace qova::api::detail
