// The Orchestrator's lifecycle: construction, configuration hand-over, start,
// stop and reload, and the small queries over the supervisor.
#include <filesystem>
#include <utility>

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

// A configured URL wins over the built-in one.
std::string manifestUrl(const config::Config& cfg) {
  if (!cfg.Components.ManifestURL.empty()) return cfg.Components.ManifestURL;
  return std::string(buildinfo::ManifestURL);
}

}  // namespace

// The steps that can fail run here, before the constructor, which has no way to return an error.
// `paths` and `cfg` are moved from last, because the managers and the manifest setup above still
// read them.
Result<std::unique_ptr<Orchestrator>> Orchestrator::New(platform::Paths paths, config::Config cfg,
                                                        std::optional<Logger> log) {
  Logger logger = log ? *log : Logger();
  std::string sources = components::resolveSourcesDir(paths);
  auto cm = components::Manager::New(paths.Bin, sources, logger);
  if (!cm) return std::unexpected(cm.error());
  (*cm)->SetRemote(manifestUrl(cfg), std::string(buildinfo::ManifestPublicKey),
                   (fs::path(paths.Data) / "manifest.json").string());
  auto tm = tools::Manager::New((fs::path(paths.Data) / "tools").string(), sources, logger);
  if (!tm) return std::unexpected(tm.error());
  auto eng = engine::Renderer::New();
  if (!eng) return std::unexpected(eng.error());
  std::unique_ptr<Orchestrator> o(
      new Orchestrator(std::move(paths), std::move(cfg), logger, std::move(*cm), std::move(*tm), std::move(*eng)));
  return o;
}

// The supervisor is built from the members log_ and paths_, not from the parameters, which have
// been moved from by then. Both members must therefore be declared before sup_.
Orchestrator::Orchestrator(platform::Paths paths, config::Config cfg, Logger log,
                           std::unique_ptr<components::Manager> cm, tools::Manager tm, engine::Renderer eng)
    : paths_(std::move(paths)),
      log_(std::move(log)),
      cm_(std::move(cm)),
      tm_(std::move(tm)),
      eng_(std::move(eng)),
      sup_(supervisor::New(log_, paths_.Log)),
      cfg_(std::move(cfg)) {
  // Set before anything is started, so that stopRecorded can later look in the same folder for
  // what this daemon ran.
  sup_->recordIn(recordDir());
  profile_ = cfg_.Profile.str();
  if (platform::isRoot()) runAs_ = std::string(kServiceAccount);
  publishLocked();
}

// Replaces the snapshot in view_ that is read under viewMu_ instead of mu_. Call it with mu_ held
// after changing running_, sup_ or cfg_, or readers keep seeing the old state. A reader that still
// holds the previous configuration pointer keeps a valid, unchanging copy.
void Orchestrator::publishLocked() {
  // Copied before viewMu_ is taken, so readers do not wait for the copy.
  auto cfg = std::make_shared<const config::Config>(cfg_);
  std::lock_guard lock(viewMu_);
  view_.running = running_;
  view_.sup = sup_;
  view_.cfg = std::move(cfg);
  view_.facts = nullptr;
  ++viewGen_;
}

// Drops the derived facts but keeps the published state. The generation moves too, so that work
// begun on an older view can be told from current work.
void Orchestrator::forgetFacts() {
  std::lock_guard lock(viewMu_);
  view_.facts = nullptr;
  ++viewGen_;
}

Orchestrator::~Orchestrator() {
  // Issuances still talking to the authority end early; their files stay
  // as they were.
  acmeCtx_.cancel();
  std::vector<ACMETask> tasks;
  {
    // The tasks are moved out under the lock but joined after it is released: a task waiting for
    // mu_ could otherwise never finish, and the join would hang.
    std::lock_guard lock(mu_);
    tasks = std::move(acmeTasks_);
  }
  for (auto& t : tasks) t.thread.join();
  // The supervisor's own destructor stops whatever still runs.
  std::lock_guard lock(mu_);
  {
    std::lock_guard vlock(viewMu_);
    // view_ shares ownership of the supervisor. Unless it lets go first, the reset of sup_ below
    // would not run the supervisor's destructor.
    view_.sup.reset();
    ++viewGen_;
  }
  sup_.reset();
}

// Stores and publishes the configuration without touching running servers; Reload or restart
// brings it to them. The profile is copied first, since `cfg` is moved from afterwards.
void Orchestrator::SetConfig(config::Config cfg) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard plock(profileMu_);
    profile_ = cfg.Profile.str();
  }
  cfg_ = std::move(cfg);
  publishLocked();
}

bool Orchestrator::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

// On a running stack this becomes a reload that also starts failed servers. Otherwise the view is
// published even after an error, so readers see the state the attempt left.
qova::Status Orchestrator::Up(const Context& ctx, const ProgressFunc& progress) {
  std::lock_guard lock(mu_);
  if (running_) return reloadLocked(true);
  auto st = upLocked(ctx, progress);
  publishLocked();
  return st;
}

std::string Orchestrator::recordDir() const { return (fs::path(paths_.Run) / "processes").string(); }

namespace {

// For nginx and apache the text ends in "stop limit: nginx, apache".
Error stillRunning(const std::vector<std::string>& names) {
  return Error(fmt::format("stop: still running after the stop limit: {}", join(names, ", ")));
}

}  // namespace

// Works from the records on disk and not from sup_, so it reaches processes this object did not
// start itself.
qova::Status Orchestrator::stopLeftovers() {
  std::lock_guard lock(mu_);
  auto alive = supervisor::stopRecorded(recordDir(), log_);
  if (!alive.empty()) return fail(stillRunning(alive));
  return {};
}

// Tries `cfg` out by swapping it into cfg_, which the planning methods read. mu_ is held until the
// old value is back, and nothing is published in between, so neither callers that take mu_ nor
// readers of view_ see the trial configuration.
qova::Status Orchestrator::check(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& made) {
  std::lock_guard lock(mu_);
  // Work on the new configuration for the duration of the check only; the
  // running stack keeps its own files and addresses.
  config::Config live = std::exchange(cfg_, cfg);
  madeByChange_ = made;
  auto result = checkLocked(ctx);
  madeByChange_.clear();
  // Remembered so that restart can skip a second check of the same configuration. It must be taken
  // before cfg_ gets its old value back.
  if (result) checked_ = cfg_;
  cfg_ = std::move(live);
  return result;
}

// The caller holds mu_ and has put the configuration to test in cfg_. No server is started or
// signalled.
qova::Status Orchestrator::checkLocked(const Context& ctx) {
  scratchRuntime_ = (fs::path(paths_.Data) / "runtime-check").string();
  std::error_code ec;
  // Clears what an interrupted earlier check may have left, so old files cannot mix with the new
  // ones.
  fs::remove_all(scratchRuntime_, ec);
  // The lambda gives its early returns one common exit, so the scratch folder is removed and
  // scratchRuntime_ cleared after a failure as well. A path left set would carry over into later
  // work on the real runtime.
  auto result = [&]() -> qova::Status {
    if (auto st = checkRoots(); !st) return st;
    if (auto st = checkRunAs(); !st) return st;
    if (auto st = EnsureComponents(ctx, nullptr); !st) return std::unexpected(st.error());
    auto php = planPHP();
    if (!php) return std::unexpected(php.error());
    auto l = layout(*php);
    if (!l) return std::unexpected(l.error());
    if (auto st = applyFiles(*l); !st) return st;
    return validate(*l);
  }();
  fs::remove_all(scratchRuntime_, ec);
  scratchRuntime_.clear();
  return result;
}

// On a running stack the order is check, prepare, stop, start. An error in the first two returns
// with the old servers still up; once downLocked has succeeded, a failed start leaves the stack
// stopped.
qova::Status Orchestrator::restart(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!running_) {
    auto st = upLocked(ctx, nullptr);
    publishLocked();
    return st;
  }
  // Everything that can refuse the new configuration, and every file the
  // new processes read, is done while the old servers still serve.
  if (checked_ != cfg_) {
    if (auto st = checkLocked(ctx); !st) return st;
  }
  // Passing true skips the second validation: either checked_ equals cfg_ or checkLocked has just
  // succeeded.
  auto prepared = prepareLocked(ctx, nullptr, true);
  if (!prepared) return std::unexpected(prepared.error());
  // If something survives the stop, nothing new is started, as the old process may still hold its
  // ports.
  if (auto st = downLocked(); !st) return st;
  auto st = startLocked(ctx, *prepared);
  publishLocked();
  return st;
}

// Does the work that needs no stopped server: components, PHP plan, layout, files, accounts. Each
// result feeds the next step, so the order is fixed, and the first error ends it. The returned
// plan and layout are what startLocked must be given.
Result<Orchestrator::Prepared> Orchestrator::prepareLocked(const Context& ctx, const ProgressFunc& progress,
                                                           bool checked) {
  if (auto st = checkRoots(); !st) return std::unexpected(st.error());
  if (auto st = checkRunAs(); !st) return std::unexpected(st.error());
  if (auto st = EnsureComponents(ctx, progress); !st) return std::unexpected(st.error());
  auto php = planPHP();
  if (!php) return std::unexpected(php.error());
  auto l = layout(*php);
  if (!l) return std::unexpected(l.error());
  if (auto st = apply(*l); !st) return std::unexpected(st.error());
  // Comes after apply, because validation needs the files to be written.
  if (!checked) {
    if (auto st = validate(*l); !st) return std::unexpected(st.error());
  }
  if (auto st = prepareAccounts(*l); !st) return std::unexpected(st.error());
  return Prepared{std::move(*l), std::move(*php)};
}

// Expects the outcome of prepareLocked and mu_ held. Specs are registered before StartAll, which
// takes no list of its own. running_ turns true only once StartAll has succeeded, and the started
// values then record what really runs, apart from later changes to cfg_.
qova::Status Orchestrator::startLocked(const Context& ctx, const Prepared& p) {
  if (auto st = prepareRuntimes(ctx); !st) return st;
  if (auto st = registerSpecs(p.layout, p.php); !st) return st;
  publishLocked();  // the report follows the start from here on
  if (auto st = sup_->StartAll(); !st) return st;
  settleDatabases();
  running_ = true;
  // Kept for reloadLocked, which reuses these addresses while the FastCGI servers stay up.
  startedPhp_ = p.php;
  startedRedisPort_ = 0;
  if (cfg_.Redis.Enabled) {
    // Port 0 in the configuration means the default, so the record holds the effective port; 6380
    // stays 6380. With Redis disabled it remains 0.
    startedRedisPort_ = cfg_.Server.RedisPort == 0 ? config::kDefaultRedisPort : cfg_.Server.RedisPort;
  }
  startedVersions_.clear();
  for (const char* name : {"nginx", "apache", "php", "postgres"}) {
    // A component that does not resolve gets no entry, and runningVersion then returns an empty
    // string.
    if (auto a = cm_->Resolve(name, selectorOf(name))) startedVersions_[name] = a->Version;
  }
  log_.info("stack started", {{"processes", sup_->Status().size()}});
  startBackgroundACMELocked(p.layout);
  return {};
}

// Nothing has checked the configuration on this path, so prepareLocked is told to validate.
qova::Status Orchestrator::upLocked(const Context& ctx, const ProgressFunc& progress) {
  auto prepared = prepareLocked(ctx, progress, false);
  if (!prepared) return std::unexpected(prepared.error());
  return startLocked(ctx, *prepared);
}

qova::Status Orchestrator::Down() {
  std::lock_guard lock(mu_);
  return downLocked();
}

// Also works when the stack is not running. State is cleared only when nothing is left alive:
// after an error running_ and the started values stay, so the stop can be repeated.
qova::Status Orchestrator::downLocked() {
  sup_->StopAll();
  // Also whatever an earlier daemon left behind, so that a stop leaves no
  // server of this installation holding its ports.
  auto alive = supervisor::stopRecorded(recordDir(), log_);
  // The records and the supervisor's own rows are both consulted, so a process known to just one
  // of them still counts as a survivor.
  for (const auto& row : sup_->Status()) {
    if (row.State == supervisor::kRunning) alive.push_back(row.Name);
  }
  if (!alive.empty()) return fail(stillRunning(alive));
  if (running_) log_.info("stack stopped");
  running_ = false;
  startedPhp_.reset();
  startedRedisPort_ = 0;
  startedVersions_.clear();
  publishLocked();
  return {};
}

// Starts the rows in the failed state again, except `skip`, and leaves stopped ones alone. The
// first start that fails ends the loop, so later rows stay untouched.
qova::Status Orchestrator::restartFailedLocked(std::string_view skip) {
  for (const auto& row : sup_->Status()) {
    if (row.State != supervisor::kFailed || row.Name == skip) continue;
    log_.info("starting failed component again", {{"name", row.Name}});
    if (auto st = sup_->Start(row.Name); !st) return wrap(st.error(), "restart failed {}", row.Name);
  }
  return {};
}

// Unlike Up, this leaves failed servers down and names them. An error from the final test
// therefore does not mean the new configuration was refused: it has been applied by then.
qova::Status Orchestrator::Reload() {
  std::lock_guard lock(mu_);
  if (!running_) return fail(Error(std::string(kNotRunning)));
  if (auto st = reloadLocked(false); !st) return st;
  // The sites need every server of the stack: a reload that brings back
  // only nginx must not read as if all of them served again.
  std::vector<std::string> failed;
  for (const auto& row : sup_->Status()) {
    if (row.State == supervisor::kFailed) failed.push_back(row.Name);
  }
  if (failed.empty()) return {};
  return fail("stack reloaded, but these components have failed and stay down: {} (`qova up` starts them again)",
              join(failed, ", "));
}

// Applies cfg_ to a running stack; the caller holds mu_. Files are written and validated before
// nginx is told to read them, so an error up to that point leaves nginx on the configuration it
// has loaded.
qova::Status Orchestrator::reloadLocked(bool restartFailed) {
  if (auto st = checkRoots(); !st) return st;
  // An up of a running stack brings back every server that died; nginx
  // comes back below, with the freshly written configuration.
  if (restartFailed) {
    if (auto st = restartFailedLocked("nginx"); !st) return st;
  }
  // Up's context and progress function are not handed down, so cancelling Up does not interrupt
  // this step.
  if (auto st = EnsureComponents(Context::background(), nullptr); !st) return std::unexpected(st.error());
  auto fresh = planPHP();
  if (!fresh) return std::unexpected(fresh.error());
  // The running FastCGI servers stay as they are: reuse their addresses.
  auto php = startedPhp_ ? reusePhpPlan(*startedPhp_, *fresh) : Result<PHPPlan>(*fresh);
  // A refusal from reusePhpPlan ends the reload here, before any file is written.
  if (!php) return std::unexpected(php.error());
  auto l = layout(*php);
  if (!l) return std::unexpected(l.error());

  bool hybrid = anyHybrid();
  if (hybrid) {
    // Debian's "apache2 -k restart" starts a detached server of its own when
    // none runs; only a supervised, running Apache may be restarted.
    bool apacheRuns = false;
    // With no apache row at all the flag stays false, so the first hybrid site added to a stack
    // started without Apache needs a restart.
    for (const auto& row : sup_->Status()) {
      if (row.Name == "apache") apacheRuns = row.State == supervisor::kRunning;
    }
    if (!apacheRuns) {
      return fail(ErrorKind::Invalid,
                  "apache is not running under the supervisor, so a hybrid site cannot be served by a reload; {}",
                  kRestartHint);
    }
  }

  if (auto st = apply(*l); !st) return st;
  if (auto st = validate(*l); !st) return st;
  if (auto st = prepareAccounts(*l); !st) return st;  // a new site's folder, before nginx serves it

  // A dead master cannot be signalled: start nginx again under the
  // supervisor instead (it reads the configuration just written).
  bool nginxFailed = false;
  // Read again only now, so that an nginx that died during the steps above is noticed.
  for (const auto& row : sup_->Status()) {
    if (row.Name == "nginx") nginxFailed = row.State == supervisor::kFailed;
  }
  if (nginxFailed) {
    log_.info("starting failed component again", {{"name", "nginx"}});
    if (auto st = sup_->Start("nginx"); !st) return wrap(st.error(), "restart failed nginx");
  } else {
    auto nginx = nginxArtifact();
    if (!nginx) return std::unexpected(nginx.error());
    // This short-lived nginx process finds the master through the pid file, so prefix and
    // configuration path must match those the master was started with.
    auto sig = run(cm_->ExePath(*nginx), {"-p", l->NginxPrefix(), "-c", l->NginxConf(), "-s", "reload"}, kSignalLimit);
    if (!sig.status) return wrap(sig.status.error(), "nginx reload");
  }

  // nginx has already been told to reload by now, so a failed Apache restart is logged and the
  // reload still counts as done.
  if (hybrid) {
    auto apache = apacheArtifact();
    if (!apache) return std::unexpected(apache.error());
    auto restart = run(cm_->ExePath(*apache), {"-d", apacheServerRoot(*apache), "-f", l->ApacheConf(), "-k", "restart"},
                       kSignalLimit);
    if (!restart.status) {
      log_.warn("apache restart failed",
                {{"err", restart.status.error().message()}, {"output", std::string(trimSpace(restart.output))}});
    }
  }
  log_.info("stack reloaded");
  return {};
}

// Takes a shared reference under mu_ and asks for the rows without the lock. The supervisor stays
// alive for this call even if the orchestrator drops it meanwhile. An unknown name reads as
// stopped, with PID 0 and no uptime.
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

// PHP has one row per server, so "php" is failed as soon as any of them is: a failed row "php-8.3"
// answers for both "php" and "php-8.3".
bool Orchestrator::ComponentFailed(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& row : sup_->Status()) {
    if (row.State != supervisor::kFailed) continue;
    if (row.Name == name) return true;
    if (name == "php" && row.Name.starts_with("php-")) return true;
  }
  return false;
}

// Gives the version resolved at the last start, not the one cfg_ selects now, so a changed
// selector shows no effect before a restart. Empty while stopped.
std::string Orchestrator::runningVersion(const std::string& component) {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  auto it = startedVersions_.find(component);
  return it == startedVersions_.end() ? std::string() : it->second;
}

// Uses the profile copy under profileMu_ and not cfg_, so it need not wait for a start or stop
// that holds mu_. Resources are detected anew on each call, outside the lock.
std::pair<tune::Resources, tune::Recommendation> Orchestrator::Tuning() const {
  std::string profile;
  {
    std::lock_guard plock(profileMu_);
    profile = profile_;
  }
  if (profile.empty()) profile = std::string(config::kProfileDev);
  tune::Resources r = tune::Detect();
  return {r, tune::Recommend(r, profile)};
}

// Runs without mu_, so a slow download does not hold up the other calls.
Result<bool> Orchestrator::RefreshManifest(const Context& ctx) { return cm_->RefreshManifest(ctx); }

// Reads cfg_ directly, so unlike Tuning it needs mu_ held.
std::string Orchestrator::profileOrDefault() const {
  return cfg_.Profile.empty() ? std::string(config::kProfileDev) : cfg_.Profile.str();
}

std::string Orchestrator::versionSelector(const std::string& component) const {
  // PHP resolves per site (selectorOf gives the default's selector).
  if (component == "php") return "";
  return selectorOf(component);
}

// The table entry holds a pointer to a member of the server settings, which is applied to cfg_
// here. A component without an entry gives an empty selector.
std::string Orchestrator::selectorOf(const std::string& component) const {
  const config::VersionSelector* s = config::findVersionSelector(component);
  return s ? cfg_.Server.*s->field : "";
}

// Disabled sites do not count, so a disabled hybrid site alone does not make a reload require
// Apache.
bool Orchestrator::anyHybrid() const {
  for (const auto& s : cfg_.Sites) {
    if (s.Enabled && s.Engine == config::kEngineHybrid) return true;
  }
  return false;
}

}  // namespace qova::dezuv
