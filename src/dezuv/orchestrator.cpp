// The Orchestrator's lifecycle: construction, configuration hand-over, start,
// stop and reload, and the small queries over the supervisor.
#include <filesystem>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "components/manager.h"
#include "dezuv/dezuv.h"
#include "platform/platform.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

namespace {

// The account that site code, PHP workers, Apache children, nginx workers
// and the side services run as when the daemon is root.
constexpr std::string_view kServiceAccount = "www-data";

std::string manifest_url(const config::Config& cfg) {
  if (!cfg.Components.ManifestURL.empty()) return cfg.Components.ManifestURL;
  return std::string(buildinfo::ManifestURL);
}

}  // namespace

Result<std::unique_ptr<Orchestrator>> Orchestrator::New(platform::Paths paths, config::Config cfg,
                                                        std::optional<Logger> log) {
  Logger logger = log ? *log : Logger();
  std::string sources = components::ResolveSourcesDir(paths);
  auto cm = components::Manager::New(paths.Bin, sources, logger);
  if (!cm) return std::unexpected(cm.error());
  (*cm)->SetRemote(manifest_url(cfg), std::string(buildinfo::ManifestPublicKey), (fs::path(paths.Data) / "manifest.json").string());
  auto tm = tools::Manager::New((fs::path(paths.Data) / "tools").string(), sources, logger);
  if (!tm) return std::unexpected(tm.error());
  auto eng = engine::Renderer::New();
  if (!eng) return std::unexpected(eng.error());
  std::unique_ptr<Orchestrator> o(
      new Orchestrator(std::move(paths), std::move(cfg), logger, std::move(*cm), std::move(*tm), std::move(*eng)));
  return o;
}

Orchestrator::Orchestrator(platform::Paths paths, config::Config cfg, Logger log,
                           std::unique_ptr<components::Manager> cm, tools::Manager tm, engine::Renderer eng)
    : paths_(std::move(paths)),
      log_(std::move(log)),
      cm_(std::move(cm)),
      tm_(std::move(tm)),
      eng_(std::move(eng)),
      sup_(supervisor::New(log_, paths_.Log)),
      cfg_(std::move(cfg)) {
  profile_ = cfg_.Profile.str();
  if (platform::is_root()) run_as_ = std::string(kServiceAccount);
}

Orchestrator::~Orchestrator() {
  // Issuances still talking to the authority end early; their files stay
  // as they were.
  acme_ctx_.cancel();
  std::vector<ACMETask> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(acme_tasks_);
  }
  for (auto& t : tasks) t.thread.join();
  // The supervisor's own destructor stops whatever still runs.
  std::lock_guard lock(mu_);
  sup_.reset();
}

void Orchestrator::SetConfig(config::Config cfg) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard plock(profile_mu_);
    profile_ = cfg.Profile.str();
  }
  cfg_ = std::move(cfg);
}

bool Orchestrator::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

qova::Status Orchestrator::Up(const Context& ctx, const ProgressFunc& progress) {
  std::lock_guard lock(mu_);
  if (running_) return reloadLocked();
  return upLocked(ctx, progress);
}

qova::Status Orchestrator::upLocked(const Context& ctx, const ProgressFunc& progress) {
  if (auto st = EnsureComponents(ctx, progress); !st) return st;
  auto php = planPHP();
  if (!php) return std::unexpected(php.error());
  auto l = layout(*php);
  if (!l) return std::unexpected(l.error());
  if (auto st = apply(*l); !st) return st;
  if (auto st = validate(*l); !st) return st;
  if (auto st = prepareAccounts(*l); !st) return st;
  if (auto st = prepareRuntimes(ctx); !st) return st;
  if (auto st = registerSpecs(*l, *php); !st) return st;
  if (auto st = sup_->StartAll(); !st) return st;
  running_ = true;
  started_php_ = *php;
  log_.info("stack started", {{"processes", sup_->Status().size()}});
  startBackgroundACMELocked(*l);
  return {};
}

void Orchestrator::Down() {
  std::lock_guard lock(mu_);
  sup_->StopAll();
  if (running_) log_.info("stack stopped");
  running_ = false;
  started_php_.reset();
}

qova::Status Orchestrator::Reload() {
  std::lock_guard lock(mu_);
  if (!running_) return fail(Error(std::string(kNotRunning)));
  return reloadLocked();
}

qova::Status Orchestrator::reloadLocked() {
  if (auto st = EnsureComponents(Context::background(), nullptr); !st) return st;
  auto fresh = planPHP();
  if (!fresh) return std::unexpected(fresh.error());
  // The running FastCGI servers stay as they are: reuse their addresses.
  auto php = started_php_ ? reuse_php_plan(*started_php_, *fresh) : Result<PHPPlan>(*fresh);
  if (!php) return std::unexpected(php.error());
  auto l = layout(*php);
  if (!l) return std::unexpected(l.error());

  bool hybrid = anyHybrid();
  if (hybrid) {
    // Debian's "apache2 -k restart" starts a detached server of its own when
    // none runs; only a supervised, running Apache may be restarted.
    bool apache_runs = false;
    for (const auto& row : sup_->Status()) {
      if (row.Name == "apache") apache_runs = row.State == supervisor::kRunning;
    }
    if (!apache_runs) {
      return fail(ErrorKind::Invalid, "apache is not running under the supervisor, so a hybrid site cannot be served by a reload; {}",
                  kRestartHint);
    }
  }

  if (auto st = apply(*l); !st) return st;
  if (auto st = validate(*l); !st) return st;
  if (auto st = prepareAccounts(*l); !st) return st;  // a new site's folder, before nginx serves it

  auto nginx = nginxArtifact();
  if (!nginx) return std::unexpected(nginx.error());
  auto sig = run(cm_->ExePath(*nginx), {"-p", l->NginxPrefix(), "-c", l->NginxConf(), "-s", "reload"}, kSignalLimit);
  if (!sig.status) return wrap(sig.status.error(), "nginx reload");

  if (hybrid) {
    auto apache = apacheArtifact();
    if (!apache) return std::unexpected(apache.error());
    auto restart = run(cm_->ExePath(*apache),
                       {"-d", apacheServerRoot(*apache), "-f", l->ApacheConf(), "-k", "restart"}, kSignalLimit);
    if (!restart.status) {
      log_.warn("apache restart failed", {{"err", restart.status.error().message()},
                                          {"output", std::string(trim_space(restart.output))}});
    }
  }
  log_.info("stack reloaded");
  return {};
}

std::tuple<std::string, int, std::string> Orchestrator::ProcStatus(const std::string& name) {
  std::shared_ptr<supervisor::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    sup = sup_;
  }
  for (const auto& row : sup->Status()) {
    if (row.Name == name) return {row.State, row.PID, row.Uptime};
  }
  return {std::string(supervisor::kStopped), 0, ""};
}

bool Orchestrator::ComponentFailed(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& row : sup_->Status()) {
    if (row.State != supervisor::kFailed) continue;
    if (row.Name == name) return true;
    if (name == "php" && row.Name.starts_with("php-")) return true;
  }
  return false;
}

std::pair<tune::Resources, tune::Recommendation> Orchestrator::Tuning() const {
  std::string profile;
  {
    std::lock_guard plock(profile_mu_);
    profile = profile_;
  }
  if (profile.empty()) profile = std::string(config::ProfileDev);
  tune::Resources r = tune::Detect();
  return {r, tune::Recommend(r, profile)};
}

Result<bool> Orchestrator::RefreshManifest(const Context& ctx) { return cm_->RefreshManifest(ctx); }

std::string Orchestrator::profileOrDefault() const {
  return cfg_.Profile.empty() ? std::string(config::ProfileDev) : cfg_.Profile.str();
}

std::string Orchestrator::versionSelector(const std::string& component) const {
  if (component == "nginx") return cfg_.Server.NginxVersion;
  if (component == "apache") return cfg_.Server.ApacheVersion;
  if (component == "postgres") return cfg_.Server.PostgresVersion;
  if (component == "mariadb") return cfg_.Server.MariaDBVersion;
  return "";
}

std::string Orchestrator::selectorOf(const std::string& component) const {
  if (component == "php") return cfg_.Server.DefaultPHPVersion;
  return versionSelector(component);
}

bool Orchestrator::anyHybrid() const {
  for (const auto& s : cfg_.Sites) {
    if (s.Enabled && s.Engine == config::EngineHybrid) return true;
  }
  return false;
}

}  // namespace qova::dezuv
