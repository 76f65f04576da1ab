// The opt-in usage report as the daemon runs it: the preview and switches
// behind the API, and the daily beacon that posts the report while it is
// enabled. Every failure of an attempt stays in the debug log.
#include <algorithm>

#include "agent/agent.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "telemetry/telemetry.h"

namespace qova::agent {

std::vector<telemetry::Component> Agent::telemetryComponents() {
  std::vector<telemetry::Component> out;
  for (const auto& row : orch_->Status().Components) {
    if (!row.Version.empty()) out.push_back({row.Name, row.Version});
  }
  return out;
}

Result<wire::Json> Agent::telemetryInfo() {
  const config::Config cfg = snapshot();
  const std::string id = telemetry::PeekID(paths_.Data);
  auto report = telemetry::Build(id.empty() ? std::string(telemetry::kIDPlaceholder) : id, telemetryComponents(), cfg,
                                 buildinfo::Get(), clock_->now());
  std::string lastSent;
  if (auto v = store_.GetSetting(telemetry::kLastSentKey); v && *v) lastSent = **v;
  wire::Json j = wire::Json::object();
  j["enabled"] = cfg.Telemetry.Enabled;
  j["prompted"] = cfg.Telemetry.Prompted;
  j["instance_id"] = id;
  j["endpoint"] = telemetry::collectorUrl(cfg);
  j["last_sent"] = lastSent;
  j["interval"] = std::string(telemetry::kIntervalText);
  j["report"] = wire::encode(report);
  return j;
}

Status Agent::setTelemetry(bool enabled) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  const config::TelemetryConfig before = cfg_.Telemetry;
  cfg_.Telemetry.Enabled = enabled;
  cfg_.Telemetry.Prompted = true;
  if (auto st = persistLocked(); !st) {
    cfg_.Telemetry = before;
    return st;
  }
  audit("telemetry.set", enabled ? "enabled=true" : "enabled=false");
  // The beacon reads the live configuration at every attempt: nothing to
  // hand over and nothing to restart.
  previous_.reset();
  return {};
}

Result<std::string> Agent::telemetryResetID() {
  auto id = telemetry::ResetID(paths_.Data);
  if (!id) return std::unexpected(id.error());
  audit("telemetry.reset_id", "");
  return id;
}

void Agent::setTelemetryClock(std::shared_ptr<telemetry::Clock> clock) { clock_ = std::move(clock); }

void Agent::sendTelemetry(const Context& ctx) {
  const config::Config cfg = snapshot();
  if (!cfg.Telemetry.Enabled) return;
  const std::string url = telemetry::collectorUrl(cfg);
  if (url.empty()) return;
  auto id = telemetry::InstanceID(paths_.Data);
  if (!id) {
    log_.debug("telemetry: instance id", {{"err", id.error().message()}});
    return;
  }
  const buildinfo::Info build = buildinfo::Get();
  const std::string body = telemetry::encode(telemetry::Build(*id, telemetryComponents(), cfg, build, clock_->now()));
  auto status = telemetry::post(ctx, url, body, "qova/" + build.version);
  if (!status) {
    log_.debug("telemetry: send failed", {{"err", status.error().message()}});
    return;
  }
  if (*status >= 200 && *status <= 299) {
    (void)store_.SetSetting(telemetry::kLastSentKey, rfc3339(clock_->now()));
    log_.debug("telemetry: report sent", {{"status", static_cast<int64_t>(*status)}});
  } else {
    log_.debug("telemetry: collector rejected", {{"status", static_cast<int64_t>(*status)}});
  }
}

void Agent::runTelemetryBeacon(const Context& ctx) {
  // Without a collector at start the beacon never runs in this daemon's life.
  if (telemetry::collectorUrl(snapshot()).empty()) return;
  SystemTime next = clock_->now() + std::chrono::seconds(30 + jitter(0, 89));
  // A daemon restarted more often than daily must not report more often:
  // the last accepted report counts, not this start.
  if (auto v = store_.GetSetting(telemetry::kLastSentKey); v && *v) {
    if (auto last = parseRfc3339(**v); last) next = std::max(next, *last + telemetry::kInterval);
  }
  while (clock_->sleepUntil(ctx, next)) {
    sendTelemetry(ctx);
    next = clock_->now() + telemetry::kInterval;
  }
}

}  // namespace qova::agent
