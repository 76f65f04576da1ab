// Records of the settings routes: profile, WAF, security audit and
// hardening, and the usage report.
#pragma once

#include <string>
#include <vector>

#include "wire/codec.h"

namespace qova::wire {

// Request of POST /api/profile.
struct ProfileRequest {
  std::string profile;
};
constexpr auto describe(const ProfileRequest*) { return keys(key("profile", &ProfileRequest::profile)); }

// Request of POST /api/security/waf.
struct WAFRequest {
  std::string waf;
};
constexpr auto describe(const WAFRequest*) { return keys(key("waf", &WAFRequest::waf)); }

struct SecurityFinding {
  std::string severity;
  std::string id;
  std::string title;
  std::string detail;
  std::string fix;
};
constexpr auto describe(const SecurityFinding*) {
  using R = SecurityFinding;
  return keys(key("severity", &R::severity), key("id", &R::id), key("title", &R::title), key("detail", &R::detail),
              key("fix", &R::fix, Empty::Omit));
}

// Request of POST /api/security/harden.
struct HardenRequest {
  bool dryRun = false;
};
constexpr auto describe(const HardenRequest*) { return keys(key("dry_run", &HardenRequest::dryRun)); }

struct HardenResult {
  bool dryRun = false;
  List<std::string> applied;
  std::vector<std::string> skipped;
  std::vector<SecurityFinding> manual;
};
constexpr auto describe(const HardenResult*) {
  using R = HardenResult;
  return keys(key("dry_run", &R::dryRun), key("applied", &R::applied), key("skipped", &R::skipped, Empty::Omit),
              key("manual", &R::manual, Empty::Omit));
}

// Reply of GET /api/telemetry; `report` is any JSON value.
struct TelemetryInfo {
  bool enabled = false;
  bool prompted = false;
  std::string instanceId;
  std::string endpoint;
  std::string lastSent;
  std::string interval;
  RawJson report;
};
constexpr auto describe(const TelemetryInfo*) {
  using R = TelemetryInfo;
  return keys(key("enabled", &R::enabled), key("prompted", &R::prompted), key("instance_id", &R::instanceId),
              key("endpoint", &R::endpoint), key("last_sent", &R::lastSent), key("interval", &R::interval),
              key("report", &R::report));
}

// Request of POST /api/telemetry.
struct TelemetryRequest {
  bool enabled = false;
};
constexpr auto describe(const TelemetryRequest*) { return keys(key("enabled", &TelemetryRequest::enabled)); }

}  // namespace qova::wire
