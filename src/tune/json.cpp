/*
 * Converts the sizing records to and from JSON. Both to_json overloads of a record share one write
 * template, so the sorted and the insertion-ordered JSON types get the same keys, while from_json
 * picks the keys out one at a time through read. A key name changed on one side must change on the
 * other, or its value is lost on a round trip.
 */
#include "tune/tune.h"

namespace qova::tune {

namespace {

template <class Json>
void write(Json& j, const Resources& r) {
  j = Json::object();
  j["cpus"] = r.CPUs;
  j["total_ram_mb"] = r.TotalRAMMB;
}

// In ordered_json the order of these assignments is the order of the output; nlohmann::json sorts
// its keys instead.
template <class Json>
void write(Json& j, const Recommendation& r) {
  j = Json::object();
  j["profile"] = r.Profile;
  j["nginx_worker_processes"] = r.NginxWorkerProcesses;
  j["nginx_worker_connections"] = r.NginxWorkerConnections;
  j["php_pm_max_children"] = r.PHPMaxChildren;
  j["php_pm_start_servers"] = r.PHPStartServers;
  j["php_pm_min_spare_servers"] = r.PHPMinSpare;
  j["php_pm_max_spare_servers"] = r.PHPMaxSpare;
  j["pg_shared_buffers_mb"] = r.PGSharedBuffersMB;
  j["pg_effective_cache_size_mb"] = r.PGEffectiveCacheMB;
  j["pg_work_mem_mb"] = r.PGWorkMemMB;
  j["pg_max_connections"] = r.PGMaxConnections;
}

// Reads one key when present; a missing key keeps the default. A key of the
// wrong type throws nlohmann's type_error, which the caller's decoder catches.
template <class T>
void read(const nlohmann::json& j, const char* key, T& out) {
  // An explicit null counts as missing: {"cpus": null} leaves r.CPUs untouched, where get_to would
  // throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const Resources& r) { write(j, r); }
void to_json(nlohmann::ordered_json& j, const Resources& r) { write(j, r); }
void to_json(nlohmann::json& j, const Recommendation& r) { write(j, r); }
void to_json(nlohmann::ordered_json& j, const Recommendation& r) { write(j, r); }

// Fills r in place without resetting it, so a throw on a later key leaves the earlier fields
// changed.
void from_json(const nlohmann::json& j, Resources& r) {
  read(j, "cpus", r.CPUs);
  read(j, "total_ram_mb", r.TotalRAMMB);
}

void from_json(const nlohmann::json& j, Recommendation& r) {
  read(j, "profile", r.Profile);
  read(j, "nginx_worker_processes", r.NginxWorkerProcesses);
  read(j, "nginx_worker_connections", r.NginxWorkerConnections);
  read(j, "php_pm_max_children", r.PHPMaxChildren);
  read(j, "php_pm_start_servers", r.PHPStartServers);
  read(j, "php_pm_min_spare_servers", r.PHPMinSpare);
  read(j, "php_pm_max_spare_servers", r.PHPMaxSpare);
  read(j, "pg_shared_buffers_mb", r.PGSharedBuffersMB);
  read(j, "pg_effective_cache_size_mb", r.PGEffectiveCacheMB);
  read(j, "pg_work_mem_mb", r.PGWorkMemMB);
  read(j, "pg_max_connections", r.PGMaxConnections);
}

}  // namespace qova::tune
