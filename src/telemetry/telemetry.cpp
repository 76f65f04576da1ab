#include "telemetry/telemetry.h"

#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/address.h"
#include "wire/codec.h"

namespace qova::telemetry {

namespace fs = std::filesystem;

Report Build(const std::string& id, const std::vector<Component>& components, const config::Config& cfg,
             const buildinfo::Info& build, SystemTime now) {
  Report r;
  r.schema = std::string(kSchema);
  r.instance_id = id;
  r.qova_version = build.version;
  r.os = build.os;
  r.arch = build.arch;
  r.profile = cfg.Profile.empty() ? std::string(config::ProfileDev) : cfg.Profile.str();
  r.sent_at = rfc3339_nano(now);
  r.components = components;
  r.db_engines = cfg.Database.EnabledEngines();
  r.features.redis = cfg.Redis.Enabled;
  r.features.mail = cfg.Mail.Enabled;
  r.features.waf = cfg.Security.WAF.empty() ? "off" : cfg.Security.WAF;
  r.worker_count = static_cast<int64_t>(cfg.Workers.size());
  r.cron_count = static_cast<int64_t>(cfg.Cron.size());
  for (const auto& site : cfg.Sites) {
    if (!site.Enabled) continue;
    SiteRow row;
    row.engine = site.Engine.str();
    row.db_engine = site.DBEngine;
    row.php_version = site.PHPVersion;
    if (site.App) row.app_runtime = site.App->Runtime;
    row.tls = site.TLS.Mode.empty() ? "off" : site.TLS.Mode.str();
    if (site.TLS.Mode == config::TLSACME) r.features.tls_acme = true;
    r.sites.push_back(std::move(row));
  }
  r.site_count = static_cast<int64_t>(r.sites.size());
  return r;
}

Report Build(const std::string& id, const std::vector<Component>& components, const config::Config& cfg,
             const buildinfo::Info& build) {
  return Build(id, components, cfg, build, std::chrono::system_clock::now());
}

std::string Encode(const Report& report) { return wire::html_safe(wire::encode(report).dump()); }

std::string PeekID(const std::string& data_dir) {
  auto text = read_file(fs::path(data_dir) / kIDFile);
  if (!text) return {};
  return std::string(trim_space(*text));
}

Result<std::string> InstanceID(const std::string& data_dir) {
  std::string id = PeekID(data_dir);
  if (!id.empty()) return id;
  return ResetID(data_dir);
}

Result<std::string> ResetID(const std::string& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(sys_error(fmt::format("mkdir {}", data_dir), ec.value()));
  auto id = random_hex(32);
  if (!id) return std::unexpected(id.error());
  if (auto st = write_file_atomic(fs::path(data_dir) / kIDFile, *id + "\n", {.mode = 0600, .durable = true}); !st) {
    return std::unexpected(st.error());
  }
  return *id;
}

std::string CollectorURL(const config::Config& cfg) {
  if (!cfg.Telemetry.URL.empty()) return cfg.Telemetry.URL;
  return std::string(buildinfo::TelemetryURL);
}

Status CheckCollector(std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (!url.starts_with("http://")) {
    return fail(ErrorKind::Invalid, "refusing collector address {}: reports are sent over https only", quote(url));
  }
  // The authority: up to the first '/', '?' or '#', without user info.
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host(rest);
  if (auto hp = platform::split_host_port(rest); hp) {
    host = hp->host;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || platform::ip_is_loopback(host).value_or(false)) return {};
  return fail(ErrorKind::Invalid,
              "refusing collector address {}: reports are sent over https only (plain http only to a loopback "
              "collector)",
              quote(url));
}

namespace {

class WallClock final : public Clock {
 public:
  SystemTime now() override { return std::chrono::system_clock::now(); }
  bool sleep_until(const Context& ctx, SystemTime t) override {
    // In slices, so a changed wall clock (suspend, a time step) is noticed.
    for (;;) {
      auto left = t - std::chrono::system_clock::now();
      if (left <= SystemTime::duration::zero()) return !ctx.done();
      auto slice = std::min<SystemTime::duration>(left, std::chrono::minutes(1));
      if (ctx.wait_for(std::chrono::duration_cast<Context::Clock::duration>(slice))) return false;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<WallClock>(); }

}  // namespace qova::telemetry
