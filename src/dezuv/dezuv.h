// Package dezuv owns the running stack of one installation: the Orchestrator
// turns a configuration into generated nginx, Apache and PHP configuration,
// checks it with the servers' own test modes, runs the processes in a
// fixed order under one supervisor (database servers first) and hands out
// the database servers. No other code starts, stops or inspects a managed
// process except through it; it never edits qova.yaml.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "components/manager.h"
#include "config/config.h"
#include "database/db.h"
#include "database/mariadb.h"
#include "database/postgres.h"
#include "dezuv/plan.h"
#include "engine/layout.h"
#include "engine/renderer.h"
#include "platform/paths.h"
#include "platform/runas.h"
#include "supervisor/supervisor.h"
#include "tools/tools.h"
#include "tune/tune.h"
#include "wire/services.h"
#include "wire/stack.h"

namespace qova::dezuv {

// The message of a reload while the stack is stopped.
inline constexpr std::string_view kNotRunning = "dezuv is not running";
// The message of a renewal when no enabled site uses ACME.
inline constexpr std::string_view kNoACMESites = "no sites use tls: acme";

// Download progress of a provisioning run: component name, bytes so far and
// the declared total (-1 when the server declares none).
using ProgressFunc = std::function<void(const std::string& component, int64_t done, int64_t total)>;

// The status report and the update check are the API's records: their one
// definition and JSON form live there.
using wire::ComponentReport;
using wire::ComponentUpdate;
using wire::MailInfo;
using wire::PHPVersionReport;
using wire::RedisInfo;
using wire::Report;
using wire::ToolReport;

// What a worker, cron job or PHP command resolves to: the program, its
// arguments, the working folder (empty: the daemon's) and the extra
// environment entries after the daemon's own (later entries win). `As` is
// the account it runs under when the daemon is root: the owner of the
// working folder, or the service account when root owns it.
struct Launch {
  std::string Exe{};
  std::vector<std::string> Args{};
  std::string Dir{};
  std::vector<std::string> Env{};
  platform::RunAs as{};
};

// True when the last element of the program word's path, lowercased, is one
// of the names, or one of them followed by ".exe". Pure.
bool isCmd(std::string_view word, std::initializer_list<std::string_view> names);

// The Windows PHP build's extension arguments for the PHP executable: with
// an "ext" folder beside it, "-d extension_dir=<folder>" and then
// "-d extension=<name>" for each extension of the fixed list whose DLL is
// there, in list order; nothing without the folder.
std::vector<std::string> phpWinExtArgs(const std::string& phpExe);

// Time limits of the external commands run while the lock is held, so a
// hung server cannot hold the daemon: test modes, and reload or restart
// signals. A command that passes its limit is ended with its process tree.
inline constexpr std::chrono::seconds kTestLimit{60};
inline constexpr std::chrono::seconds kSignalLimit{30};

// Lock: `mu_` is plain and not reentrant. Up, Down and Reload hold it for
// their whole run (downloads, health waits and stop limits included); the
// queries wait meanwhile. Order: the daemon's configuration lock, then this
// one, then the component manager's; the supervisor's locks come below.
class Orchestrator {
 public:
  // Builds the managers, the renderer and an empty supervisor; starts
  // nothing and fetches nothing. Without a logger the default one.
  static Result<std::unique_ptr<Orchestrator>> New(platform::Paths paths, config::Config cfg,
                                                   std::optional<Logger> log = std::nullopt);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Takes the lock to replace the configuration copy; starts nothing.
  void SetConfig(config::Config cfg);
  // Takes the lock to read the running flag.
  bool Running();

  // Takes the lock for the whole start. A running stack is reloaded instead
  // (ctx and progress unused then), after every process of its plan that
  // has failed was started again ("restart failed <name>: <cause>" when one
  // does not come back). Steps: provisioning, layout, apply,
  // validate (nothing has started when one of these fails), the process
  // plan into a fresh supervisor, the start of every process in order (a
  // failure stops what this start started). Errors are returned unchanged.
  qova::Status Up(const Context& ctx, const ProgressFunc& progress = nullptr);
  // Takes the lock; stops every process in reverse start order. Fails,
  // naming them, when processes of the stack are still alive afterwards
  // (the stack is then not marked stopped), so a stop never reports
  // success over servers that still hold their ports.
  qova::Status Down();
  // Takes the lock. Stops the servers that an earlier daemon of this
  // installation started and left running when it died (recorded in the
  // run folder), before anything of ours listens. Fails, naming them, when
  // some are still alive afterwards.
  qova::Status stopLeftovers();
  // Takes the lock. Renders `cfg` into a scratch folder beside the runtime
  // tree and runs the servers' own test modes on it, after provisioning
  // what it needs, so a change can be refused while the old stack keeps
  // serving. The running stack, the runtime tree and the configuration copy
  // are left as they were; the scratch folder is removed. `made` names
  // folders that the change itself creates (0755, by this program) once the
  // check has passed: one of them that does not exist yet is looked at as it
  // will be, so its parents must let the run-as account through. Errors as
  // those of Up's steps ("nginx config invalid: ...").
  qova::Status check(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& made = {});
  // Takes the lock. Starts the stack on the configuration set last and, when
  // it runs, stops it first, with the sites down only for the stop and the
  // start: while the old servers still serve, the new configuration is
  // checked as check() does (one that passed check() unchanged is not
  // checked again; a refused one leaves the running stack and its files as
  // they were), then provisioned and its files written (the running servers
  // read theirs only when started). Errors: the check's, Down's or Up's,
  // unchanged; after a failed check, provisioning or stop the stack still
  // runs.
  qova::Status restart(const Context& ctx);
  // Takes the lock. Error "dezuv is not running" when stopped; else
  // provisioning, layout, apply, validate, then nginx's reload signal and,
  // for hybrid sites, a restart of the supervised Apache. A failed nginx
  // (its master died) is started again under the supervisor instead of
  // signalled. Starts no other process: a change that needs a new process
  // (another PHP version, Apache for a first hybrid site) fails with an
  // error asking for a restart, before nginx is signalled. A reload that
  // leaves a process failed (a server with no keep-alive that died under
  // the stack, such as php-fpm or PostgreSQL) still does its work, then
  // fails naming each such process: "stack reloaded, but these components
  // have failed and stay down: php-8.2, postgres (`qova up` starts them
  // again)".
  qova::Status Reload();

  // Never waits for a start, reload or stop: built from the state last
  // published under the lock (the running flag, the supervisor, the
  // configuration copy), with the supervisor's rows read through its own
  // locks. What comes from disk and the catalogue (resolved builds, whether
  // they and the tools are installed) is resolved once per configuration
  // copy and kept until a start, a provisioning run or a component change.
  dezuv::Report Status();
  // A text that changes whenever Status() would answer differently other
  // than in its uptimes: a new published view (configuration, running flag,
  // supervisor), a component change or a change of a supervisor row. Equal
  // stamps mean equal reports; takes only the view's leaf lock.
  std::string statusStamp();
  // Take the lock to read the configuration copy. Redis: whether it is
  // enabled, host 127.0.0.1 and server.redis_port (6379 when 0). Mail:
  // whether the catcher is enabled, its SMTP address and its web interface's
  // address on 127.0.0.1 (server.mail_smtp_port, 1025, and
  // server.mail_ui_port, 8025, when 0).
  dezuv::RedisInfo RedisInfo();
  dezuv::MailInfo MailInfo();
  // Takes the lock for the whole check.
  std::vector<ComponentUpdate> UpdateInfo();
  // Takes the lock: a process of that name ("php": any "php-" process) has failed.
  bool ComponentFailed(const std::string& name);
  // Takes the lock: the version of "nginx", "apache", "php" (the default
  // PHP) or "postgres" that the running stack was started with; empty while
  // the stack is stopped or when the selector named no build then. A later
  // manifest change does not move it: it is what runs, not what resolves.
  std::string runningVersion(const std::string& component);
  // Takes the lock only to read the supervisor: (state, pid, uptime), or
  // ("stopped", 0, "") for a name that is not registered.
  std::tuple<std::string, int, std::string> ProcStatus(const std::string& name);
  // No lock: the machine's resources and the sizing for the profile.
  std::pair<tune::Resources, tune::Recommendation> Tuning() const;

  // Provisioning of every component and tool the configuration needs.
  // Returns the warnings of what it installed (an archive without a digest
  // to check, see components::Installed), in the order installed.
  // REQUIRES: the lock is held (Up, Reload) or the configuration copy cannot
  // change meanwhile; use EnsureComponentsLocked from outside.
  Result<std::vector<std::string>> EnsureComponents(const Context& ctx, const ProgressFunc& progress);
  // Takes the lock around EnsureComponents, so a provisioning run from the
  // daemon cannot overlap a start, reload or configuration change.
  Result<std::vector<std::string>> ensureComponentsLocked(const Context& ctx, const ProgressFunc& progress);
  // Installs one catalogue tool now. "unknown tool \"x\"" for a name the
  // catalogue does not hold; an external or installed tool succeeds at once.
  // No lock.
  qova::Status EnsureTool(const Context& ctx, const std::string& name);
  // The managed interpreters that app runtimes ask for: the component
  // ("python", "node" or "ruby") resolved with the selector ("latest" when
  // empty) and installed; Python's executable, or the folder holding node's
  // or ruby's. Empty when nothing resolves, or when the install fails (then
  // with a warning): callers fall back to the search path. No lock.
  std::string managedPythonExe(const std::string& selector);
  std::string managedNodeBin(const std::string& selector);
  std::string managedRubyBin(const std::string& selector);

  // Takes the lock for the whole call (it waits for a start or reload) and
  // runs resolveLaunchLocked. Reports no error: a missing interpreter
  // leaves the first word (or, for node and ruby with a site, an empty
  // program), and the start of the result fails instead.
  Launch ResolveLaunch(const std::vector<std::string>& command, const std::string& dir,
                       const std::vector<std::string>& env, const std::string& runtime, const std::string& site);

  // The database server for `engine` ("postgres" or "mariadb"; empty means
  // the database section's default engine), built afresh from the current
  // configuration copy for the resolved server build; nothing is installed
  // or started. Takes the lock only for the lookup and construction (so it
  // waits for a running start or reload); the caller uses the instance
  // without it. Errors (Invalid): "database is not enabled (run `qova db
  // enable`)"; "database engine \"x\" is not enabled (enabled: a, b; run
  // `qova db enable --engine x`)". NotFound: "no postgres build for \"9\"
  // on linux/amd64" (or mariadb), or a system build whose server program
  // is missing from this machine.
  Result<std::unique_ptr<database::DB>> DBManager(const std::string& engine);

  // Certificates from the ACME authority for every enabled site whose tls
  // mode is "acme", issued now whatever the present certificates' freshness.
  // Takes the lock only to collect the sites and the layout; issues without
  // it (one issuance at a time), then reloads nginx once when any was
  // obtained (a failed reload is only logged). Returns the count and the
  // first site's error; later sites are issued even after a failure.
  // "no sites use tls: acme" when there is none.
  std::pair<int, qova::Status> RenewACME();
  // The daily renewal check: the same for only the "acme" sites whose pair
  // is self-signed, missing, lacks a configured name or has 30 days or less
  // left; (0, success) when the stack is stopped or no site is due.
  std::pair<int, qova::Status> renewDueAcme();

  // No lock: the component manager's RefreshManifest.
  Result<bool> RefreshManifest(const Context& ctx);

  components::Manager& Components() { return *cm_; }
  tools::Manager& Tools() { return tm_; }

  // The account that site code and the services run as when the daemon is
  // root ("www-data"); empty otherwise. Tests may override it before Up.
  const std::string& runAs() const { return runAs_; }
  void SetRunAs(std::string account) { runAs_ = std::move(account); }

 private:
  // The benchmark of the runtime step reaches it through this.
  friend struct RuntimesBench;
  Orchestrator(platform::Paths paths, config::Config cfg, Logger log, std::unique_ptr<components::Manager> cm,
               tools::Manager tm, engine::Renderer eng);

  // --- steps; every one REQUIRES mu_ held ---
  qova::Status ensureTools(const Context& ctx);
  std::string managedExe(const std::string& component, const std::string& selector);
  Result<PHPPlan> planPHP() const;
  Result<components::Artifact> nginxArtifact() const;
  Result<components::Artifact> apacheArtifact() const;
  std::string apacheServerRoot(const components::Artifact& build) const;
  std::string apacheModulesDir(const components::Artifact& build) const;
  Result<engine::Layout> layout(const PHPPlan& php) const;
  qova::Status apply(const engine::Layout& l) const;
  // The generated files of apply, without the database clusters.
  qova::Status applyFiles(const engine::Layout& l) const;
  // Every enabled site's root against this installation's own folders.
  qova::Status checkRoots() const;
  // Starts again every registered process in state "failed", in plan
  // order, except `skip`.
  qova::Status restartFailedLocked(std::string_view skip);
  // The folder the generated tree goes to: the runtime folder, or the
  // scratch folder while Check runs.
  std::string runtimeDir() const;
  // Where started servers are recorded: <run>/processes.
  std::string recordDir() const;
  qova::Status validate(const engine::Layout& l) const;
  qova::Status prepareAccounts(const engine::Layout& l) const;
  qova::Status registerSpecs(const engine::Layout& l, const PHPPlan& php);
  // App runtimes (runtimes.cpp): for every enabled proxy site with an app,
  // the interpreter lookup and the dependency install of its runtime.
  qova::Status prepareRuntimes(const Context& ctx);
  // The per-site places in the data folder: virtual environment, bundle
  // path, dependency stamps.
  std::string venvDir(const std::string& site) const;
  std::string gemDir(const std::string& site) const;
  std::string runtimeStateDir(const std::string& site) const;
  // The app's folder: app.dir, else the site's root.
  static std::string appWorkdir(const config::Site& site);
  const config::Site* siteByName(const std::string& name) const;
  // Who site code runs as: nobody else when the daemon is not root; else
  // the service account, whoever owns the folder it runs in (the owner
  // could be a person or a database server's account). The account gets a
  // home folder of its own in the data folder (HOME).
  platform::RunAs appAccount() const;
  // With the daemon root: every app server's and worker's folder is one
  // the service account can pass, and every app server's command is a
  // program it can run. Errors name the process, the folder or command and
  // the account. REQUIRES mu_.
  qova::Status checkRunAs();
  // checkUsableFolder for the run-as account, with a folder that the
  // checked change makes (madeByChange_) and that is not there yet taken
  // as it will be.
  qova::Status usableFolder(const std::string& dir) const;
  // The program an app server starts, found as the service account would.
  Result<std::string> appProgram(const config::Site& site) const;
  // Launch resolution (launch.cpp).
  Launch resolveLaunchLocked(const std::vector<std::string>& command, const std::string& dir,
                             const std::vector<std::string>& env, const std::string& runtime, const std::string& site);
  std::string phpCLI() const;
  // Database servers (databases.cpp).
  Result<std::unique_ptr<database::DB>> dbManagerLocked(const std::string& engine) const;
  Result<database::Manager> pgManagerLocked() const;
  Result<database::MariaDB> mariaManagerLocked() const;
  // The build of "postgres" or "mariadb" for its configured selector:
  // "no <component> build for <selector %q> on <os>/<arch>" when none.
  Result<components::Artifact> dbBuild(const std::string& component) const;
  // The folder of that build's server program.
  Result<std::string> dbProgramDir(const std::string& component) const;
  int64_t mariadbPort() const;
  // EnsureCluster of every enabled engine in order; "init <engine>: <why>".
  qova::Status ensureClusters() const;
  // After a start: waits until PostgreSQL takes connections; once MariaDB
  // accepts root's password, its init file is emptied so the password does
  // not lie beside the running server. Failures are logged; the next start
  // applies the file again.
  void settleDatabases() const;
  // Registers the engine's server with the current supervisor.
  qova::Status registerDBSpec(const std::string& engine);
  // A start in two halves, so that a restart stops the old servers only
  // between them: the first provisions, writes the files (the running
  // servers read theirs only when started) and checks them, unless
  // `checked` says the servers' test modes already passed on this
  // configuration; the second starts the processes.
  struct Prepared {
    engine::Layout layout;
    PHPPlan php;
  };
  Result<Prepared> prepareLocked(const Context& ctx, const ProgressFunc& progress, bool checked);
  qova::Status startLocked(const Context& ctx, const Prepared& p);
  qova::Status upLocked(const Context& ctx, const ProgressFunc& progress);
  qova::Status checkLocked(const Context& ctx);
  qova::Status downLocked();
  // Certificates (acme.cpp).
  struct acmeJob {
    std::string site;
    std::vector<std::string> domains;
    std::string email;
  };
  // One issuance run's inputs, copied under the lock.
  struct AcmeRun {
    std::vector<acmeJob> jobs;
    bool staging = true;
    engine::Layout layout;
    std::string nginxExe;
  };
  bool anyACME() const;
  std::vector<acmeJob> acmeJobsLocked() const;
  // Jobs (all, or only those due), staging flag, layout and nginx program.
  Result<AcmeRun> collectACMELocked(bool onlyDue, const engine::Layout* current);
  // Makes sure every TLS site (and the TLS catch-all) has a usable pair.
  qova::Status ensureCertificates(const engine::Layout& l) const;
  // No lock but acme_mu_: issues every job in order, then reloads nginx once.
  std::pair<int, qova::Status> runACME(const AcmeRun& run);
  // After a start: issues in the background for the due "acme" sites.
  void startBackgroundACMELocked(const engine::Layout& l);
  qova::Status reloadLocked(bool restartFailed);
  std::string profileOrDefault() const;
  std::string versionSelector(const std::string& component) const;
  std::string selectorOf(const std::string& component) const;
  bool anyHybrid() const;

  // The status report's inputs, readable without mu_.
  struct StatusFacts;
  struct StatusView {
    bool running = false;
    std::shared_ptr<supervisor::Supervisor> sup;
    std::shared_ptr<const config::Config> cfg;
    std::shared_ptr<const StatusFacts> facts;  // null until resolved for cfg
  };
  // Publishes running_, sup_ and cfg_ to the status view. REQUIRES mu_.
  void publishLocked();
  // Drops the resolved facts, so the next report resolves them again.
  void forgetFacts();

  const platform::Paths paths_;
  const Logger log_;
  std::unique_ptr<components::Manager> cm_;
  tools::Manager tm_;
  engine::Renderer eng_;
  std::mutex mu_;  // guards everything below
  std::shared_ptr<supervisor::Supervisor> sup_;
  config::Config cfg_;
  bool running_ = false;
  // The PHP plan of the running start: a reload keeps every site on the
  // address of a FastCGI server that really runs its version.
  std::optional<PHPPlan> startedPhp_;
  // Component -> version resolved when the running stack was started.
  std::map<std::string, std::string> startedVersions_;
  // The port Redis was started on; 0 when it was not.
  int64_t startedRedisPort_ = 0;
  std::string runAs_;
  // Set while Check renders into its scratch folder.
  std::string scratchRuntime_;
  // Set while check() runs: the folders the checked change will create.
  std::vector<std::string> madeByChange_;
  // The last configuration that passed check(): a restart on it need not
  // test it again.
  std::optional<config::Config> checked_;
  // The profile for Tuning, readable without mu_ (the start calls Tuning
  // with mu_ held). Guarded by profile_mu_, a leaf lock.
  mutable std::mutex profileMu_;
  std::string profile_;
  // One issuance at a time, so a site's certificate and key never come
  // from two different orders. Taken without mu_ (never the reverse order).
  std::mutex acmeMu_;
  // Guards view_; a leaf lock, taken under mu_ or alone.
  mutable std::mutex viewMu_;
  StatusView view_;
  uint64_t viewGen_ = 0;  // counts changes of view_, guarded by viewMu_
  // Ends issuances still running when the orchestrator goes away.
  Context acmeCtx_ = Context::background().withCancel();
  struct ACMETask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ACMETask> acmeTasks_;  // guarded by mu_
};

}  // namespace qova::dezuv
