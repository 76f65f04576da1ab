// The key table of every record, in the order keys are written. The encoder,
// the decoder and the emptiness test all walk these lists, so a key's name,
// position and omission rule are stated once.
#pragma once

#include <concepts>
#include <type_traits>

#include "config/config.h"

namespace qova::config::fields {

// The table only states the rule; the visitor that receives it has to act on it. WhenEmpty suits a
// key whose absence means the same as its empty value, as with mariadb_port, where Load turns 0
// into the default port.
enum class Omit { Never, WhenEmpty };

// The overloads below share one parameter list, so this constraint is what tells them apart.
// Dropping const lets one table serve a record being read and one being filled: for a const record
// the visitor gets const fields. The match is exact, so a derived or convertible type selects no
// table.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Records are visited as visit(v, record); v is called as v(key, field, omit)
// for each field in order.
template <class V, RecordOf<ServerConfig> R>
void visit(V& v, R& r) {
  // Validate refuses an empty listener or a 0 port in these first five keys, and Load fills in
  // none of them, so a file without one does not load.
  v("listen", r.Listen, Omit::Never);
  v("https_listen", r.HTTPSListen, Omit::Never);
  v("apache_loopback_port", r.ApacheLoopbackPort, Omit::Never);
  v("phpfpm_loopback_port", r.PHPFPMLoopbackPort, Omit::Never);
  v("postgres_port", r.PostgresPort, Omit::Never);
  // A 0 in these four ports passes Validate, and Load replaces it with the default, so a dropped
  // key comes back as the default port.
  v("mariadb_port", r.MariaDBPort, Omit::WhenEmpty);
  v("redis_port", r.RedisPort, Omit::WhenEmpty);
  v("mail_smtp_port", r.MailSMTPPort, Omit::WhenEmpty);
  v("mail_ui_port", r.MailUIPort, Omit::WhenEmpty);
  v("default_php_version", r.DefaultPHPVersion, Omit::Never);
  v("nginx_version", r.NginxVersion, Omit::WhenEmpty);
  v("apache_version", r.ApacheVersion, Omit::WhenEmpty);
  v("postgres_version", r.PostgresVersion, Omit::WhenEmpty);
  v("mariadb_version", r.MariaDBVersion, Omit::WhenEmpty);
  // Empty is a value of its own here: Validate accepts it and Load leaves it alone, so the key is
  // written even then.
  v("tools_listen", r.ToolsListen, Omit::Never);
}

template <class V, RecordOf<PanelConfig> R>
void visit(V& v, R& r) {
  v("listen", r.Listen, Omit::Never);
  v("tls", r.TLS, Omit::Never);
}

template <class V, RecordOf<DatabaseConfig> R>
void visit(V& v, R& r) {
  v("enabled", r.Enabled, Omit::Never);
  // Empty reads as postgres through EngineName, and an empty engines list stands for that one
  // engine, so leaving either key out loses nothing.
  v("engine", r.Engine, Omit::WhenEmpty);
  v("engines", r.Engines, Omit::WhenEmpty);
}

template <class V, RecordOf<RedisConfig> R>
void visit(V& v, R& r) {
  v("enabled", r.Enabled, Omit::Never);
}

template <class V, RecordOf<MailConfig> R>
void visit(V& v, R& r) {
  v("enabled", r.Enabled, Omit::Never);
}

template <class V, RecordOf<TelemetryConfig> R>
void visit(V& v, R& r) {
  v("enabled", r.Enabled, Omit::Never);
  v("prompted", r.Prompted, Omit::WhenEmpty);
  v("url", r.URL, Omit::WhenEmpty);
}

template <class V, RecordOf<BackupConfig> R>
void visit(V& v, R& r) {
  v("schedule", r.Schedule, Omit::Never);
  v("retention", r.Retention, Omit::Never);
}

template <class V, RecordOf<SecurityConfig> R>
void visit(V& v, R& r) {
  v("waf", r.WAF, Omit::Never);
}

template <class V, RecordOf<ControllerConfig> R>
void visit(V& v, R& r) {
  v("id", r.ID, Omit::WhenEmpty);
  v("priority", r.Priority, Omit::WhenEmpty);
}

template <class V, RecordOf<ComponentsConfig> R>
void visit(V& v, R& r) {
  v("manifest_url", r.ManifestURL, Omit::WhenEmpty);
}

template <class V, RecordOf<SiteTLS> R>
void visit(V& v, R& r) {
  v("mode", r.Mode, Omit::Never);
  v("email", r.Email, Omit::WhenEmpty);
}

template <class V, RecordOf<AppSpec> R>
void visit(V& v, R& r) {
  v("command", r.Command, Omit::Never);
  v("port", r.Port, Omit::Never);
  v("dir", r.Dir, Omit::WhenEmpty);
  v("env", r.Env, Omit::WhenEmpty);
  v("runtime", r.Runtime, Omit::WhenEmpty);
  v("requirements", r.Requirements, Omit::WhenEmpty);
  v("python", r.Python, Omit::WhenEmpty);
}

template <class V, RecordOf<Site> R>
void visit(V& v, R& r) {
  v("name", r.Name, Omit::Never);
  v("domains", r.Domains, Omit::Never);
  v("root", r.Root, Omit::Never);
  v("engine", r.Engine, Omit::Never);
  // Empty means the server's default_php_version, see EffectivePHPVersion.
  v("php_version", r.PHPVersion, Omit::WhenEmpty);
  v("db_engine", r.DBEngine, Omit::WhenEmpty);
  // May be unset; Validate demands it, with a command and a port, for the proxy engine only.
  v("app", r.App, Omit::WhenEmpty);
  v("tls", r.TLS, Omit::Never);
  v("enabled", r.Enabled, Omit::Never);
}

template <class V, RecordOf<Worker> R>
void visit(V& v, R& r) {
  v("name", r.Name, Omit::Never);
  v("command", r.Command, Omit::Never);
  v("dir", r.Dir, Omit::WhenEmpty);
  v("env", r.Env, Omit::WhenEmpty);
  v("runtime", r.Runtime, Omit::WhenEmpty);
  v("site", r.Site, Omit::WhenEmpty);
  v("enabled", r.Enabled, Omit::Never);
}

template <class V, RecordOf<CronJob> R>
void visit(V& v, R& r) {
  v("name", r.Name, Omit::Never);
  v("command", r.Command, Omit::Never);
  // ParseSchedule has no reading for an empty schedule, so a job without one fails Validate.
  v("schedule", r.Schedule, Omit::Never);
  v("dir", r.Dir, Omit::WhenEmpty);
  v("env", r.Env, Omit::WhenEmpty);
  v("runtime", r.Runtime, Omit::WhenEmpty);
  v("site", r.Site, Omit::WhenEmpty);
  v("enabled", r.Enabled, Omit::Never);
}

template <class V, RecordOf<ToolState> R>
void visit(V& v, R& r) {
  v("name", r.Name, Omit::Never);
  v("enabled", r.Enabled, Omit::Never);
}

template <class V, RecordOf<Config> R>
void visit(V& v, R& r) {
  // Load reads 0 as the current version and refuses a higher one; Save overwrites the field with
  // the current version before encoding.
  v("schema_version", r.SchemaVersion, Omit::Never);
  v("profile", r.Profile, Omit::Never);
  v("server", r.Server, Omit::Never);
  v("panel", r.Panel, Omit::Never);
  v("database", r.Database, Omit::Never);
  // This rule covers the block as a whole and is separate from the rules inside it: enabled is
  // Never within redis, yet redis itself may be left out.
  v("redis", r.Redis, Omit::WhenEmpty);
  v("mail", r.Mail, Omit::WhenEmpty);
  v("telemetry", r.Telemetry, Omit::WhenEmpty);
  v("backup", r.Backup, Omit::Never);
  v("security", r.Security, Omit::Never);
  v("controller", r.Controller, Omit::Never);
  v("components", r.Components, Omit::Never);
  v("sites", r.Sites, Omit::Never);
  v("tools", r.Tools, Omit::WhenEmpty);
  v("workers", r.Workers, Omit::WhenEmpty);
  v("cron", r.Cron, Omit::WhenEmpty);
}

// A type that has a key table above.
template <class T>
concept Record = (std::same_as<T, ServerConfig> || std::same_as<T, PanelConfig> || std::same_as<T, DatabaseConfig> ||
                  std::same_as<T, RedisConfig> || std::same_as<T, MailConfig> || std::same_as<T, TelemetryConfig> ||
                  std::same_as<T, BackupConfig> || std::same_as<T, SecurityConfig> ||
                  std::same_as<T, ControllerConfig> || std::same_as<T, ComponentsConfig> || std::same_as<T, SiteTLS> ||
                  std::same_as<T, AppSpec> || std::same_as<T, Site> || std::same_as<T, Worker> ||
                  std::same_as<T, CronJob> || std::same_as<T, ToolState> || std::same_as<T, Config>);

template <class T>
struct IsStringEnum : std::false_type {};
// Matches StringEnum with whatever tag. A const or reference type falls to the false case, so
// strip qualifiers before asking.
template <class Tag>
struct IsStringEnum<StringEnum<Tag>> : std::true_type {};

}  // namespace qova::config::fields
