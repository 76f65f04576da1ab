/*
 * Turns the configuration and build data into a report, keeps the instance identifier on disk, and
 * decides which collector addresses are acceptable. Build only gathers values, and encode makes
 * the text to send from its result. InstanceID reads through PeekID and falls back to ResetID, so
 * the file in the data directory is the only state kept between calls. The clock at the end lets a
 * caller wait for a wall-clock time and still be interrupted through its context.
 */
#include "telemetry/telemetry.h"

#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/address.h"
#include "transfer/url.h"
#include "wire/codec.h"

namespace qova::telemetry {

namespace fs = std::filesystem;

Report Build(const std::string& id, const std::vector<Component>& components, const config::Config& cfg,
             const buildinfo::Info& build, SystemTime now) {
  Report r;
  r.schema = std::string(kSchema);
  r.instanceId = id;
  r.qovaVersion = build.version;
  r.os = build.os;
  r.arch = build.arch;
  r.profile = cfg.Profile.empty() ? std::string(config::kProfileDev) : cfg.Profile.str();
  r.sentAt = rfc3339Nano(now);
  r.components = components;
  r.dbEngines = cfg.Database.EnabledEngines();
  r.features.redis = cfg.Redis.Enabled;
  r.features.mail = cfg.Mail.Enabled;
  r.features.waf = cfg.Security.WAF.empty() ? "off" : cfg.Security.WAF;
  r.workerCount = static_cast<int64_t>(cfg.Workers.size());
  r.cronCount = static_cast<int64_t>(cfg.Cron.size());
  for (const auto& site : cfg.Sites) {
    // A disabled site leaves no trace: it adds no row, does not set tlsAcme, and is not counted in
    // siteCount, which is taken from the rows. Three sites with one disabled give two rows and a
    // count of 2.
    if (!site.Enabled) continue;
    SiteRow row;
    row.engine = site.Engine.str();
    row.dbEngine = site.DBEngine;
    row.phpVersion = site.PHPVersion;
    if (site.App) row.appRuntime = site.App->Runtime;
    row.tls = site.TLS.Mode.empty() ? "off" : site.TLS.Mode.str();
    if (site.TLS.Mode == config::kTlsacme) r.features.tlsAcme = true;
    r.sites.push_back(std::move(row));
  }
  r.siteCount = static_cast<int64_t>(r.sites.size());
  return r;
}

Report Build(const std::string& id, const std::vector<Component>& components, const config::Config& cfg,
             const buildinfo::Info& build) {
  return Build(id, components, cfg, build, std::chrono::system_clock::now());
}

std::string encode(const Report& report) { return wire::htmlSafe(wire::encode(report).dump()); }

std::string PeekID(const std::string& dataDir) {
  auto text = readFile(fs::path(dataDir) / kIDFile);
  if (!text) return {};
  return std::string(trimSpace(*text));
}

Result<std::string> InstanceID(const std::string& dataDir) {
  std::string id = PeekID(dataDir);
  // A blank file counts as no identifier, so it is replaced; an existing one is returned unchanged
  // and stays stable across calls.
  if (!id.empty()) return id;
  return ResetID(dataDir);
}

Result<std::string> ResetID(const std::string& dataDir) {
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) return fail(sysError(fmt::format("mkdir {}", dataDir), ec.value()));
  auto id = randomHexChars(32);
  if (!id) return std::unexpected(id.error());
  // The identifier is returned only once it has been stored, so a caller never reports under one
  // that was not saved. The line break exists only in the file; PeekID trims it off again.
  if (auto st = writeFileAtomic(fs::path(dataDir) / kIDFile, *id + "\n", {.mode = 0600, .durable = true}); !st) {
    return std::unexpected(st.error());
  }
  return *id;
}

std::string collectorUrl(const config::Config& cfg) {
  // The configured address wins over the one built in.
  if (!cfg.Telemetry.URL.empty()) return cfg.Telemetry.URL;
  return std::string(buildinfo::TelemetryURL);
}

Status checkCollector(std::string_view url) {
  // Read as libcurl reads it when it sends: user info, brackets and numeric
  // forms cannot make another host pass for this machine.
  auto parts = transfer::parseUrl(std::string(url));
  if (parts && parts->scheme == "https") return {};
  if (!parts || parts->scheme != "http") {
    return fail(ErrorKind::Invalid, "refusing collector address {}: reports are sent over https only", quote(url));
  }
  if (parts->host == "localhost" || platform::ipIsLoopback(parts->host).value_or(false)) return {};
  return fail(ErrorKind::Invalid,
              "refusing collector address {}: reports are sent over https only (plain http only to a loopback "
              "collector)",
              quote(url));
}

namespace {

class WallClock final : public Clock {
 public:
  SystemTime now() override { return std::chrono::system_clock::now(); }
  bool sleepUntil(const Context& ctx, SystemTime t) override {
    // In slices, so a changed wall clock (suspend, a time step) is noticed.
    for (;;) {
      auto left = t - std::chrono::system_clock::now();
      // A time already reached returns at once, and even then the result is false if ctx has
      // ended.
      if (left <= SystemTime::duration::zero()) return !ctx.done();
      // The remaining time is worked out anew for each slice: a wait of 150 s runs as 60, 60 and
      // 30 s, and a clock set forward past t is noticed after at most about a minute.
      auto slice = std::min<SystemTime::duration>(left, std::chrono::minutes(1));
      if (ctx.waitFor(std::chrono::duration_cast<Context::Clock::duration>(slice))) return false;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> systemClock() { return std::make_shared<WallClock>(); }

}  // namespace qova::telemetry
