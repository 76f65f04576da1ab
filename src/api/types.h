// The records that travel through the API: what the operations of `Deps`
// take and return, and how each is written as JSON. Records write their keys
// in field order; keys marked "omitted when empty" are left out for empty
// text, false, 0 or an empty list.
//
// The configuration, orchestrator, sizing and store records are their own
// packages'; the records here are those of the daemon's and the fleet's
// operations, which the API defines until those packages own them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "store/records.h"

namespace qova::api {

using Json = nlohmann::ordered_json;

// A list that an operation may return as "no list at all": written as null,
// an empty list as [].
template <class T>
using List = std::optional<std::vector<T>>;

// --- daemon operations -------------------------------------------------------

struct UpdateReport {
  std::string component;
  std::string previous;      // omitted when empty
  std::string active;
  bool rolled_back = false;  // omitted when false
  std::string message;
};

struct VersionInfo {
  std::string version;
  std::vector<std::string> channels;  // omitted when empty
  bool installed = false;
};

struct ComponentCatalog {
  std::string component;
  std::vector<VersionInfo> versions;
};

struct WorkerInfo {
  std::string name;
  std::vector<std::string> command;
  std::string dir;      // omitted when empty
  std::string runtime;  // omitted when empty
  std::string site;     // omitted when empty
  bool enabled = false;
  std::string state;
  int64_t pid = 0;      // omitted when 0
  std::string uptime;   // omitted when empty
};

struct CronInfo {
  std::string name;
  std::vector<std::string> command;
  std::string schedule;
  std::string dir;      // omitted when empty
  std::string runtime;  // omitted when empty
  std::string site;     // omitted when empty
  bool enabled = false;
};

struct Jobs {
  List<WorkerInfo> workers;
  List<CronInfo> cron;
};

struct ProvisionRequest {
  std::string name;
  std::string template_name;          // "template"
  std::vector<std::string> domains;   // omitted when empty
  std::string php_version;            // omitted when empty
  std::string db_engine;              // omitted when empty
  bool local = false;                 // omitted when false
};

struct ProvisionResult {
  std::string name;
  std::string template_name;  // "template"
  std::vector<std::string> domains;
  std::string root;
  std::string url, admin_url, admin_user, admin_password, db_name, db_user;  // each omitted when empty
  std::vector<std::string> notes;                                           // omitted when empty
};

struct SecurityFinding {
  std::string severity;
  std::string id;
  std::string title;
  std::string detail;
  std::string fix;  // omitted when empty
};

struct HardenResult {
  bool dry_run = false;
  List<std::string> applied;
  std::vector<std::string> skipped;       // omitted when empty
  std::vector<SecurityFinding> manual;    // omitted when empty
};

struct RestoreReport {
  std::string pre_backup;
  bool config = false;
  List<std::string> sites;
  List<std::string> databases;
};

// Backup archive row.
struct BackupInfo {
  std::string name;
  int64_t size = 0;
  std::string modified;  // RFC 3339 with fraction and local offset
};

struct FirewallStatus {
  std::string backend;
  bool available = false;
  std::string detail;
};

// --- fleet -------------------------------------------------------------------

struct NodeSummary {
  std::string name;
  std::string url;
  std::string group;       // omitted when empty
  bool local = false;      // omitted when false
  bool reachable = false;
  std::string error;       // omitted when empty
  bool running = false;
  std::string profile;     // omitted when empty
  std::string waf;         // omitted when empty
  int64_t sites = 0;
  std::string components;  // omitted when empty
};

struct NodeRef {
  std::string name;
  std::string url;
  std::string token;
  std::string group;  // omitted when empty
};

struct PeerInfo {
  std::string name;
  std::string url;
};

struct FleetResult {
  std::string node;
  bool ok = false;
  std::string message;
};

struct RolloutRequest {
  std::string action;
  std::string value;
  std::string channel;
  bool continue_on_error = false;
};

struct DesiredConfig {
  std::string profile;      // omitted when empty
  std::string waf;          // omitted when empty
  std::string php_version;  // omitted when empty
};

struct FleetGroupInfo {
  std::string group;
  DesiredConfig config;
  DesiredConfig effective;
  int64_t nodes = 0;
};

struct Identity {
  std::string id;
  int64_t priority = 0;
};

struct MemberInfo {
  std::string id;
  std::string url;
  int64_t priority = 0;
  bool alive = false;
  bool self = false;        // omitted when false
  int64_t match_index = 0;  // omitted when 0
};

struct LeaderStatus {
  std::string id;
  int64_t priority = 0;
  std::string role;
  int64_t term = 0;
  std::string leader_id;
  int64_t last_log_index = 0;
  int64_t commit_index = 0;
  int64_t log_entries = 0;
  int64_t log_first_index = 0;
  List<MemberInfo> members;
};

struct AppendRequest {
  int64_t term = 0;
  std::string leader;
  int64_t prev_log_index = 0;
  int64_t prev_log_term = 0;
  std::vector<store::RaftEntry> entries;  // omitted when empty
  int64_t leader_commit = 0;
};

struct AppendResult {
  int64_t term = 0;
  bool success = false;
  int64_t match_index = 0;
};

struct VoteResult {
  int64_t term = 0;
  bool granted = false;
};

// --- JSON forms ------------------------------------------------------------------
// Each writes the record's keys in field order (nlohmann's to_json hook, so
// Json(record) works).

// The `siteStatus` row of a configured site.
Json site_status(const config::Site& s);
void to_json(Json& j, const UpdateReport& r);
void to_json(Json& j, const VersionInfo& v);
void to_json(Json& j, const ComponentCatalog& c);
void to_json(Json& j, const WorkerInfo& w);
void to_json(Json& j, const CronInfo& c);
void to_json(Json& j, const ProvisionResult& r);
void to_json(Json& j, const SecurityFinding& f);
void to_json(Json& j, const HardenResult& r);

// A list as JSON: null for no list at all, else each element's form.
template <class T>
Json list_json(const List<T>& list) {
  if (!list) return Json(nullptr);
  Json out = Json::array();
  for (const auto& item : *list) out.push_back(Json(item));
  return out;
}
template <class T>
Json list_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(Json(item));
  return out;
}

}  // namespace qova::api
