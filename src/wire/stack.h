// Records of the stack: the orchestrator's status report and update check,
// the status reply built from it, the component catalogue, update reports
// and the machine sizing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/codec.h"
#include "wire/sites.h"

namespace qova::wire {

// One component of the stack in the status report.
struct ComponentReport {
  std::string Name{};
  bool Installed = false;
  std::string Version{};  // "php": the versions that have a process
  std::string State{};    // "stopped", "running" or "failed"
  int PID = 0;
  std::string Uptime{};
  std::string Err{};
  // For a build the operating system supplies ("system"): its package's
  // upstream version ("1.22.1"), when the package manager knows it.
  std::string packageVersion{};
};
constexpr auto describe(const ComponentReport*) {
  using R = ComponentReport;
  return keys(key("name", &R::Name), key("installed", &R::Installed), key("version", &R::Version, Empty::OmitDaemon),
              key("state", &R::State), key("pid", &R::PID, Empty::OmitDaemon),
              key("uptime", &R::Uptime, Empty::OmitDaemon), key("error", &R::Err, Empty::OmitDaemon),
              key("package_version", &R::packageVersion, Empty::Omit));
}

// One PHP build of the catalogue.
struct PHPVersionReport {
  std::string Version{};
  std::vector<std::string> Channels{};
  bool Installed = false;
  bool Running = false;
  std::string packageVersion{};  // as in ComponentReport
};
constexpr auto describe(const PHPVersionReport*) {
  using R = PHPVersionReport;
  return keys(key("version", &R::Version), key("channels", &R::Channels, Empty::OmitDaemon),
              key("installed", &R::Installed), key("running", &R::Running),
              key("package_version", &R::packageVersion, Empty::Omit));
}

// One add-on tool of the catalogue.
struct ToolReport {
  std::string Name{};
  std::string Title{};
  std::string Kind{};
  bool Installed = false;
  bool Enabled = false;
  std::string Path{};     // "/<name>/" for a php-file tool
  std::string Version{};  // the version of the package that supplies a system-delivered tool
};
constexpr auto describe(const ToolReport*) {
  using R = ToolReport;
  return keys(key("name", &R::Name), key("title", &R::Title), key("kind", &R::Kind), key("installed", &R::Installed),
              key("enabled", &R::Enabled), key("path", &R::Path, Empty::OmitDaemon),
              key("version", &R::Version, Empty::Omit));
}

// The stack status document.
struct Report {
  bool Running = false;
  std::string Profile{};
  std::vector<ComponentReport> Components;
  std::vector<PHPVersionReport> PHPVersions;
  std::vector<ToolReport> Tools;
};
constexpr auto describe(const Report*) {
  using R = Report;
  return keys(key("running", &R::Running), key("profile", &R::Profile), key("components", &R::Components),
              key("php_versions", &R::PHPVersions), key("tools", &R::Tools));
}

// One row of the component update check.
struct ComponentUpdate {
  std::string Component{};
  std::string Active{};
  std::string Latest{};
  std::string LTS{};
  std::vector<std::string> Installed{};
  bool UpdateAvailable = false;
};
constexpr auto describe(const ComponentUpdate*) {
  using R = ComponentUpdate;
  return keys(key("component", &R::Component), key("active", &R::Active), key("latest", &R::Latest),
              key("lts", &R::LTS, Empty::Omit), key("installed", &R::Installed, Empty::Omit),
              key("update_available", &R::UpdateAvailable));
}

struct PanelStatus {
  std::string listen;
  bool tls = false;
};
constexpr auto describe(const PanelStatus*) {
  return keys(key("listen", &PanelStatus::listen), key("tls", &PanelStatus::tls));
}

// The status reply: the stack report, the WAF mode (and the mode in force
// when that differs), one row per configured site and the panel address.
// Lists keep "no list at all" apart from an empty one so that --json output
// shows what the daemon sent.
struct StatusReply {
  bool running = false;
  std::string profile;
  std::string waf;
  std::string wafEffective;
  List<ComponentReport> components;
  List<PHPVersionReport> phpVersions;
  List<ToolReport> tools;
  List<SiteStatus> sites;
  PanelStatus panel;
};
constexpr auto describe(const StatusReply*) {
  using R = StatusReply;
  return keys(key("running", &R::running), key("profile", &R::profile), key("waf", &R::waf),
              key("waf_effective", &R::wafEffective, Empty::Omit), key("components", &R::components),
              key("php_versions", &R::phpVersions), key("tools", &R::tools), key("sites", &R::sites),
              key("panel", &R::panel));
}

struct VersionInfo {
  std::string version;
  std::vector<std::string> channels;
  bool installed = false;
};
constexpr auto describe(const VersionInfo*) {
  using R = VersionInfo;
  return keys(key("version", &R::version), key("channels", &R::channels, Empty::OmitDaemon),
              key("installed", &R::installed));
}

struct ComponentCatalog {
  std::string component;
  std::vector<VersionInfo> versions;
};
constexpr auto describe(const ComponentCatalog*) {
  return keys(key("component", &ComponentCatalog::component), key("versions", &ComponentCatalog::versions));
}

struct UpdateReport {
  std::string component;
  std::string previous;
  std::string active;
  bool rolledBack = false;
  std::string message;
  std::vector<std::string> warnings;  // of the install, such as an unverified archive
};
constexpr auto describe(const UpdateReport*) {
  using R = UpdateReport;
  return keys(key("component", &R::component), key("previous", &R::previous, Empty::Omit), key("active", &R::active),
              key("rolled_back", &R::rolledBack, Empty::Omit), key("message", &R::message),
              key("warnings", &R::warnings, Empty::Omit));
}

// Reply of POST /api/components/install: "ok", and the warnings of what was
// installed (an archive installed without a digest to check).
struct InstallReport {
  std::string status = "ok";
  std::vector<std::string> warnings;
};
constexpr auto describe(const InstallReport*) {
  using R = InstallReport;
  return keys(key("status", &R::status), key("warnings", &R::warnings, Empty::Omit));
}

// Request of POST /api/components/use.
struct UseVersionRequest {
  std::string component;
  std::string version;
};
constexpr auto describe(const UseVersionRequest*) {
  return keys(key("component", &UseVersionRequest::component), key("version", &UseVersionRequest::version));
}

// Request of POST /api/components/update and /api/components/rollback (the
// rollback sends no channel).
struct UpdateRequest {
  std::string component;
  std::string channel;
};
constexpr auto describe(const UpdateRequest*) {
  return keys(key("component", &UpdateRequest::component), key("channel", &UpdateRequest::channel, Empty::Omit));
}

// What the host offers.
struct Resources {
  int64_t CPUs = 1;        // logical processors, at least 1
  int64_t TotalRAMMB = 0;  // total physical memory in MiB (2^20 bytes)
};
constexpr auto describe(const Resources*) {
  return keys(key("cpus", &Resources::CPUs), key("total_ram_mb", &Resources::TotalRAMMB));
}

// The sizing the generated configuration and the database servers use.
struct Recommendation {
  std::string Profile;  // the profile as passed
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
constexpr auto describe(const Recommendation*) {
  using R = Recommendation;
  return keys(key("profile", &R::Profile), key("nginx_worker_processes", &R::NginxWorkerProcesses),
              key("nginx_worker_connections", &R::NginxWorkerConnections),
              key("php_pm_max_children", &R::PHPMaxChildren), key("php_pm_start_servers", &R::PHPStartServers),
              key("php_pm_min_spare_servers", &R::PHPMinSpare), key("php_pm_max_spare_servers", &R::PHPMaxSpare),
              key("pg_shared_buffers_mb", &R::PGSharedBuffersMB),
              key("pg_effective_cache_size_mb", &R::PGEffectiveCacheMB), key("pg_work_mem_mb", &R::PGWorkMemMB),
              key("pg_max_connections", &R::PGMaxConnections));
}

// Reply of GET /api/tune.
struct TuneReply {
  Resources resources;
  Recommendation recommendation;
};
constexpr auto describe(const TuneReply*) {
  return keys(key("recommendation", &TuneReply::recommendation), key("resources", &TuneReply::resources));
}

}  // namespace qova::wire
