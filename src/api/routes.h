// Internal to the api package: the state that the registered routes share
// (the private copy of `Deps`) and the route groups that `Register` adds in
// the table's order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/reply.h"

namespace qova::api::detail {

inline constexpr std::string_view kNotAvailable = "operation not available";

struct Api {
  Deps deps;
  // Serialises the first-run account setup so two concurrent requests cannot
  // both see "no account yet" and both create one.
  std::mutex setup_mu;
};

// True when the operation is set; else answers 500 kNotAvailable.
template <class F>
bool available(const F& op, Response& res) {
  if (op) return true;
  writeErr(res, 500, kNotAvailable);
  return false;
}

// One `siteStatus` row per site, [] when there is none.
Json site_rows(const std::vector<config::Site>& sites);

// The status reply built from the snapshot and the stack report.
Json buildStatus(const Deps& deps);

void add_health_version(Router& router);
void add_status(Router& router, const std::shared_ptr<Api>& api);
void add_auth_routes(Router& router, const std::shared_ptr<Api>& api);
void add_stack_routes(Router& router, const std::shared_ptr<Api>& api);

}  // namespace qova::api::detail
