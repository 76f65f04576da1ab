/*
 * Turns the API's records into JSON objects with a fixed key order. nlohmann finds the to_json
 * overloads by argument type, so Json(record) and list_json reach them without a registry, and a
 * catalog nests its versions that way. Json is an ordered type, so the order of the assignments is
 * the order of the keys on the wire. Optional keys pass through small helpers that skip empty
 * values, which means a reader cannot tell an absent key from an empty one.
 */
#include "api/types.h"

namespace qova::api {
namespace {

// Keys marked "omitted when empty" go through these.
void put_text(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void put_int(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void put_flag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void put_texts(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Json site_status(const config::Site& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["domains"] = s.Domains;
  j["engine"] = s.Engine.str();
  put_text(j, "db_engine", s.DBEngine);
  j["tls"] = s.TLS.Mode.str();
  j["enabled"] = s.Enabled;
  return j;
}

// Assigning a new object first discards whatever `j` held, so a key skipped as empty cannot
// survive from earlier content.
void to_json(Json& j, const UpdateReport& r) {
  j = Json::object();
  j["component"] = r.component;
  put_text(j, "previous", r.previous);
  j["active"] = r.active;
  put_flag(j, "rolled_back", r.rolled_back);
  j["message"] = r.message;
}

void to_json(Json& j, const VersionInfo& v) {
  j = Json::object();
  j["version"] = v.version;
  put_texts(j, "channels", v.channels);
  j["installed"] = v.installed;
}

void to_json(Json& j, const ComponentCatalog& c) {
  j = Json::object();
  j["component"] = c.component;
  j["versions"] = list_json(c.versions);
}

void to_json(Json& j, const WorkerInfo& w) {
  j = Json::object();
  j["name"] = w.name;
  j["command"] = w.command;
  put_text(j, "dir", w.dir);
  put_text(j, "runtime", w.runtime);
  put_text(j, "site", w.site);
  j["enabled"] = w.enabled;
  j["state"] = w.state;
  // A pid of 0 leaves the key out, while `enabled` and `state` are written whatever they hold.
  put_int(j, "pid", w.pid);
  put_text(j, "uptime", w.uptime);
}

void to_json(Json& j, const CronInfo& c) {
  j = Json::object();
  j["name"] = c.name;
  j["command"] = c.command;
  j["schedule"] = c.schedule;
  put_text(j, "dir", c.dir);
  put_text(j, "runtime", c.runtime);
  put_text(j, "site", c.site);
  j["enabled"] = c.enabled;
}

void to_json(Json& j, const ProvisionResult& r) {
  j = Json::object();
  j["name"] = r.name;
  // The key differs from the field name because `template` is a reserved word in C++.
  j["template"] = r.template_name;
  j["domains"] = r.domains;
  j["root"] = r.root;
  put_text(j, "url", r.url);
  put_text(j, "admin_url", r.admin_url);
  put_text(j, "admin_user", r.admin_user);
  put_text(j, "admin_password", r.admin_password);
  put_text(j, "db_name", r.db_name);
  put_text(j, "db_user", r.db_user);
  put_texts(j, "notes", r.notes);
}

void to_json(Json& j, const SecurityFinding& f) {
  j = Json::object();
  j["severity"] = f.severity;
  j["id"] = f.id;
  j["title"] = f.title;
  j["detail"] = f.detail;
  put_text(j, "fix", f.fix);
}

// `applied` keeps three cases apart: no list gives null, an empty one [], a filled one its
// entries. `skipped` and `manual` vanish when empty.
void to_json(Json& j, const HardenResult& r) {
  j = Json::object();
  j["dry_run"] = r.dry_run;
  j["applied"] = list_json(r.applied);
  put_texts(j, "skipped", r.skipped);
  if (!r.manual.empty()) j["manual"] = list_json(r.manual);
}

}  // namespace qova::api
