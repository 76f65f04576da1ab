// The client's copies of the API's reply and request records. Where the
// daemon's record fits unchanged the API's own type is reused (api/types.h);
// the records below are the ones the daemon builds ad hoc or whose client
// copy writes keys that the daemon's copy leaves out when empty.
//
// Decoding (from_reply) follows one rule for every record: a key absent from
// the reply leaves the field empty, keys the record does not know are
// ignored, null reads as an empty value, and a value of the wrong JSON type
// is an error naming the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/error.h"

namespace qova::client {

using Json = api::Json;
template <class T>
using List = api::List<T>;

// Rows of the stack report. The daemon leaves some keys out when empty; the
// client's copy always writes them (see client_json).
struct ComponentReport {
  std::string name;
  bool installed = false;
  std::string version;
  std::string state;
  int64_t pid = 0;
  std::string uptime;
  std::string error;
};

struct PHPVersionReport {
  std::string version;
  std::vector<std::string> channels;  // written as null when empty
  bool installed = false;
  bool running = false;
};

struct ToolReport {
  std::string name;
  std::string title;
  std::string kind;
  bool installed = false;
  bool enabled = false;
  std::string path;
};

// One row of the update check; written in the daemon's form (lts and
// installed left out when empty).
struct ComponentUpdate {
  std::string component;
  std::string active;
  std::string latest;
  std::string lts;
  std::vector<std::string> installed;
  bool update_available = false;
};

struct Resources {
  int64_t cpus = 0;
  int64_t total_ram_mb = 0;
};

struct Recommendation {
  std::string profile;
  int64_t nginx_worker_processes = 0;
  int64_t nginx_worker_connections = 0;
  int64_t php_pm_max_children = 0;
  int64_t php_pm_start_servers = 0;
  int64_t php_pm_min_spare_servers = 0;
  int64_t php_pm_max_spare_servers = 0;
  int64_t pg_shared_buffers_mb = 0;
  int64_t pg_effective_cache_size_mb = 0;
  int64_t pg_work_mem_mb = 0;
  int64_t pg_max_connections = 0;
};

// One row of the site list (`siteStatus`).
struct SiteStatus {
  std::string name;
  std::vector<std::string> domains;
  std::string engine;
  std::string db_engine;  // omitted when empty
  std::string tls;
  bool enabled = false;
};

struct PanelStatus {
  std::string listen;
  bool tls = false;
};

// The status reply (`statusResponse`). Lists keep "no list at all" apart
// from an empty one so that --json output shows what the daemon sent.
struct StatusReply {
  bool running = false;
  std::string profile;
  std::string waf;
  List<ComponentReport> components;
  List<PHPVersionReport> php_versions;
  List<ToolReport> tools;
  List<SiteStatus> sites;
  PanelStatus panel;
};

struct AuthStatus {
  bool authenticated = false;
  bool setup_required = false;
  std::string user;
  bool totp_enabled = false;
};

struct TelemetryInfo {
  bool enabled = false;
  bool prompted = false;
  std::string instance_id;
  std::string endpoint;
  std::string last_sent;
  std::string interval;
  std::string report;  // the usage report as raw JSON text; empty when absent
};

// The add-site request: every key but `name` is left out when empty or 0;
// the daemon reads an absent key as empty.
struct AddSiteRequest {
  std::string name;
  std::vector<std::string> domains;
  std::string root;
  std::string engine;
  std::string php_version;
  std::string db_engine;
  std::string tls;
  std::string tls_email;
  std::vector<std::string> app_command;
  int64_t app_port = 0;
  std::string app_dir;
  std::string app_runtime;
  std::string app_requirements;
  std::string app_python;
};

struct TuneReply {
  Resources resources;
  Recommendation recommendation;
};

struct JobsReply {
  List<api::WorkerInfo> workers;
  List<api::CronInfo> cron;
};

// --- decoding -----------------------------------------------------------------
// Each fills `out` from a decoded reply value (an object, or null for an
// empty record). Errors: "decode reply: ..." naming the key whose value has
// the wrong type. On failure `out` may be partly filled.
Status from_reply(const Json& j, StatusReply& out);
Status from_reply(const Json& j, SiteStatus& out);
Status from_reply(const Json& j, AuthStatus& out);
Status from_reply(const Json& j, TelemetryInfo& out);
Status from_reply(const Json& j, TuneReply& out);
Status from_reply(const Json& j, JobsReply& out);
Status from_reply(const Json& j, api::UpdateReport& out);
Status from_reply(const Json& j, api::ProvisionResult& out);
Status from_reply(const Json& j, api::HardenResult& out);

// --- the client's JSON forms ------------------------------------------------------
// Keys in record order. Component rows always carry version, pid, uptime and
// error; PHP rows always carry channels (null when none); tool rows always
// carry path; catalogue versions always carry channels.
Json to_json(const StatusReply& s);
Json to_json(const SiteStatus& s);
Json to_json(const AuthStatus& a);
Json to_json(const TelemetryInfo& t);
Json to_json(const AddSiteRequest& r);
Json to_json(const ComponentUpdate& u);
Json client_json(const ComponentReport& r);
Json client_json(const PHPVersionReport& r);
Json client_json(const ToolReport& r);
Json client_json(const api::VersionInfo& v);
Json client_json(const api::ComponentCatalog& c);

}  // namespace qova::client
