// The usage report (schema "qova.telemetry.v1"): the document the daemon
// posts to the collector and shows in GET /api/telemetry. Only counts and
// the mix of engines, versions and modes: no names, domains, addresses,
// ports, paths or secrets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/codec.h"

namespace qova::wire {

struct TelemetryComponent {
  std::string name;
  std::string version;
};
constexpr auto describe(const TelemetryComponent*) {
  return keys(key("name", &TelemetryComponent::name), key("version", &TelemetryComponent::version));
}

struct TelemetryFeatures {
  bool redis = false;
  bool mail = false;
  std::string waf;  // "off" when the configuration leaves it empty
  bool tls_acme = false;
};
constexpr auto describe(const TelemetryFeatures*) {
  using R = TelemetryFeatures;
  return keys(key("redis", &R::redis), key("mail", &R::mail), key("waf", &R::waf), key("tls_acme", &R::tls_acme));
}

// One enabled site, without its name or domains.
struct TelemetrySite {
  std::string engine;
  std::string db_engine;
  std::string php_version;  // as configured, not resolved
  std::string app_runtime;
  std::string tls;  // "off" when empty
};
constexpr auto describe(const TelemetrySite*) {
  using R = TelemetrySite;
  return keys(key("engine", &R::engine), key("db_engine", &R::db_engine, Empty::omit),
              key("php_version", &R::php_version, Empty::omit), key("app_runtime", &R::app_runtime, Empty::omit),
              key("tls", &R::tls));
}

struct TelemetryReport {
  std::string schema;
  std::string instance_id;
  std::string qova_version;
  std::string os;
  std::string arch;
  std::string profile;
  std::string sent_at;  // UTC RFC 3339, up to nine fraction digits, trailing zeros cut
  std::vector<TelemetryComponent> components;
  std::vector<std::string> db_engines;
  TelemetryFeatures features;
  int64_t site_count = 0;
  int64_t worker_count = 0;
  int64_t cron_count = 0;
  std::vector<TelemetrySite> sites;
};
constexpr auto describe(const TelemetryReport*) {
  using R = TelemetryReport;
  return keys(key("schema", &R::schema), key("instance_id", &R::instance_id), key("qova_version", &R::qova_version),
              key("os", &R::os), key("arch", &R::arch), key("profile", &R::profile), key("sent_at", &R::sent_at),
              key("components", &R::components, Empty::omit), key("db_engines", &R::db_engines, Empty::omit),
              key("features", &R::features), key("site_count", &R::site_count),
              key("worker_count", &R::worker_count), key("cron_count", &R::cron_count),
              key("sites", &R::sites, Empty::omit));
}

}  // namespace qova::wire
