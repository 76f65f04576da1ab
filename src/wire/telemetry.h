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
  bool tlsAcme = false;
};
constexpr auto describe(const TelemetryFeatures*) {
  using R = TelemetryFeatures;
  return keys(key("redis", &R::redis), key("mail", &R::mail), key("waf", &R::waf), key("tls_acme", &R::tlsAcme));
}

// One enabled site, without its name or domains.
struct TelemetrySite {
  std::string engine;
  std::string dbEngine;
  std::string phpVersion;  // as configured, not resolved
  std::string appRuntime;
  std::string tls;  // "off" when empty
};
constexpr auto describe(const TelemetrySite*) {
  using R = TelemetrySite;
  return keys(key("engine", &R::engine), key("db_engine", &R::dbEngine, Empty::Omit),
              key("php_version", &R::phpVersion, Empty::Omit), key("app_runtime", &R::appRuntime, Empty::Omit),
              key("tls", &R::tls));
}

struct TelemetryReport {
  std::string schema;
  std::string instanceId;
  std::string qovaVersion;
  std::string os;
  std::string arch;
  std::string profile;
  std::string sentAt;  // UTC RFC 3339, up to nine fraction digits, trailing zeros cut
  std::vector<TelemetryComponent> components;
  std::vector<std::string> dbEngines;
  TelemetryFeatures features;
  int64_t siteCount = 0;
  int64_t workerCount = 0;
  int64_t cronCount = 0;
  std::vector<TelemetrySite> sites;
};
constexpr auto describe(const TelemetryReport*) {
  using R = TelemetryReport;
  return keys(key("schema", &R::schema), key("instance_id", &R::instanceId), key("qova_version", &R::qovaVersion),
              key("os", &R::os), key("arch", &R::arch), key("profile", &R::profile), key("sent_at", &R::sentAt),
              key("components", &R::components, Empty::Omit), key("db_engines", &R::dbEngines, Empty::Omit),
              key("features", &R::features), key("site_count", &R::siteCount), key("worker_count", &R::workerCount),
              key("cron_count", &R::cronCount), key("sites", &R::sites, Empty::Omit));
}

}  // namespace qova::wire
