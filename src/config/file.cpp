// qova.yaml on disk: read, complete and check; check and write atomically.

#include <charconv>

#include "base/file.h"
#include "config/config.h"
#include "config/yaml.h"
#include "platform/fs.h"

namespace qova::config {

namespace {

// The keys Load fills in when the file leaves them at 0. Nothing else is
// filled: a file missing a listener must fail its check, not silently run on
// a default the operator never chose.
void complete(Config& cfg) {
  struct Fill {
    int64_t ServerConfig::*port;
    int64_t value;
  };
  static constexpr Fill kFills[] = {
      {&ServerConfig::MariaDBPort, kDefaultMariaDBPort},
      {&ServerConfig::RedisPort, kDefaultRedisPort},
      {&ServerConfig::MailSMTPPort, kDefaultMailSMTPPort},
      {&ServerConfig::MailUIPort, kDefaultMailUIPort},
  };
  if (cfg.SchemaVersion == 0) cfg.SchemaVersion = kSchemaVersion;
  for (const Fill& fill : kFills) {
    if (cfg.Server.*fill.port == 0) cfg.Server.*fill.port = fill.value;
  }
}

// Validation takes a listener's port with a sign or leading zeros
// ("0.0.0.0:+8080"); nginx, the firewall and the health checks do not. Every
// listener is held, and written back, with the port's number.
void numericPorts(Config& cfg) {
  for (std::string* listen :
       {&cfg.Server.Listen, &cfg.Server.HTTPSListen, &cfg.Server.ToolsListen, &cfg.Panel.Listen}) {
    const size_t colon = listen->rfind(':');
    if (colon == std::string::npos) continue;
    std::string_view text = std::string_view(*listen).substr(colon + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) continue;
    *listen = listen->substr(0, colon + 1) + std::to_string(port);
  }
}

}  // namespace

Result<Config> Load(const std::string& path) {
  // A read failure goes back unchanged so callers can tell "missing" apart.
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  return loadText(path, *text);
}

Result<Config> loadText(const std::string& path, std::string_view text, std::vector<std::string>* unknown) {
  auto cfg = unmarshal(text, unknown);
  if (!cfg) return wrap(cfg.error(), "parse {}", path);
  complete(*cfg);
  if (cfg->SchemaVersion > kSchemaVersion) {
    return fail(ErrorKind::Invalid, "config schema v{} is newer than supported v{}; upgrade qova", cfg->SchemaVersion,
                kSchemaVersion);
  }
  if (auto st = cfg->Validate(); !st) return wrap(st.error(), "invalid config {}", path);
  numericPorts(*cfg);
  return cfg;
}

Status Save(const std::string& path, Config cfg, std::string* written) {
  if (auto st = cfg.Validate(); !st) return wrap(st.error(), "refusing to save invalid config");
  numericPorts(cfg);
  cfg.SchemaVersion = kSchemaVersion;
  auto text = marshal(cfg);
  if (!text) return wrap(text.error(), "marshal config");
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (auto st = platform::fs::makeDirs(dir.string(), 0755); !st) return st;
  // Durable: a power cut right after a save must leave the old or the new
  // file on disk, never an empty one.
  if (auto st = writeFileAtomic(path, *text, {.mode = 0600, .durable = true}); !st) return st;
  if (written != nullptr) *written = std::move(*text);
  return {};
}

Result<Config> LoadOrInit(const std::string& path) {
  auto cfg = Load(path);
  if (cfg || cfg.error().kind() != ErrorKind::NotFound) return cfg;
  Config fresh = Default();
  if (auto st = Save(path, fresh); !st) return wrap(st.error(), "initialize config");
  fresh.SchemaVersion = kSchemaVersion;
  return fresh;
}

}  // namespace qova::config
