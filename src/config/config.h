// The configuration model: `Config` and its nested records, the built-in
// default, reading and atomic writing of qova.yaml, and the whole-model check
// `Validate`. This package knows nothing of the orchestrator, the API or the
// daemon; it never starts tasks and never takes a lock.
//
// Naming: fields carry the model's own names (`SchemaVersion`, `HTTPSListen`,
// `PHPFPMLoopbackPort` ...); the YAML key of each is given beside it. Integers
// are 64-bit signed, text is UTF-8. A `Config` is a plain value: copying it
// copies everything (lists and the optional app record included).
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace qova::config {

// The version of the file format this build reads and writes.
inline constexpr int64_t kSchemaVersion = 1;

// The ports that Load fills in when the file leaves them at 0; a model built
// in memory with 0 there means the same port.
inline constexpr int64_t kDefaultMariaDBPort = 3306;
inline constexpr int64_t kDefaultRedisPort = 6379;
inline constexpr int64_t kDefaultMailSMTPPort = 1025;
inline constexpr int64_t kDefaultMailUIPort = 8025;

// ---------------------------------------------------------------------------
// String enumerations. They hold any text (a file may say "Dev"), so that
// `Validate` can name a wrong value; `Valid` tells whether it is a member.
// They convert implicitly to text and compare with text.

template <class Tag>
class StringEnum {
 public:
  StringEnum() = default;
  StringEnum(std::string value) : value_(std::move(value)) {}
  StringEnum(const char* value) : value_(value) {}
  StringEnum(std::string_view value) : value_(value) {}

  const std::string& str() const { return value_; }
  operator const std::string&() const { return value_; }
  operator std::string_view() const { return value_; }
  bool empty() const { return value_.empty(); }

  // True when the value is one of the enumeration's members; empty is not.
  bool Valid() const {
    for (std::string_view member : Tag::kMembers) {
      if (value_ == member) return true;
    }
    return false;
  }

  friend bool operator==(const StringEnum& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

struct ProfileTag {
  static constexpr std::array<std::string_view, 2> kMembers = {"dev", "prod"};
};
struct EngineModeTag {
  static constexpr std::array<std::string_view, 3> kMembers = {"hybrid", "lean", "proxy"};
};
struct TLSModeTag {
  static constexpr std::array<std::string_view, 3> kMembers = {"off", "selfsigned", "acme"};
};

// "dev" or "prod"; an empty profile is accepted by `Validate` and read as "dev".
using Profile = StringEnum<ProfileTag>;
// How a site is served: through Apache ("hybrid"), straight to PHP FastCGI
// ("lean"), or proxied to the site's app server ("proxy").
using EngineMode = StringEnum<EngineModeTag>;
// A site's certificate mode.
using TLSMode = StringEnum<TLSModeTag>;

inline constexpr std::string_view kProfileDev = "dev";
inline constexpr std::string_view kProfileProd = "prod";
inline constexpr std::string_view kEngineHybrid = "hybrid";
inline constexpr std::string_view kEngineLean = "lean";
inline constexpr std::string_view kEngineProxy = "proxy";
inline constexpr std::string_view kTlsOff = "off";
inline constexpr std::string_view kTlsSelfSigned = "selfsigned";
inline constexpr std::string_view kTlsacme = "acme";

// The database engines this build knows, in their fixed preference order.
inline constexpr std::array<std::string_view, 2> kKnownEngines = {"postgres", "mariadb"};
inline constexpr std::string_view kEnginePostgres = "postgres";
inline constexpr std::string_view kEngineMariaDb = "mariadb";
bool isKnownEngine(std::string_view name);

// ---------------------------------------------------------------------------
// Records. "omitted when empty" marks keys that the written file leaves out
// when their value is empty; every other key is always written.

// Key `server`. Every loopback service listens on 127.0.0.1 at its port here.
struct ServerConfig {
  std::string Listen;              // listen: nginx's public HTTP host:port
  std::string HTTPSListen;         // https_listen: nginx's public HTTPS host:port
  int64_t ApacheLoopbackPort = 0;  // apache_loopback_port
  int64_t PHPFPMLoopbackPort = 0;  // phpfpm_loopback_port: first PHP FastCGI port
  int64_t PostgresPort = 0;        // postgres_port
  int64_t MariaDBPort = 0;         // mariadb_port, omitted when empty (Load fills 3306)
  int64_t RedisPort = 0;           // redis_port, omitted when empty (Load fills 6379)
  int64_t MailSMTPPort = 0;        // mail_smtp_port, omitted when empty (Load fills 1025)
  int64_t MailUIPort = 0;          // mail_ui_port, omitted when empty (Load fills 8025)
  std::string DefaultPHPVersion;   // default_php_version: selector for sites without their own
  std::string NginxVersion;        // nginx_version, omitted when empty
  std::string ApacheVersion;       // apache_version, omitted when empty
  std::string PostgresVersion;     // postgres_version, omitted when empty
  std::string MariaDBVersion;      // mariadb_version, omitted when empty
  std::string ToolsListen;         // tools_listen: add-on tools site; empty means none

  bool operator==(const ServerConfig&) const = default;
};

// Where each component's version selector lives in the server section, the
// one map the orchestrator reads and the configuration operations write.
// PHP's selector is the default for sites without their own; MariaDB's is
// kept as configured but has no command to change it.
struct VersionSelector {
  std::string_view component;
  std::string ServerConfig::*field;
  bool switchable;
};
inline constexpr VersionSelector kVersionSelectors[] = {
    {"php", &ServerConfig::DefaultPHPVersion, true},   {"nginx", &ServerConfig::NginxVersion, true},
    {"apache", &ServerConfig::ApacheVersion, true},    {"postgres", &ServerConfig::PostgresVersion, true},
    {"mariadb", &ServerConfig::MariaDBVersion, false},
};
// The selector entry of a component; nullptr for one without a selector.
constexpr const VersionSelector* findVersionSelector(std::string_view component) {
  for (const auto& s : kVersionSelectors) {
    if (s.component == component) return &s;
  }
  return nullptr;
}

// Key `panel`.
struct PanelConfig {
  std::string Listen;  // listen: the daemon's API and control panel host:port
  bool TLS = false;    // tls: mark the session cookie Secure

  bool operator==(const PanelConfig&) const = default;
};

// Key `database`.
struct DatabaseConfig {
  bool Enabled = false;              // enabled: whether any database server runs
  std::string Engine;                // engine, omitted when empty: preferred engine ("" = postgres)
  std::vector<std::string> Engines;  // engines, omitted when empty: the set in use when given

  // `Engine`, or "postgres" when it is empty (enabled or not).
  std::string EngineName() const;
  // The engines in use: empty when disabled; else the known engines (in the
  // order postgres, mariadb, without duplicates) found among `Engines`, or
  // among { EngineName() } when `Engines` is empty. Unknown names drop out.
  std::vector<std::string> EnabledEngines() const;
  // `name` is among EnabledEngines() (exact comparison).
  bool EngineEnabled(std::string_view name) const;
  // The engine an operation without an explicit engine addresses:
  // EngineName() when enabled, else the first enabled one, else "postgres".
  std::string DefaultEngine() const;

  bool operator==(const DatabaseConfig&) const = default;
};

// Key `redis`, omitted when empty.
struct RedisConfig {
  bool Enabled = false;  // enabled: run Redis
  bool operator==(const RedisConfig&) const = default;
};

// Key `mail`, omitted when empty.
struct MailConfig {
  bool Enabled = false;  // enabled: run the development mail catcher
  bool operator==(const MailConfig&) const = default;
};

// Key `telemetry`, omitted when empty: the opt-in usage report.
struct TelemetryConfig {
  bool Enabled = false;   // enabled: the report is sent
  bool Prompted = false;  // prompted, omitted when empty: the first-run question was answered
  std::string URL;        // url, omitted when empty: collector; empty = built-in address
  bool operator==(const TelemetryConfig&) const = default;
};

// Key `backup`.
struct BackupConfig {
  std::string Schedule;   // schedule: "off", "hourly" or "daily" (empty = off)
  int64_t Retention = 0;  // retention: archives kept after a backup; <= 0 keeps all
  bool operator==(const BackupConfig&) const = default;
};

// Key `security`.
struct SecurityConfig {
  std::string WAF;  // waf: "off", "detect", "block" or "modsecurity" (empty = off)
  bool operator==(const SecurityConfig&) const = default;
};

// The WAF mode in force for a configured one: this build renders no
// ModSecurity module, so "modsecurity" is served by the built-in rules in
// "block" mode; empty is "off"; every other mode is itself.
inline std::string effectiveWAF(std::string_view mode) {
  if (mode.empty()) return "off";
  if (mode == "modsecurity") return "block";
  return std::string(mode);
}

// Key `controller`: this daemon as a fleet controller.
struct ControllerConfig {
  std::string ID;        // id, omitted when empty: fleet identity; empty = panel.listen
  int64_t Priority = 0;  // priority, omitted when empty: election priority, never negative
  bool operator==(const ControllerConfig&) const = default;
};

// Key `components`.
struct ComponentsConfig {
  std::string ManifestURL;  // manifest_url, omitted when empty: signed remote manifest
  bool operator==(const ComponentsConfig&) const = default;
};

// Key `tls` of a site.
struct SiteTLS {
  TLSMode Mode;       // mode
  std::string Email;  // email, omitted when empty: ACME account address
  bool operator==(const SiteTLS&) const = default;
};

// Key `app` of a site: the app server of an engine "proxy" site.
struct AppSpec {
  std::vector<std::string> Command;  // command: program and arguments
  int64_t Port = 0;                  // port: loopback port nginx proxies to
  std::string Dir;                   // dir, omitted when empty: working directory
  std::vector<std::string> Env;      // env, omitted when empty: name=value entries
  std::string Runtime;               // runtime, omitted when empty: "", python, node, ruby
  std::string Requirements;          // requirements, omitted when empty: Python requirements file
  std::string Python;                // python, omitted when empty: interpreter version selector
  bool operator==(const AppSpec&) const = default;
};

// One element of `sites`.
struct Site {
  std::string Name;                  // name: unique; names generated files and certificates
  std::vector<std::string> Domains;  // domains: host names, each served by one site only
  std::string Root;                  // root: document root directory
  EngineMode Engine;                 // engine
  std::string PHPVersion;            // php_version, omitted when empty
  std::string DBEngine;              // db_engine, omitted when empty: "postgres" or "mariadb"
  std::optional<AppSpec> App;        // app, omitted when absent
  SiteTLS TLS;                       // tls
  bool Enabled = false;              // enabled: a disabled site is kept but not served

  // The site's php_version when it holds anything besides blanks (returned
  // as written), else the server's default_php_version.
  std::string EffectivePHPVersion(const ServerConfig& server) const;

  bool operator==(const Site&) const = default;
};

// One element of `workers`: a supervised background process.
struct Worker {
  std::string Name;                  // name
  std::vector<std::string> Command;  // command
  std::string Dir;                   // dir, omitted when empty
  std::vector<std::string> Env;      // env, omitted when empty
  std::string Runtime;               // runtime, omitted when empty: "", php, python, node, ruby
  std::string Site;                  // site, omitted when empty: site whose folder/runtime it uses
  bool Enabled = false;              // enabled
  bool operator==(const Worker&) const = default;
};

// One element of `cron`: an interval job.
struct CronJob {
  std::string Name;                  // name
  std::vector<std::string> Command;  // command
  std::string Schedule;              // schedule: see ParseSchedule
  std::string Dir;                   // dir, omitted when empty
  std::vector<std::string> Env;      // env, omitted when empty
  std::string Runtime;               // runtime, omitted when empty
  std::string Site;                  // site, omitted when empty
  bool Enabled = false;              // enabled
  bool operator==(const CronJob&) const = default;
};

// One element of `tools`: an add-on web tool switched on or off.
struct ToolState {
  std::string Name;      // name
  bool Enabled = false;  // enabled
  bool operator==(const ToolState&) const = default;
};

// The root mapping of qova.yaml, keys written in this order.
struct Config {
  int64_t SchemaVersion = 0;     // schema_version
  config::Profile Profile;       // profile
  ServerConfig Server;           // server
  PanelConfig Panel;             // panel
  DatabaseConfig Database;       // database
  RedisConfig Redis;             // redis, omitted when empty
  MailConfig Mail;               // mail, omitted when empty
  TelemetryConfig Telemetry;     // telemetry, omitted when empty
  BackupConfig Backup;           // backup
  SecurityConfig Security;       // security
  ControllerConfig Controller;   // controller
  ComponentsConfig Components;   // components
  std::vector<Site> Sites;       // sites (always written, [] when empty)
  std::vector<ToolState> Tools;  // tools, omitted when empty
  std::vector<Worker> Workers;   // workers, omitted when empty
  std::vector<CronJob> Cron;     // cron, omitted when empty

  // The whole-model check: runs every check in a fixed order and returns the
  // first failure, whose message names the field path. Never changes the model.
  Status Validate() const;

  bool operator==(const Config&) const = default;
};

// ---------------------------------------------------------------------------
// Operations.

// The built-in default configuration (schema 1, profile dev, the default
// listeners and ports, an empty site list). It passes Validate.
Config Default();

// Reads, completes (schema_version 0 -> 1; mariadb/redis/mail ports 0 -> their
// defaults) and checks the file; a listener's port written with a sign or
// leading zeros ("+8080") is then held as its number ("8080"). Errors:
//   - a read failure unchanged (ErrorKind::NotFound for a missing file or folder);
//   - "parse <path>: <cause>" for malformed YAML or a value of the wrong kind;
//   - "config schema v<N> is newer than supported v1; upgrade qova";
//   - "invalid config <path>: <check>" when Validate fails.
// Never writes the file.
Result<Config> Load(const std::string& path);

// Load over text already read from `path` (named in the messages). When
// `unknown` is given it receives the path of every key the model does not
// define; such keys are ignored, as Load ignores them.
Result<Config> loadText(const std::string& path, std::string_view text, std::vector<std::string>* unknown = nullptr);

// Validates a copy, sets its schema_version to 1 and writes it atomically and
// durably (file synced before the rename, folder after), mode 0600, creating
// missing parent folders (0755). Errors: "refusing to save invalid config:
// <check>" (nothing written), "marshal config: <cause>", or the failing file
// step's error unchanged. On any failure the previous file is byte-identical
// and no temporary file is left behind. When `written` is given it receives
// the text now in the file.
Status Save(const std::string& path, Config cfg, std::string* written = nullptr);

// Load; when the file (or a folder on its path) does not exist, Save the
// default there and return it ("initialize config: <cause>" on a failed
// save). Every other failure is returned unchanged, the file untouched.
Result<Config> LoadOrInit(const std::string& path);

// The interval of a cron schedule: "minutely", "hourly", "daily", "weekly"
// (any case, blanks around ignored) or "@every <duration>" of at least 1s.
// Errors: "invalid @every duration: <cause>", "schedule interval must be >= 1s",
// "unknown schedule \"x\" (use minutely|hourly|daily|weekly or \"@every <dur>\")".
Result<std::chrono::nanoseconds> ParseSchedule(std::string_view schedule);

}  // namespace qova::config

template <class Tag>
struct fmt::formatter<qova::config::StringEnum<Tag>> : fmt::formatter<std::string_view> {
  auto format(const qova::config::StringEnum<Tag>& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.str(), ctx);
  }
};
