// Routes of the settings: profile, WAF, security audit and hardening, and
// the usage report.
#include "api/routes.h"
#include "base/text.h"

namespace qova::api::detail {
namespace {

void setProfile(Api& api, Request&, Response& res, ProfileRequest& r) {
  statusAfter(api, res, api.deps.SetProfile(r.profile), 400);
}

void securityAudit(Api& api, Request&, Response& res) {
  writeJSON(res, 200, sortedObject({{"findings", wire::encode(api.deps.SecurityAudit())}}));
}

// A body that says nothing (empty) asks for the real hardening; a body that
// is present but cannot be read is refused, so a garbled dry-run request
// never changes the installation.
void securityHarden(Api& api, Request& req, Response& res) {
  HardenRequest r;
  if (!isBlank(req.body)) {
    if (auto ok = wire::decodeText(req.body, r); !ok) return writeErr(res, 400, ok.error());
  }
  auto result = api.deps.SecurityHarden(r.dryRun);
  if (!result) return writeErr(res, 400, result.error());
  writeJSON(res, 200, wire::encode(*result));
}

void telemetryInfo(Api& api, Request&, Response& res) {
  auto info = api.deps.TelemetryInfo();
  if (!info) return writeErr(res, 400, info.error());
  std::vector<std::pair<std::string, Json>> members;
  if (info->is_object())
    for (auto it = info->begin(); it != info->end(); ++it) members.emplace_back(it.key(), it.value());
  writeJSON(res, 200, sortedObject(std::move(members)));
}

void setTelemetry(Api& api, Request&, Response& res, TelemetryRequest& r) {
  if (auto ok = api.deps.SetTelemetry(r.enabled); !ok) return writeErr(res, 400, ok.error());
  writeJSON(res, 200, sortedObject({{"enabled", r.enabled}}));
}

void resetTelemetryID(Api& api, Request&, Response& res) {
  auto id = api.deps.ResetTelemetryID();
  if (!id) return writeErr(res, 400, id.error());
  writeJSON(res, 200, sortedObject({{"instance_id", *id}}));
}

void setWAF(Api& api, Request&, Response& res, WAFRequest& r) { statusAfter(api, res, api.deps.SetWAF(r.waf), 400); }

constexpr Route kRoutes[] = {
    {"POST", "/api/profile", body<ProfileRequest, setProfile>, needs<&Deps::SetProfile>},
    {"GET", "/api/security/audit", securityAudit, needs<&Deps::SecurityAudit>},
    {"POST", "/api/security/harden", securityHarden, needs<&Deps::SecurityHarden>},
    {"GET", "/api/telemetry", telemetryInfo, needs<&Deps::TelemetryInfo>},
    {"POST", "/api/telemetry", body<TelemetryRequest, setTelemetry>, needs<&Deps::SetTelemetry>},
    {"POST", "/api/telemetry/reset-id", resetTelemetryID, needs<&Deps::ResetTelemetryID>},
    {"POST", "/api/security/waf", body<WAFRequest, setWAF>, needs<&Deps::SetWAF>},
};

}  // namespace

std::span<const Route> settingsRoutes() { return kRoutes; }

}  // namespace qova::api::detail
