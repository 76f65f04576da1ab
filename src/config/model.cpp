/*
 * Answers questions about a configuration and builds the one a new installation starts with. The
 * database methods build on each other: EngineName supplies the fallback, EnabledEngines turns the
 * settings into a list, and EngineEnabled and DefaultEngine read that list, so a change there
 * reaches both. Nothing is cached; a call works from the current fields.
 */
#include <algorithm>

#include "base/text.h"
#include "config/config.h"

namespace qova::config {

bool isKnownEngine(std::string_view name) {
  return std::find(kKnownEngines.begin(), kKnownEngines.end(), name) != kKnownEngines.end();
}

std::string DatabaseConfig::EngineName() const { return Engine.empty() ? std::string(kEnginePostgres) : Engine; }

std::vector<std::string> DatabaseConfig::EnabledEngines() const {
  std::vector<std::string> out;
  if (!Enabled) return out;
  // An empty engines list means the single engine from EngineName, so an enabled database with no
  // further settings yields postgres.
  std::vector<std::string> candidates = Engines.empty() ? std::vector<std::string>{EngineName()} : Engines;
  // Walking the known set (not the candidates) keeps the result in the fixed
  // preference order, free of duplicates and of names this build cannot run.
  for (std::string_view known : kKnownEngines) {
    if (std::find(candidates.begin(), candidates.end(), known) != candidates.end()) {
      out.emplace_back(known);
    }
  }
  return out;
}

bool DatabaseConfig::EngineEnabled(std::string_view name) const {
  std::vector<std::string> enabled = EnabledEngines();
  return std::find(enabled.begin(), enabled.end(), name) != enabled.end();
}

std::string DatabaseConfig::DefaultEngine() const {
  std::vector<std::string> enabled = EnabledEngines();
  std::string preferred = EngineName();
  // The configured engine wins only if it is enabled: with engine empty and engines holding just
  // mariadb, postgres is preferred but absent, so mariadb is returned. With the database disabled
  // the list is empty and postgres is the answer.
  if (std::find(enabled.begin(), enabled.end(), preferred) != enabled.end()) return preferred;
  if (!enabled.empty()) return enabled.front();
  return std::string(kEnginePostgres);
}

std::string Site::EffectivePHPVersion(const ServerConfig& server) const {
  if (!isBlank(PHPVersion)) return PHPVersion;
  return server.DefaultPHPVersion;
}

// LoadOrInit saves this result, and Save validates first, so the values here have to pass
// Validate.
Config Default() {
  Config cfg;
  cfg.SchemaVersion = kSchemaVersion;
  cfg.Profile = kProfileDev;
  ServerConfig& server = cfg.Server;
  server.Listen = "0.0.0.0:80";
  server.HTTPSListen = "0.0.0.0:443";
  server.ApacheLoopbackPort = 8080;
  server.PHPFPMLoopbackPort = 9000;
  server.PostgresPort = 5432;
  server.MariaDBPort = kDefaultMariaDBPort;
  server.RedisPort = kDefaultRedisPort;
  server.MailSMTPPort = kDefaultMailSMTPPort;
  server.MailUIPort = kDefaultMailUIPort;
  server.DefaultPHPVersion = "latest";
  server.ToolsListen = "127.0.0.1:9445";
  cfg.Panel.Listen = "127.0.0.1:9444";
  cfg.Backup.Schedule = "off";
  cfg.Backup.Retention = 7;
  cfg.Security.WAF = "off";
  return cfg;
}

}  // namespace qova::config
