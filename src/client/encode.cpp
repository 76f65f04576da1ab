// The client's JSON forms of the records it prints or sends.
#include "client/types.h"

namespace qova::client {
namespace {

// An empty vector is written as null, not as []. This differs from list_or_null below, where a
// list that is present but empty still gives [].
Json texts_or_null(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

// Keeps apart the two states of a List: no list gives null, a list without items gives []. The
// reader in decode.h takes them back the same way. Each item is converted by `form`.
template <class T, class F>
Json list_or_null(const List<T>& list, F&& form) {
  if (!list) return Json(nullptr);
  // Starts as an array because a default Json is null, and a present but empty list would then
  // print as null.
  Json out = Json::array();
  for (const auto& item : *list) out.push_back(form(item));
  return out;
}

// Leaves the key out altogether when the text is empty, so the record carries no "" for a value
// that was not set.
void put_text(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Json client_json(const ComponentReport& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["installed"] = r.installed;
  j["version"] = r.version;
  j["state"] = r.state;
  j["pid"] = r.pid;
  j["uptime"] = r.uptime;
  j["error"] = r.error;
  return j;
}

Json client_json(const PHPVersionReport& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["channels"] = texts_or_null(r.channels);
  j["installed"] = r.installed;
  j["running"] = r.running;
  return j;
}

Json client_json(const ToolReport& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["title"] = r.title;
  j["kind"] = r.kind;
  j["installed"] = r.installed;
  j["enabled"] = r.enabled;
  j["path"] = r.path;
  return j;
}

Json client_json(const api::VersionInfo& v) {
  Json j = Json::object();
  j["version"] = v.version;
  j["channels"] = texts_or_null(v.channels);
  j["installed"] = v.installed;
  return j;
}

Json client_json(const api::ComponentCatalog& c) {
  Json j = Json::object();
  j["component"] = c.component;
  Json versions = Json::array();
  for (const auto& v : c.versions) versions.push_back(client_json(v));
  // A catalog without versions gives null, matching how texts_or_null treats channels.
  j["versions"] = c.versions.empty() ? Json(nullptr) : versions;
  return j;
}

Json to_json(const ComponentUpdate& u) {
  Json j = Json::object();
  j["component"] = u.component;
  j["active"] = u.active;
  j["latest"] = u.latest;
  put_text(j, "lts", u.lts);
  // Dropped when empty, like lts above, while active and latest are written even when empty.
  if (!u.installed.empty()) j["installed"] = u.installed;
  j["update_available"] = u.update_available;
  return j;
}

Json to_json(const SiteStatus& s) {
  Json j = Json::object();
  j["name"] = s.name;
  j["domains"] = s.domains;
  j["engine"] = s.engine;
  put_text(j, "db_engine", s.db_engine);
  j["tls"] = s.tls;
  j["enabled"] = s.enabled;
  return j;
}

Json to_json(const StatusReply& s) {
  // client_json is a set of overloads and cannot be passed by name as a template argument; the
  // generic lambda lets the row type pick the overload.
  auto same = [](const auto& row) { return client_json(row); };
  Json j = Json::object();
  j["running"] = s.running;
  j["profile"] = s.profile;
  j["waf"] = s.waf;
  j["components"] = list_or_null(s.components, same);
  j["php_versions"] = list_or_null(s.php_versions, same);
  j["tools"] = list_or_null(s.tools, same);
  j["sites"] = list_or_null(s.sites, [](const SiteStatus& row) { return to_json(row); });
  Json panel = Json::object();
  panel["listen"] = s.panel.listen;
  panel["tls"] = s.panel.tls;
  j["panel"] = std::move(panel);
  return j;
}

Json to_json(const AuthStatus& a) {
  Json j = Json::object();
  j["authenticated"] = a.authenticated;
  j["setup_required"] = a.setup_required;
  j["user"] = a.user;
  j["totp_enabled"] = a.totp_enabled;
  return j;
}

Json to_json(const TelemetryInfo& t) {
  Json j = Json::object();
  j["enabled"] = t.enabled;
  j["prompted"] = t.prompted;
  j["instance_id"] = t.instance_id;
  j["endpoint"] = t.endpoint;
  j["last_sent"] = t.last_sent;
  j["interval"] = t.interval;
  // The report is held as JSON text and is embedded as a value, not as a quoted string. Exceptions
  // are off in this parse, and empty text is handled first because it is not valid JSON.
  j["report"] = t.report.empty() ? Json(nullptr) : Json::parse(t.report, nullptr, false);
  return j;
}

// The name is the one key that is always present. With name "a" and all else unset the result is
// {"name":"a"}.
Json to_json(const AddSiteRequest& r) {
  Json j = Json::object();
  j["name"] = r.name;
  if (!r.domains.empty()) j["domains"] = r.domains;
  put_text(j, "root", r.root);
  put_text(j, "engine", r.engine);
  put_text(j, "php_version", r.php_version);
  put_text(j, "db_engine", r.db_engine);
  put_text(j, "tls", r.tls);
  put_text(j, "tls_email", r.tls_email);
  if (!r.app_command.empty()) j["app_command"] = r.app_command;
  // Port 0 stands for "not set" and is left out.
  if (r.app_port != 0) j["app_port"] = r.app_port;
  put_text(j, "app_dir", r.app_dir);
  put_text(j, "app_runtime", r.app_runtime);
  put_text(j, "app_requirements", r.app_requirements);
  put_text(j, "app_python", r.app_python);
  return j;
}

}  // namespace qova::client
