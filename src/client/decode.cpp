/*
 * Turns parsed JSON replies into typed records. Each from_reply overload runs its reads inside
 * decode, which yields the Status, while the read overloads below it check one value's type and
 * throw DecodeError through wrong on a mismatch. Larger records are built from smaller ones, so a
 * status reply reaches down through its components, tools and sites to plain texts, numbers and
 * booleans. Null is accepted throughout as "no value". Fields are filled in order and not undone,
 * so a failed read can leave a record partly filled.
 */
#include "client/decode.h"

#include "base/text.h"

namespace qova::client::detail {

// Supplies the "got" half of a mismatch message. Whole and fractional numbers share one name, so
// 1.5 in an integer field reads "want an integer, got number".
const char* type_name(const Json& j) {
  if (j.is_string()) return "text";
  if (j.is_boolean()) return "boolean";
  if (j.is_number()) return "number";
  if (j.is_array()) return "list";
  if (j.is_object()) return "object";
  return "null";
}

namespace {

// Never returns, which is why the readers carry on after calling it without an else or a return.
// Text in an integer field named pid gives: key "pid": want an integer, got text.
[[noreturn]] void wrong(const Json& j, std::string_view key, std::string_view want) {
  throw DecodeError(fmt::format("key {}: want {}, got {}", quote(key), want, type_name(j)));
}

}  // namespace

// Looks a key up by exact spelling first and ignores case only if that fails. The result points
// into obj, so it is valid only while obj lives unchanged. A null pointer stands for absent, null,
// or not an object at all.
const Json* member(const Json& obj, std::string_view key) {
  // Without this guard an array would reach the loop below, where asking for key() throws the JSON
  // library's own exception instead of a DecodeError.
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      // The loop does not stop at a match, so among several keys differing only in case the last
      // one visited wins.
      if (equal_fold(it2.key(), key)) found = &it2.value();
    }
  }
  // An exact key holding null ends the search too: a differently cased key with a value is not
  // tried.
  if (found && found->is_null()) return nullptr;
  return found;
}

// Lets null through, so a null record is read as one with no keys; a list, text or number is
// refused.
void expect_object(const Json& j, std::string_view key) {
  if (!j.is_null() && !j.is_object()) wrong(j, key, "an object");
}

void read(const Json& j, std::string& out, std::string_view key) {
  // Null leaves out as the caller had it, so a default set beforehand survives. The boolean and
  // integer readers do the same.
  if (j.is_null()) return;
  if (!j.is_string()) wrong(j, key, "text");
  out = j.get<std::string>();
}

void read(const Json& j, bool& out, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_boolean()) wrong(j, key, "a boolean");
  out = j.get<bool>();
}

void read(const Json& j, int64_t& out, std::string_view key) {
  if (j.is_null()) return;
  // The JSON library stores parsed non-negative integers as unsigned, and they also pass
  // is_number_integer. This branch must come first so that 9223372036854775808, one above the
  // largest int64_t, is refused instead of wrapping to a negative value.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) wrong(j, key, "a 64-bit integer");
    out = static_cast<int64_t>(j.get<uint64_t>());
    return;
  }
  // Negative integers arrive here. A number written with a fraction is refused even when it is
  // whole, as 3.0 is.
  if (!j.is_number_integer()) wrong(j, key, "an integer");
  out = j.get<int64_t>();
}

void read(const Json& j, std::vector<std::string>& out, std::string_view key) {
  // Clearing comes before the null check, so null empties a list, whereas it leaves a text or
  // number untouched.
  out.clear();
  if (j.is_null()) return;
  if (!j.is_array()) wrong(j, key, "a list of texts");
  for (const auto& item : j) {
    // A fresh text per item means a null item becomes an empty text and the list keeps its length:
    // ["a", null] gives "a" and "". A wrong item is reported under the list's own key.
    std::string s;
    read(item, s, key);
    out.push_back(std::move(s));
  }
}

// As in the other record readers, the key passed in serves only to name this record when it is not
// an object.
void read(const Json& j, ComponentReport& out, std::string_view key) {
  expect_object(j, key);
  field(j, "name", out.name);
  field(j, "installed", out.installed);
  field(j, "version", out.version);
  field(j, "state", out.state);
  field(j, "pid", out.pid);
  field(j, "uptime", out.uptime);
  field(j, "error", out.error);
}

void read(const Json& j, PHPVersionReport& out, std::string_view key) {
  expect_object(j, key);
  field(j, "version", out.version);
  field(j, "channels", out.channels);
  field(j, "installed", out.installed);
  field(j, "running", out.running);
}

void read(const Json& j, ToolReport& out, std::string_view key) {
  expect_object(j, key);
  field(j, "name", out.name);
  field(j, "title", out.title);
  field(j, "kind", out.kind);
  field(j, "installed", out.installed);
  field(j, "enabled", out.enabled);
  field(j, "path", out.path);
}

void read(const Json& j, ComponentUpdate& out, std::string_view key) {
  expect_object(j, key);
  field(j, "component", out.component);
  field(j, "active", out.active);
  field(j, "latest", out.latest);
  field(j, "lts", out.lts);
  field(j, "installed", out.installed);
  field(j, "update_available", out.update_available);
}

void read(const Json& j, api::VersionInfo& out, std::string_view key) {
  expect_object(j, key);
  field(j, "version", out.version);
  field(j, "channels", out.channels);
  field(j, "installed", out.installed);
}

void read(const Json& j, api::ComponentCatalog& out, std::string_view key) {
  expect_object(j, key);
  field(j, "component", out.component);
  field(j, "versions", out.versions);
}

void read(const Json& j, api::WorkerInfo& out, std::string_view key) {
  expect_object(j, key);
  field(j, "name", out.name);
  field(j, "command", out.command);
  field(j, "dir", out.dir);
  field(j, "runtime", out.runtime);
  field(j, "site", out.site);
  field(j, "enabled", out.enabled);
  field(j, "state", out.state);
  field(j, "pid", out.pid);
  field(j, "uptime", out.uptime);
}

void read(const Json& j, api::CronInfo& out, std::string_view key) {
  expect_object(j, key);
  field(j, "name", out.name);
  field(j, "command", out.command);
  field(j, "schedule", out.schedule);
  field(j, "dir", out.dir);
  field(j, "runtime", out.runtime);
  field(j, "site", out.site);
  field(j, "enabled", out.enabled);
}

void read(const Json& j, api::SecurityFinding& out, std::string_view key) {
  expect_object(j, key);
  field(j, "severity", out.severity);
  field(j, "id", out.id);
  field(j, "title", out.title);
  field(j, "detail", out.detail);
  field(j, "fix", out.fix);
}

void read(const Json& j, Resources& out, std::string_view key) {
  expect_object(j, key);
  field(j, "cpus", out.cpus);
  field(j, "total_ram_mb", out.total_ram_mb);
}

void read(const Json& j, Recommendation& out, std::string_view key) {
  expect_object(j, key);
  field(j, "profile", out.profile);
  field(j, "nginx_worker_processes", out.nginx_worker_processes);
  field(j, "nginx_worker_connections", out.nginx_worker_connections);
  field(j, "php_pm_max_children", out.php_pm_max_children);
  field(j, "php_pm_start_servers", out.php_pm_start_servers);
  field(j, "php_pm_min_spare_servers", out.php_pm_min_spare_servers);
  field(j, "php_pm_max_spare_servers", out.php_pm_max_spare_servers);
  field(j, "pg_shared_buffers_mb", out.pg_shared_buffers_mb);
  field(j, "pg_effective_cache_size_mb", out.pg_effective_cache_size_mb);
  field(j, "pg_work_mem_mb", out.pg_work_mem_mb);
  field(j, "pg_max_connections", out.pg_max_connections);
}

// Serves both a site inside a larger reply and a site that is the whole reply.
void read(const Json& j, SiteStatus& out, std::string_view key) {
  expect_object(j, key);
  field(j, "name", out.name);
  field(j, "domains", out.domains);
  field(j, "engine", out.engine);
  field(j, "db_engine", out.db_engine);
  field(j, "tls", out.tls);
  field(j, "enabled", out.enabled);
}

void read(const Json& j, PanelStatus& out, std::string_view key) {
  expect_object(j, key);
  field(j, "listen", out.listen);
  field(j, "tls", out.tls);
}

}  // namespace qova::client::detail

namespace qova::client {

using namespace detail;

// The name "status" is not looked up in the reply; it only labels the error when the reply itself
// is not an object.
Status from_reply(const Json& j, StatusReply& out) {
  return decode([&] {
    expect_object(j, "status");
    field(j, "running", out.running);
    field(j, "profile", out.profile);
    field(j, "waf", out.waf);
    field(j, "components", out.components);
    field(j, "php_versions", out.php_versions);
    field(j, "tools", out.tools);
    field(j, "sites", out.sites);
    field(j, "panel", out.panel);
  });
}

Status from_reply(const Json& j, SiteStatus& out) {
  return decode([&] { read(j, out, "site"); });
}

Status from_reply(const Json& j, AuthStatus& out) {
  return decode([&] {
    expect_object(j, "auth");
    field(j, "authenticated", out.authenticated);
    field(j, "setup_required", out.setup_required);
    field(j, "user", out.user);
    field(j, "totp_enabled", out.totp_enabled);
  });
}

Status from_reply(const Json& j, TelemetryInfo& out) {
  return decode([&] {
    expect_object(j, "telemetry");
    field(j, "enabled", out.enabled);
    field(j, "prompted", out.prompted);
    field(j, "instance_id", out.instance_id);
    field(j, "endpoint", out.endpoint);
    field(j, "last_sent", out.last_sent);
    field(j, "interval", out.interval);
    // The report's structure is not checked: whatever value it holds is kept as compact JSON text,
    // so a plain text keeps its quotes. If it is absent or null, out.report stays as it was.
    if (const Json* report = member(j, "report")) out.report = report->dump();
  });
}

Status from_reply(const Json& j, TuneReply& out) {
  return decode([&] {
    expect_object(j, "tune");
    field(j, "resources", out.resources);
    field(j, "recommendation", out.recommendation);
  });
}

Status from_reply(const Json& j, JobsReply& out) {
  return decode([&] {
    expect_object(j, "jobs");
    field(j, "workers", out.workers);
    field(j, "cron", out.cron);
  });
}

Status from_reply(const Json& j, api::UpdateReport& out) {
  return decode([&] {
    expect_object(j, "update");
    field(j, "component", out.component);
    field(j, "previous", out.previous);
    field(j, "active", out.active);
    field(j, "rolled_back", out.rolled_back);
    field(j, "message", out.message);
  });
}

Status from_reply(const Json& j, api::ProvisionResult& out) {
  return decode([&] {
    expect_object(j, "provision");
    field(j, "name", out.name);
    // The field's name differs from the key because template is a reserved word in C++.
    field(j, "template", out.template_name);
    field(j, "domains", out.domains);
    field(j, "root", out.root);
    field(j, "url", out.url);
    field(j, "admin_url", out.admin_url);
    field(j, "admin_user", out.admin_user);
    field(j, "admin_password", out.admin_password);
    field(j, "db_name", out.db_name);
    field(j, "db_user", out.db_user);
    field(j, "notes", out.notes);
  });
}

// A wrong type in "manual" is found last, after the other three fields have been read, so out
// should be used only on success.
Status from_reply(const Json& j, api::HardenResult& out) {
  return decode([&] {
    expect_object(j, "harden");
    field(j, "dry_run", out.dry_run);
    field(j, "applied", out.applied);
    field(j, "skipped", out.skipped);
    field(j, "manual", out.manual);
  });
}

}  // namespace qova::client
