#include <chrono>

#include "api/api.h"
#include "api/routes.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"

namespace qova::api {

std::string now() { return rfc3339(std::chrono::system_clock::now()); }

namespace detail {

Json site_rows(const std::vector<config::Site>& sites) {
  Json rows = Json::array();
  for (const auto& s : sites) rows.push_back(site_status(s));
  return rows;
}

Json buildStatus(const Deps& deps) {
  config::Config cfg = deps.Snapshot ? deps.Snapshot() : config::Config{};
  dezuv::Report report = deps.Status ? deps.Status() : dezuv::Report{};
  Json j = Json::object();
  j["running"] = report.Running;
  j["profile"] = report.Profile;
  j["waf"] = cfg.Security.WAF.empty() ? std::string("off") : cfg.Security.WAF;
  j["components"] = list_json(report.Components);
  j["php_versions"] = list_json(report.PHPVersions);
  j["tools"] = list_json(report.Tools);
  j["sites"] = site_rows(cfg.Sites);
  Json panel = Json::object();
  panel["listen"] = cfg.Panel.Listen;
  panel["tls"] = cfg.Panel.TLS;
  j["panel"] = std::move(panel);
  return j;
}

void add_health_version(Router& router) {
  router.handle("GET", "/api/health", [](Request&, Response& res) {
    writeJSON(res, 200, sorted_object({{"status", "ok"}, {"time", now()}}));
  });
  router.handle("GET", "/api/version", [](Request&, Response& res) {
    Json j;
    buildinfo::to_json(j, buildinfo::Get());
    writeJSON(res, 200, j);
  });
}

void add_status(Router& router, const std::shared_ptr<Api>& api) {
  router.handle("GET", "/api/status", [api](Request&, Response& res) { writeJSON(res, 200, buildStatus(api->deps)); });
}

}  // namespace detail

void Register(Router& router, Deps deps) {
  auto api = std::make_shared<detail::Api>();
  api->deps = std::move(deps);
  // The table's order: health, version, status, the sign-in routes, then the
  // stack, sites, components, jobs and settings routes.
  detail::add_health_version(router);
  detail::add_status(router, api);
  detail::add_auth_routes(router, api);
  detail::add_stack_routes(router, api);
}

}  // namespace qova::api
