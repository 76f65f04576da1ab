// The operations: each is one call of `do_` with its route's method, path,
// body, limit and success status, and the reading of its reply.
#include "base/text.h"
#include "client/client.h"
#include "client/decode.h"

namespace qova::client {
namespace {

constexpr std::string_view GET = "GET";
constexpr std::string_view POST = "POST";
constexpr std::string_view DELETE = "DELETE";

Call call(std::string_view method, std::string path, std::chrono::milliseconds limit, int success = 200,
          std::optional<Json> body = std::nullopt) {
  return Call{method, std::move(path), limit, success, std::move(body)};
}

// An empty list as null, as the daemon reads a list that was never set.
Json texts_or_null(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

// Sends the call and reads the reply object into a record.
template <class T>
Result<T> fetch(const Client& c, const Call& call) {
  Json j;
  if (auto ok = c.do_(call, &j); !ok) return fail(ok.error());
  T out{};
  if (auto ok = from_reply(j, out); !ok) return fail(ok.error());
  return out;
}

// Sends the call and reads one member of the reply object.
template <class T>
Result<T> fetch_member(const Client& c, const Call& call, std::string_view key) {
  Json j;
  if (auto ok = c.do_(call, &j); !ok) return fail(ok.error());
  T out{};
  auto ok = detail::decode([&] {
    detail::expect_object(j, key);
    detail::field(j, key, out);
  });
  if (!ok) return fail(ok.error());
  return out;
}

}  // namespace

Result<StatusReply> Client::Status() const { return fetch<StatusReply>(*this, call(GET, "/api/status", kShortLimit)); }

Result<client::AuthStatus> Client::AuthStatus() const {
  return fetch<client::AuthStatus>(*this, call(GET, "/api/auth/status", kShortLimit));
}

qova::Status Client::AuthSetup(const std::string& username, const std::string& password) const {
  Json body = {{"username", username}, {"password", password}};
  return do_(call(POST, "/api/auth/setup", kShortLimit, 201, body), nullptr);
}

qova::Status Client::AuthReset(const std::string& username, const std::string& password) const {
  Json body = {{"username", username}, {"password", password}};
  return do_(call(POST, "/api/auth/reset", kShortLimit, 200, body), nullptr);
}

qova::Status Client::Up() const { return do_(call(POST, "/api/dezuv/up", kLongLimit), nullptr); }
qova::Status Client::Down() const { return do_(call(POST, "/api/dezuv/down", kLongLimit), nullptr); }
qova::Status Client::Reload() const { return do_(call(POST, "/api/dezuv/reload", kLongLimit), nullptr); }
qova::Status Client::InstallComponents() const {
  return do_(call(POST, "/api/components/install", kLongLimit), nullptr);
}

Result<List<api::ComponentCatalog>> Client::Catalog() const {
  return fetch_member<List<api::ComponentCatalog>>(*this, call(GET, "/api/components", kShortLimit), "components");
}

qova::Status Client::UseVersion(const std::string& component, const std::string& version) const {
  Json body = {{"component", component}, {"version", version}};
  return do_(call(POST, "/api/components/use", kLongLimit, 200, body), nullptr);
}

Result<List<ComponentUpdate>> Client::CheckUpdates() const {
  return fetch_member<List<ComponentUpdate>>(*this, call(GET, "/api/components/updates", kLongLimit),
                                                  "updates");
}

Result<api::UpdateReport> Client::UpdateComponent(const std::string& component, const std::string& channel) const {
  Json body = {{"component", component}, {"channel", channel}};
  return fetch<api::UpdateReport>(*this, call(POST, "/api/components/update", kLongLimit, 200, body));
}

Result<api::UpdateReport> Client::RollbackComponent(const std::string& component) const {
  Json body = {{"component", component}};
  return fetch<api::UpdateReport>(*this, call(POST, "/api/components/rollback", kLongLimit, 200, body));
}

Result<JobsReply> Client::ListJobs() const { return fetch<JobsReply>(*this, call(GET, "/api/workers", kShortLimit)); }

qova::Status Client::AddWorker(const std::string& name, const std::vector<std::string>& command,
                               const std::string& dir, const std::vector<std::string>& env,
                               const std::string& runtime, const std::string& site) const {
  Json body = Json::object();
  body["name"] = name;
  body["command"] = texts_or_null(command);
  body["dir"] = dir;
  body["env"] = texts_or_null(env);
  body["runtime"] = runtime;
  body["site"] = site;
  return do_(call(POST, "/api/workers", kLongLimit, 200, body), nullptr);
}

qova::Status Client::RemoveWorker(const std::string& name) const {
  return do_(call(DELETE, "/api/workers/" + path_segment(name), kLongLimit), nullptr);
}

qova::Status Client::AddCron(const std::string& name, const std::vector<std::string>& command,
                             const std::string& schedule, const std::string& dir,
                             const std::vector<std::string>& env, const std::string& runtime,
                             const std::string& site) const {
  Json body = Json::object();
  body["name"] = name;
  body["command"] = texts_or_null(command);
  body["schedule"] = schedule;
  body["dir"] = dir;
  body["env"] = texts_or_null(env);
  body["runtime"] = runtime;
  body["site"] = site;
  return do_(call(POST, "/api/cron", kShortLimit, 200, body), nullptr);
}

qova::Status Client::RemoveCron(const std::string& name) const {
  return do_(call(DELETE, "/api/cron/" + path_segment(name), kShortLimit), nullptr);
}

qova::Status Client::SetProfile(const std::string& profile) const {
  return do_(call(POST, "/api/profile", kLongLimit, 200, Json{{"profile", profile}}), nullptr);
}

qova::Status Client::EnableTool(const std::string& name) const {
  return do_(call(POST, "/api/tools/" + path_segment(name) + "/enable", kLongLimit), nullptr);
}

// Disabling a tool restarts a running stack like enabling it does.
qova::Status Client::DisableTool(const std::string& name) const {
  return do_(call(POST, "/api/tools/" + path_segment(name) + "/disable", kLongLimit), nullptr);
}

Result<List<SiteStatus>> Client::ListSites() const {
  return fetch_member<List<SiteStatus>>(*this, call(GET, "/api/sites", kShortLimit), "sites");
}

Result<SiteStatus> Client::AddSite(const AddSiteRequest& request) const {
  return fetch<SiteStatus>(*this, call(POST, "/api/sites", kLongLimit, 201, to_json(request)));
}

Result<api::ProvisionResult> Client::ProvisionApp(const api::ProvisionRequest& request) const {
  Json body = Json::object();
  body["name"] = request.name;
  body["template"] = request.template_name;
  if (!request.domains.empty()) body["domains"] = request.domains;
  if (!request.php_version.empty()) body["php_version"] = request.php_version;
  if (!request.db_engine.empty()) body["db_engine"] = request.db_engine;
  if (request.local) body["local"] = true;
  return fetch<api::ProvisionResult>(*this, call(POST, "/api/apps/provision", kLongLimit, 201, body));
}

qova::Status Client::RemoveSite(const std::string& name) const {
  return do_(call(DELETE, "/api/sites/" + path_segment(name), kLongLimit, 204), nullptr);
}

Result<List<api::SecurityFinding>> Client::SecurityAudit() const {
  return fetch_member<List<api::SecurityFinding>>(*this, call(GET, "/api/security/audit", kShortLimit),
                                                  "findings");
}

Result<api::HardenResult> Client::SecurityHarden(bool dry_run) const {
  return fetch<api::HardenResult>(*this,
                                  call(POST, "/api/security/harden", kLongLimit, 200, Json{{"dry_run", dry_run}}));
}

Result<TelemetryInfo> Client::Telemetry() const {
  return fetch<TelemetryInfo>(*this, call(GET, "/api/telemetry", kShortLimit));
}

qova::Status Client::SetTelemetry(bool enabled) const {
  return do_(call(POST, "/api/telemetry", kShortLimit, 200, Json{{"enabled", enabled}}), nullptr);
}

Result<std::string> Client::ResetTelemetryID() const {
  return fetch_member<std::string>(*this, call(POST, "/api/telemetry/reset-id", kShortLimit), "instance_id");
}

qova::Status Client::SetWAF(const std::string& mode) const {
  return do_(call(POST, "/api/security/waf", kLongLimit, 200, Json{{"waf", mode}}), nullptr);
}

Result<TuneReply> Client::Tune() const { return fetch<TuneReply>(*this, call(GET, "/api/tune", kShortLimit)); }

Result<int64_t> Client::RenewTLS() const {
  return fetch_member<int64_t>(*this, call(POST, "/api/tls/renew", kLongLimit), "issued");
}

}  // namespace qova::client
