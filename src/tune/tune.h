// Package tune sizes the managed servers to the machine: it measures the host
// (logical processors and physical memory) and turns those figures and the
// profile into worker counts and memory settings. Pure calculation, no state;
// it never touches a server or a file.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qova::tune {

// What the host offers.
struct Resources {
  int64_t CPUs = 1;          // logical processors, at least 1
  int64_t TotalRAMMB = 0;    // total physical memory in MiB (2^20 bytes)
};

// The sizing the generated configuration and the database servers use.
struct Recommendation {
  std::string Profile;               // the profile as passed
  int64_t NginxWorkerProcesses = 0;
  int64_t NginxWorkerConnections = 0;
  int64_t PHPMaxChildren = 0;
  int64_t PHPStartServers = 0;
  int64_t PHPMinSpare = 0;
  int64_t PHPMaxSpare = 0;
  int64_t PGSharedBuffersMB = 0;
  int64_t PGEffectiveCacheMB = 0;
  int64_t PGWorkMemMB = 0;
  int64_t PGMaxConnections = 0;
};

// The memory assumed when the machine's memory cannot be read.
inline constexpr int64_t kFallbackRAMMB = 2048;

// Measures the host afresh on every call (nothing is cached). Never fails: a
// processor count below 1 becomes 1, an unreadable (or zero) memory size
// becomes kFallbackRAMMB.
Resources Detect();

// The pure half of Detect: figures as the platform reported them (memory in
// bytes, 0 when it could not be read) turned into Resources.
Resources FromMachine(int64_t cpus, uint64_t memory_bytes);

// Sizing for the resources and a profile. Only exactly "prod" takes the
// production figures; every other text, the empty one included, the
// development ones. Never fails.
Recommendation Recommend(const Resources& r, const std::string& profile);

// JSON forms with the keys in field order (cpus, total_ram_mb; profile,
// nginx_worker_processes, ...). Reading tolerates missing keys.
void to_json(nlohmann::json& j, const Resources& r);
void to_json(nlohmann::ordered_json& j, const Resources& r);
void from_json(const nlohmann::json& j, Resources& r);
void to_json(nlohmann::json& j, const Recommendation& r);
void to_json(nlohmann::ordered_json& j, const Recommendation& r);
void from_json(const nlohmann::json& j, Recommendation& r);

}  // namespace qova::tune
