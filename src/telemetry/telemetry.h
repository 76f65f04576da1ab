// Package telemetry is the opt-in anonymous usage report: the report
// document, the anonymous instance identifier kept in the data directory,
// the collector-address rule and the one POST that delivers a report. The
// daemon decides when to send; nothing here sends on its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "wire/telemetry.h"

namespace qova::telemetry {

using Report = wire::TelemetryReport;
using Component = wire::TelemetryComponent;
using Features = wire::TelemetryFeatures;
using SiteRow = wire::TelemetrySite;

inline constexpr std::string_view kSchema = "qova.telemetry.v1";
// The identifier file in the data directory.
inline constexpr std::string_view kIDFile = "instance-id";
// What the preview shows while no identifier exists.
inline constexpr std::string_view kIDPlaceholder = "(generated when telemetry is enabled)";
// The settings key of the last report the collector accepted.
inline constexpr std::string_view kLastSentKey = "telemetry_last_sent";
// The time between two attempts, and its text in the information reply.
inline constexpr std::chrono::hours kInterval{24};
inline constexpr std::string_view kIntervalText = "24h";
// The limit of one delivery.
inline constexpr std::chrono::seconds kSendLimit{10};

// The report of this installation at `now`: the identifier and components
// unchanged, version, os and arch from the build, profile ("dev" for
// empty), the database engines in use, the feature flags, the counts, and
// one row per enabled site in configuration order.
Report Build(const std::string& id, const std::vector<Component>& components, const config::Config& cfg,
             const buildinfo::Info& build, SystemTime now);
// The same at the current time.
Report Build(const std::string& id, const std::vector<Component>& components, const config::Config& cfg,
             const buildinfo::Info& build);
// The report as the compact JSON text that is posted.
std::string encode(const Report& report);

// The stored identifier without surrounding white space, or empty when the
// file is missing, unreadable or blank.
std::string PeekID(const std::string& dataDir);
// PeekID, or a new identifier (ResetID) when there is none.
Result<std::string> InstanceID(const std::string& dataDir);
// Makes and stores a new identifier: 16 random bytes as 32 lowercase
// hexadecimal characters and a line break, mode 0600; the folder is
// created with its parents first. Errors: the random source's, the
// folder's or the write's.
Result<std::string> ResetID(const std::string& dataDir);

// The collector address of a configuration: telemetry.url, else the
// build's TelemetryURL; empty when neither is set.
std::string collectorUrl(const config::Config& cfg);

// Reports leave the machine only over HTTPS: an "https://" address passes,
// "http://" only to a loopback host (a local collector); anything else is
// refused ("refusing collector address \"x\": ...").
Status checkCollector(std::string_view url);

// Posts the JSON body to the collector with "Content-Type:
// application/json" and the user agent, within kSendLimit and ctx, without
// retries or redirects; the reply body is not read. Returns the status
// code. Errors: CheckCollector's, the context's, or the transport's
// (Unavailable).
Result<long> post(const Context& ctx, const std::string& url, const std::string& body, const std::string& userAgent);

// The beacon's time source: the wall clock in the daemon, a stepped one in
// tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() = 0;
  // Waits until `t`; false when ctx ended first.
  virtual bool sleepUntil(const Context& ctx, SystemTime t) = 0;
};
std::shared_ptr<Clock> systemClock();

}  // namespace qova::telemetry
