// Routes of the stack: health and version, the status reply, start, stop
// and reload, sizing and certificate renewal.
#include <chrono>

#include "api/routes.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"

namespace qova::api {

std::string now() { return rfc3339(std::chrono::system_clock::now()); }

namespace detail {
namespace {

void health(Api&, Request&, Response& res) { writeJSON(res, 200, sortedObject({{"status", "ok"}, {"time", now()}})); }

void version(Api&, Request&, Response& res) {
  Json j;
  buildinfo::to_json(j, buildinfo::Get());
  writeJSON(res, 200, j);
}

// Served again as built while the stamp stays the same (see
// Deps::statusStamp).
void status(Api& api, Request&, Response& res) {
  // The stamp is read before the status is built. If the state changes during the build, the reply
  // is stored under the older stamp, and the next request sees a different one and rebuilds.
  std::string stamp = api.deps.statusStamp ? api.deps.statusStamp() : std::string();
  // Without a stamp there is nothing to compare, so the reply is built afresh and the shared copy
  // is neither locked nor touched.
  if (stamp.empty()) return writeJSON(res, 200, buildStatus(api.deps));
  // Held through the build and the copy below: requests that arrive together with one new stamp
  // wait for a single build, and none reads a half-replaced reply.
  std::lock_guard lock(api.status.mu);
  if (api.status.stamp != stamp) {
    // Built in a separate Response so that headers already set on this request's `res` do not end
    // up in the shared copy.
    Response fresh;
    writeJSON(fresh, 200, buildStatus(api.deps));
    api.status.reply = std::move(fresh);
    api.status.stamp = std::move(stamp);
  }
  // The reply's own status, headers and body, over what the gate already
  // set (nosniff, no-store).
  res.status = api.status.reply.status;
  for (const auto& [name, value] : api.status.reply.headers) res.setHeader(name, value);
  res.body = api.status.reply.body;
}

void up(Api& api, Request&, Response& res) { runDetached(res, api.deps.Up); }

void down(Api& api, Request&, Response& res) { statusAfter(api, res, api.deps.Down(), 500); }

void reload(Api& api, Request&, Response& res) { statusAfter(api, res, api.deps.Reload(), 500); }

void tune(Api& api, Request&, Response& res) {
  auto [resources, recommendation] = api.deps.Tune();
  writeJSON(res, 200, wire::encode(TuneReply{resources, recommendation}));
}

void renewTLS(Api& api, Request&, Response& res) {
  auto issued = api.deps.RenewTLS();
  if (!issued) return writeErr(res, 400, issued.error());
  writeJSON(res, 200, sortedObject({{"issued", *issued}}));
}

// Health, version and status name no dependency: the first two use none, and the status reply
// copes with absent ones.
constexpr Route kRoutes[] = {
    {"GET", "/api/health", health},
    {"GET", "/api/version", version},
    {"GET", "/api/status", status},
    {"POST", "/api/dezuv/up", up, needs<&Deps::Up>},
    {"POST", "/api/dezuv/down", down, needs<&Deps::Down>},
    {"POST", "/api/dezuv/reload", reload, needs<&Deps::Reload>},
    {"GET", "/api/tune", tune, needs<&Deps::Tune>},
    {"POST", "/api/tls/renew", renewTLS, needs<&Deps::RenewTLS>},
};

}  // namespace

std::span<const Route> stackRoutes() { return kRoutes; }

SiteStatus siteRow(const config::Site& s) {
  return SiteStatus{s.Name, s.Domains, s.Engine.str(), s.DBEngine, s.TLS.Mode.str(), s.Enabled};
}

// Absent dependencies give default records instead of a failure. An empty WAF setting is reported
// as "off", and wafEffective is filled only when the mode in force differs from the reported one.
Json buildStatus(const Deps& deps) {
  config::Config cfg = deps.Snapshot ? deps.Snapshot() : config::Config{};
  Report report = deps.Status ? deps.Status() : Report{};
  StatusReply reply;
  reply.running = report.Running;
  reply.profile = report.Profile;
  reply.waf = cfg.Security.WAF.empty() ? std::string("off") : cfg.Security.WAF;
  if (std::string inForce = config::effectiveWAF(reply.waf); inForce != reply.waf) reply.wafEffective = inForce;
  reply.components = std::move(report.Components);
  reply.phpVersions = std::move(report.PHPVersions);
  reply.tools = std::move(report.Tools);
  // Creates the list even when no site is configured, so the reply holds an empty list, not an
  // absent one.
  reply.sites.emplace();
  for (const auto& s : cfg.Sites) reply.sites->push_back(siteRow(s));
  reply.panel = PanelStatus{cfg.Panel.Listen, cfg.Panel.TLS};
  return wire::encode(reply);
}

namespace {
// The exact bytes a detached operation answers with on success.
constexpr std::string_view kDetachedOK = R"({"status":"ok"})";
}  // namespace

// A client that goes away does not cancel a stack start.
void runDetached(Response& res, const std::function<qova::Status(Context)>& op) {
  auto result = runDetachedFor(op);
  if (!result) {
    writeErr(res, 500, result.error());
    return;
  }
  writeDetachedOK(res);
}

void writeDetachedOK(Response& res) {
  res.status = 200;
  res.body = std::string(kDetachedOK);
}

// `result` comes from an operation that has already finished, so the status shows its effect. It
// is built directly, bypassing the copy kept by status(). `failure` is the HTTP code for an error:
// 500 for down and reload, 400 for the settings-like switches.
void statusAfter(const Api& api, Response& res, const qova::Status& result, int failure) {
  if (!result) {
    writeErr(res, failure, result.error());
    return;
  }
  writeJSON(res, 200, buildStatus(api.deps));
}

}  // namespace detail
}  // namespace qova::api
