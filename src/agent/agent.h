// Package agent is the daemon: the `Agent` owns the live configuration, the
// orchestrator and the authentication service, holds the state store that
// its caller opened, fills the API's operation record, runs the background
// loops and serves the API on `panel.listen`. It never edits generated
// server configuration and never starts a managed process except through
// the orchestrator.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cron.h"
#include "agent/jobs.h"
#include "agent/orchestrator.h"
#include "api/api.h"
#include "api/http.h"
#include "auth/service.h"
#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "config/names.h"
#include "fleet/consensus.h"
#include "fleet/desired.h"
#include "fleet/registry.h"
#include "firewall/firewall.h"
#include "platform/paths.h"
#include "wire/services.h"
#include "wire/sites.h"
#include "sites/sites.h"
#include "store/store.h"
#include "telemetry/telemetry.h"

namespace qova::agent {

// The local API token file in the data directory.
inline constexpr std::string_view kTokenFile = "api-token";
// How long in-flight requests get to finish when the daemon stops.
inline constexpr std::chrono::seconds kDrainLimit{15};
// The limit for reading a request's headers.
inline constexpr std::chrono::seconds kHeaderReadLimit{10};
// The manifest refresher's period after its first run at start.
inline constexpr std::chrono::hours kManifestRefreshEvery{6};
// The shortest request-id prefix a trace accepts.
inline constexpr size_t kTracePrefixMin = 8;

// Log and error texts shared by the daemon's files and its tests.
inline constexpr std::string_view kListening = "control panel listening";
inline constexpr std::string_view kClientCapReached =
    "one client holds too many connections; closing its new ones until some end";
inline constexpr std::string_view kShuttingDown = "shutting down: stopping managed stack";
// The answer to a start that the daemon's own stop overtook.
inline constexpr std::string_view kStartInterrupted = "start interrupted: the daemon is shutting down";
inline constexpr std::string_view kRestartFailed = "restart after config change failed";
inline constexpr std::string_view kManifestRefreshFailed = "component manifest refresh failed";
// The actor of audit entries written for API calls.
inline constexpr std::string_view kActorAPI = "api";
// The actor of the audit entry of each cron run.
inline constexpr std::string_view kActorCron = "cron";
// The state of a worker that is switched off.
inline constexpr std::string_view kDisabled = "disabled";
// The longest the cron runner sleeps with no job due (it also wakes on a
// change of the configuration and on a start of the stack).
inline constexpr std::chrono::seconds kCronIdleCheck{60};
// How often the daemon looks for certificates that are due for renewal.
inline constexpr std::chrono::hours kTLSRenewalEvery{24};
inline constexpr std::string_view kTLSRenewalFailed = "certificate renewal check failed";
inline constexpr std::string_view kTLSRenewed = "certificates renewed";

// The fleet's status rows and actions. "{}" in the error texts is the
// quoted name or action.
inline constexpr std::string_view kThisNodeURL = "(this node)";
inline constexpr std::string_view kComponentCount = "{}/{} up";
inline constexpr std::string_view kUnknownNode = "unknown node {}";
inline constexpr std::string_view kUnsupportedNodeAction = "unsupported action {} (want up|down|reload)";
inline constexpr std::string_view kUnknownFleetAction =
    "unknown fleet action {} (want up|down|reload|waf|profile|update|rollback)";

// The decimal port of a "host:port" listen address; 0 when it has no port
// or the port is not a decimal number.
int64_t portOf(std::string_view listen);

// Reads the token file: its text without surrounding white space when that
// is not empty. Otherwise (missing, unreadable, blank) makes a new token of
// 64 lowercase hexadecimal characters from 32 secure random bytes, creates
// the file's folder (mode kDataDirMode) and writes the token durably with
// mode 0600, replacing the file. Errors: the random source's, the folder's or the
// write's, unchanged.
Result<std::string> loadOrCreateToken(const std::string& path);

// This daemon as a fleet controller: `controller.id`, else the text of
// `panel.listen`, and `controller.priority`.
fleet::Identity controllerIdentity(const config::Config& cfg);

// The fleet's calls to other daemons, one API client per call, built from
// the peer's or node's URL and that daemon's own token.
std::unique_ptr<fleet::Transport> newClientTransport();

// The desired configuration's calls to the leader and to managed nodes.
std::unique_ptr<fleet::ConfigTransport> newClientConfigTransport();
// The reconciler's period, and its log texts.
inline constexpr std::chrono::seconds kReconcileEvery{15};
inline constexpr std::string_view kReconcileFailed = "fleet reconcile failed";
inline constexpr std::string_view kReconcileNodeFailed = "fleet reconcile: node not converged";

// The request logger: after each request a debug record "request" with
// method, path (without the query), status (200 unless the handler set
// another) and dur (the handling time as a duration text).
api::Handler withLogging(api::Handler next, Logger log);

// 12 bytes of the operating system's secure random source as 24 lowercase
// hexadecimal characters: passwords of database roles and apps.
Result<std::string> genPassword();

// The name of a dump file: "<db>-<UTC time as YYYYMMDD-HHMMSS>.sql", or
// "<db>-preimport-<stamp>.sql" for the safety dump before an import.
std::string dumpFileName(const std::string& db, bool preimport, std::chrono::system_clock::time_point t);

// How much of a database tool's output an error quotes.
inline constexpr size_t kToolOutputLimit = 4096;
using wire::HardenResult;
using wire::SecurityFinding;

// Whether a listen address ("host:port", or a bare host) is reachable from
// beyond this machine: the empty host, "::" and "0.0.0.0" are; "localhost"
// and loopback addresses are not; any other IP address or host name is.
bool panelExposed(std::string_view address);

// A secret file or folder of the installation that other accounts can reach
// or that the daemon's account does not own.
struct LoosePath {
  std::string path;
  bool folder = false;
  uint32_t mode = 0;          // its permission bits now
  int64_t owner = 0;          // its owner's user id
  uint32_t target = 0;        // the mode it should have: 0600 files, 0700 folders, 0711 the data folder
  bool modeLoose = false;     // group or others may read or write it
  bool foreignOwner = false;  // neither the daemon's account nor (password files) the database server's owns it
};

// The data folder, api-token, qova.db with its -wal and -shm, the database
// password files, the ACME account folder and keys, the certificate keys,
// and backups with everything in it, in that order; each that is present
// and too open or foreign-owned. Links are not followed and not listed.
std::vector<LoosePath> looseSecretFiles(const platform::Paths& paths);
// The "perms-secret-files" finding naming them with their chmod/chown
// fix; nothing when the list is empty.
std::optional<SecurityFinding> secretFilesFinding(const std::vector<LoosePath>& loose);

// What a restore brought back.
struct RestoreReport {
  std::string preBackup;               // the safety archive's file name
  bool Config = false;                 // the configuration was restored
  std::vector<std::string> Sites;      // restored site trees, in folder-name order
  std::vector<std::string> databases;  // restored databases of all engines, in restore order
};

// One written backup: the archive's full path and the enabled engines whose
// databases it does not hold because their servers did not answer.
struct BackupWritten {
  std::string Path;
  std::vector<std::string> skipped;
};

// Removes what backups and restores cut short by a crash or a kill left in
// the backups folder `dir`: staging and restore folders (".staging-*",
// ".restore-*") and partial archives ("*.part"), never following a link.
// Returns the names removed; a missing folder is empty. Call only while no
// backup or restore of this installation runs (at the daemon's start).
std::vector<std::string> removeBackupLeftovers(const std::string& dir);

class Agent {
 public:
  // Builds the orchestrator (NewOrchestrator), reads or creates the API
  // token, and builds the authentication service. REQUIRES: `store` is open
  // and outlives the Agent. Errors of each step are returned unchanged.
  static Result<std::unique_ptr<Agent>> New(store::Store& store, Logger log, config::Config cfg, platform::Paths paths);
  // The same over a given orchestrator (tests use a fake stack).
  static Result<std::unique_ptr<Agent>> New(store::Store& store, Logger log, config::Config cfg, platform::Paths paths,
                                            std::unique_ptr<Orchestrator> orch);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the background loops and serves the API on panel.listen (read once
  // here) until `ctx` is cancelled, then stops the managed stack and gives
  // in-flight requests kDrainLimit to finish. When the listener fails
  // (address in use ...) returns its error, after stopping the loops and,
  // when it runs, the managed stack. Every loop and the HTTP server have
  // ended when Run returns, so the caller may close the store at once.
  Status Run(const Context& ctx);

  // A copy of the live configuration, the one way every reader gets it (the
  // API, the audit, telemetry, backups, the firewall, the loops): a hand
  // edit of qova.yaml is picked up first (syncFromFileLocked, which reads
  // the file only when its identity or times changed). Reads never fail: an
  // invalid file is warned about (once per distinct error) and the live
  // configuration is served; the next change fails with the file's error.
  config::Config snapshot();
  // The same pick-up for a reader of what the configuration drives (the
  // orchestrator's view of Redis and the mail catcher).
  void syncForRead();
  // The status reply's freshness stamp (api::Deps::statusStamp): the
  // configuration's generation, after the same pick-up of a hand edit as
  // snapshot, the orchestrator's own stamp and the current second (for
  // the uptimes); empty when the orchestrator has none.
  std::string statusStamp();
  // The API's operation record, bound to this Agent. Operations that this
  // build does not have stay empty.
  api::Deps deps();

  // --- stack operations; they take none of the Agent's locks ---
  // Each of these first takes `mu` briefly to pick up hand edits of
  // qova.yaml (see syncFromFileLocked); an invalid file fails them.
  // Starts the stack, or reloads it when it runs.
  Status up(const Context& ctx);
  // Regenerates and reloads the running stack.
  Status reload();
  // Stops the stack. Fails, naming them, when processes of the stack are
  // still alive afterwards.
  Status down();
  // Installs every missing component version the configuration needs.
  Result<wire::InstallReport> installComponents(const Context& ctx);

  // --- certificates (tls_ops.cpp); they take none of the Agent's locks ---
  // Orders certificates now for every enabled "acme" site, whatever their
  // freshness, and returns how many were obtained. Errors: "no sites use
  // tls: acme", or the first failed site's error (the other sites are
  // still issued).
  Result<int64_t> renewTLS();
  // The daily renewal check: every kTLSRenewalEvery, while the stack runs,
  // orders certificates for the "acme" sites whose pair is self-signed,
  // missing, lacks a configured name or has 30 days or less left. Failures
  // are logged and the loop goes on until ctx ends.
  void runTLSRenewal(const Context& ctx);
  // One such check.
  void renewDueTLS();

  // --- configuration operations; each takes `mu` for its whole run ---
  // Every one follows the same steps: pick up hand edits of qova.yaml,
  // check, change the live configuration, validate, (with the stack
  // running) have the servers test the new configuration in a scratch
  // folder, save qova.yaml, audit (actor "api"), hand the configuration to
  // the orchestrator and stop and start a running stack. On an error before
  // the restart the live configuration and the file are as they were,
  // nothing is audited and the stack is not touched. When the restart
  // fails, the previous configuration is put back (memory and file) and
  // started again, the attempt and the roll-back are audited, and the
  // operation fails with "restart after config change failed: <cause> ...".
  // Always scaffolds the document root, once the site is saved; a root must
  // be absolute, outside the system's and the installation's own folders
  // and /root, and passable by the web account (checkSiteRoot), checked
  // before anything is written. Returns the site as stored.
  Result<config::Site> addSite(sites::AddOptions options);
  Status removeSite(const std::string& name);
  // Exactly "dev" or "prod", else "invalid profile \"x\" (want dev|prod)".
  Status setProfile(const std::string& profile);
  Status setWAF(const std::string& mode);
  // The selector of "php", "nginx", "apache" or "postgres".
  Status useVersion(const std::string& component, const std::string& version);

  // --- component versions (component_ops.cpp) ---
  // Refreshes the remote manifest (a failure is logged at debug level),
  // then the update rows; no lock of the Agent. Never fails.
  api::List<wire::ComponentUpdate> checkUpdates();
  // Every build of nginx, apache, php and postgres, in that order; no lock.
  api::List<wire::ComponentCatalog> catalog();
  // Takes `mu` for its whole run, download and restarts included. Resolves
  // the channel ("" = "latest"), and when the version that runs (or, with
  // the stack stopped, that the selector names) is already that build says
  // "already up to date (v)". Otherwise installs it, selects its exact
  // version, saves and restarts a running stack. When the stack ran before
  // and the restart failed or left the component failed, selects the exact
  // version that ran before, brings the stack up again and reports
  // rolled_back; if the old version does not come up either, that is an
  // error. A kept update records the previous selector and version for
  // rollbackComponent. Errors: "unknown component "x" (want
  // php|nginx|apache|postgres)", "no <c> build for "ch" on this platform",
  // "install <c> <v>: <cause>", the save's error (nothing changed then).
  Result<wire::UpdateReport> updateComponent(const std::string& component, const std::string& channel);
  // Takes `mu`. Selects the exact version recorded by the last kept update,
  // saves, restarts a running stack and consumes the record. Errors: the
  // unknown-component message, "no rollback target recorded for <c>", the
  // save's or the restart's error (the record is then kept).
  Result<wire::UpdateReport> rollbackComponent(const std::string& component);

  // --- backups and restore; see backup_ops.cpp ---
  // Archives qova.yaml, every user database of every enabled engine whose
  // server answers within 10 s, and the trees of the enabled sites into
  // backups/qova-<UTC stamp>.tar.gz, then prunes to backup.retention and
  // audits "backup.create". Takes `mu` only to copy the configuration. A
  // failed dump fails the backup ("dump <engine> database <db>: <cause>");
  // engines that did not answer are skipped and named in the audit detail.
  // Two backups in one second never share a name or a staging folder.
  // A site root reached through a link that another account than root
  // can change is skipped with a warning, as a missing root is.
  Result<std::string> backupNow();
  // backupNow whose pruning never removes the archive named `spare`.
  Result<BackupWritten> writeBackup(std::string_view spare = {});
  // The archives, newest first; no lock.
  Result<std::vector<backup::Info>> backupList();
  // Sets backup.schedule (unchanged text) and, when retention >= 0,
  // backup.retention; validates, saves, hands the configuration to the
  // orchestrator without a restart, audits "backup.schedule". Takes `mu`.
  Status setBackupSchedule(const std::string& schedule, int64_t retention);
  // Restores an archive: a bare file name inside backups, or an absolute
  // path of a regular file owned by root (or this daemon's user) that group
  // and others cannot write. The archive is unpacked and checked whole
  // first (configuration loaded and validated, dump names, site
  // destinations free of links, room for the unpacked copy, the safety
  // backup and the site files); only then a safety backup is written (its
  // failure stops the restore, with nothing changed; its pruning never
  // removes the archive being restored) and the parts applied: databases,
  // configuration, site trees (each file written beside its target and
  // renamed into place, so it is old or new, never a mix); then a running
  // stack is restarted and "restore" audited. A failure after the safety
  // backup names it and what was already restored.
  Result<RestoreReport> restore(const std::string& archive, bool withConfig, bool withSites, bool withDB);
  // The backup scheduler loop: looks every minute until ctx ends.
  void runBackupScheduler(const Context& ctx);

  // --- security audit and hardening (security.cpp) ---
  // The risky settings and files, "high" first, then "medium", then "low",
  // each group in a fixed order. Takes `mu` only to copy the configuration;
  // never fails (a failed peer query only drops the fleet finding).
  std::vector<SecurityFinding> securityAudit();
  // Switches the WAF to block and the profile to prod (each a whole
  // configuration change through setWAF / setProfile), tightens the modes
  // of the secret files, and returns what it changed (`applied`), what was
  // already so (`skipped`) and the remaining findings (`manual`). A dry run
  // changes nothing and audits nothing. The first failing step's error is
  // returned; changes made before it stay.
  Result<HardenResult> securityHarden(bool dryRun);

  // --- the usage report (telemetry.cpp) ---
  // The stack's component rows that have a version, in status order.
  std::vector<telemetry::Component> telemetryComponents();
  // enabled, prompted, instance_id (empty while none exists), endpoint (the
  // collector address, may be empty), last_sent, interval and the report
  // that would be sent now. Creates nothing; never fails.
  Result<wire::Json> telemetryInfo();
  // Sets telemetry.enabled and telemetry.prompted, saves (a failure puts
  // both back) and audits "telemetry.set" with "enabled=true|false";
  // nothing restarts. Takes `mu`.
  Status setTelemetry(bool enabled);
  // A new instance identifier; audits "telemetry.reset_id". No lock.
  Result<std::string> telemetryResetID();
  // The beacon: when a collector address exists at start, the first
  // attempt 30 to 119 s later (but never sooner than a day after the last
  // accepted report), then one every 24 hours from the end of the last,
  // until ctx ends.
  void runTelemetryBeacon(const Context& ctx);
  // One attempt: only while reporting is enabled and a collector address
  // exists; posts the report and, on a 2xx answer, stores the time under
  // "telemetry_last_sent". Failures go to the debug log only.
  void sendTelemetry(const Context& ctx);
  // The beacon's clock (tests step it).
  void setTelemetryClock(std::shared_ptr<telemetry::Clock> clock);

  // --- request traces (log_ops.cpp) ---
  // Every indexed line of one request, oldest first. `id` (trimmed) is the
  // whole id, compared exactly, which always wins; only when no line carries
  // it is it taken as a unique prefix of at least kTracePrefixMin characters
  // (the search shows the first 12), ASCII letters compared without regard
  // to case. Errors (ErrorKind::Invalid): a prefix that is too short, or one
  // shared by several requests (naming them).
  Result<std::vector<store::LogEntry>> requestTimeline(const std::string& id);

  // --- hosts file and firewall (hosts_firewall.cpp) ---
  // The names of the hosts file's managed block, sorted; takes no lock.
  Result<std::vector<std::string>> hostsList();
  // Add or remove host names in the managed block (package hostsfile; no
  // lock of the Agent). On success audits "hosts.add" / "hosts.remove" with
  // the names as received joined by ","; a refused name or failed write is
  // returned unchanged and not audited.
  Status hostsAdd(const std::vector<std::string>& names);
  Status hostsRemove(const std::vector<std::string>& names);
  // The firewall's state; never fails.
  firewall::Status firewallStatus();
  // Opens the ports of server.listen ("HTTP") and server.https_listen
  // ("HTTPS"); a listener without a port is skipped. The first failure is
  // returned at once, unaudited; success audits "firewall.apply". Takes `mu`
  // only to copy the configuration.
  Status firewallApply();
  // Removes both rules, trying the second when the first fails, and returns
  // the first failure. Audits "firewall.close" every time, with the detail
  // "failed: <error>" when a removal failed.
  Status firewallClose();

  // --- service switches (services.cpp); configuration operations ---
  // Each takes `mu`, picks up hand edits, changes its section, saves
  // (a refused or failed change is undone in memory and leaves qova.yaml
  // as it was), audits and restarts a running stack, also when the value
  // was already in force.
  // Enabling adds the engine ("" = the configured one, else postgres) to
  // the engines in use; the first one enabled becomes the default.
  // Disabling removes the named engine, or with "" switches every engine
  // off keeping the lists. Validation refuses unknown engines. Audits
  // "db.enable" "enabled=<bool> engine=<e> running=[<engines in use>]".
  Status setDatabase(bool enabled, const std::string& engine);
  // The engines in use and the default; reads under `mu`, after the same
  // pick-up of a hand edit as snapshot.
  wire::DBEngines dbEngines();
  // Audit "redis.enable" / "mail.enable" with "true" or "false".
  Status setRedis(bool enabled);
  Status setMail(bool enabled);
  // From the orchestrator's configuration copy, once a hand edit is picked
  // up (syncForRead); no lock of the Agent while the orchestrator answers.
  wire::RedisInfo redisInfo();
  wire::MailInfo mailInfo();
  // Switches an add-on tool of the catalogue ("unknown tool \"x\""
  // otherwise). Enabling installs the tool first: when the install fails
  // nothing is saved, audited or restarted and its error is returned.
  // Audits "tool.set" "<name>=<bool>".
  Status setTool(const std::string& name, bool enabled);

  // --- database operations (db_ops.cpp); no lock of the Agent ---
  // Each addresses the server of one engine in use ("" = the default), as
  // qova.yaml says once a hand edit is picked up (dbServer), and returns the
  // orchestrator's selection error as it is. Database and role
  // names must pass the identifier rule before any tool runs. A failure is
  // not audited.
  Result<wire::DBInfo> dbInfo(const std::string& engine);
  Result<std::vector<std::string>> dbList(const std::string& engine);
  // Audit "db.create" "<name> (<engine>)"; the engine as the server names itself.
  Status dbCreate(const std::string& engine, const std::string& name, const std::string& owner);
  // Dropping a database that does not exist succeeds; system databases are
  // refused. Audit "db.drop".
  Status dbDrop(const std::string& engine, const std::string& name);
  Result<std::vector<std::string>> dbUsers(const std::string& engine);
  // Creates a LOGIN role; an empty password is generated (genPassword).
  // Returns the password, which is shown nowhere else. Audit "db.user.add".
  Result<std::string> dbUserAdd(const std::string& engine, const std::string& name, const std::string& password);
  // Dumps one database to backups/<name>-<UTC stamp>.sql (the folder 0700,
  // the file 0600 before the dump tool writes it; a failed dump's file is
  // removed). Returns the path. Audit "db.backup".
  Result<std::string> dbBackup(const std::string& engine, const std::string& name);
  // Replaces a database by a dump. The dump is an absolute path of a
  // regular file (no link as its last element) owned by root, this
  // daemon's user or the engine's service account and not writable by
  // group or others, or a bare file name inside backups; it is copied into
  // a private folder before use. Whether the database exists must be
  // established (a failed listing fails the import); an existing one is
  // dumped first to backups/<name>-preimport-<stamp>.sql, and only a
  // successful safety dump lets the import go on. The server replays the
  // dump into a scratch database before it drops anything. Returns the
  // safety dump's path ("" when the database did not exist). Errors: "dump
  // file: <cause>", "safety backup before import: <cause>", the server's,
  // with tool output cut to kToolOutputLimit bytes. Audit "db.import"
  // "<name> <- <path> (<engine>)".
  Result<std::string> dbImport(const std::string& engine, const std::string& name, const std::string& dump);

  // --- workers and cron jobs (jobs.cpp) ---
  // Copies both lists under `mu`, then asks the stack for each worker's
  // process ("worker-<name>") without it. Configuration order; never fails.
  Jobs listJobs();
  // Configuration operations (the steps above). Errors: "worker name and
  // command are required", "worker \"x\" already exists", an invalid name
  // (it becomes a process and a log file name), the validation message
  // (runtime, site), "save config: ...". Remove: "worker \"x\" not found".
  // A worker change restarts a running stack.
  Status addWorker(const std::string& name, const std::vector<std::string>& command, const std::string& dir,
                   const std::vector<std::string>& env, const std::string& runtime, const std::string& site);
  Status removeWorker(const std::string& name);
  // The same for cron jobs ("cron name and command are required", "cron job
  // \"x\" already exists", "cron \"x\": <schedule error>", "cron job \"x\"
  // not found"); no restart: the runner reads the live list at every tick.
  Status addCron(const std::string& name, const std::vector<std::string>& command, const std::string& schedule,
                 const std::string& dir, const std::vector<std::string>& env, const std::string& runtime,
                 const std::string& site);
  Status removeCron(const std::string& name);

  // --- app templates (apptemplate.cpp) ---
  // One request, one working PHP application site: "wordpress" (MariaDB)
  // or "laravel" (Composer; PostgreSQL or MariaDB). Takes `mu` only to add
  // and save the site; the stack start and the installers run without it.
  // The installers are the system's packages (AppPackages); where none is
  // named, the component manifest's "wordpress" and "composer" entries,
  // used only when their SHA-256 matches. A missing package fails before
  // anything is made, naming it. WordPress is installed through its own
  // installer functions by a PHP program of ours. Site code (the install,
  // Composer, artisan) runs as the service account (www-data when the
  // daemon is root). A failed install takes the site, the database and the
  // user out again, and the site folder when this provisioning made it,
  // and says so in the error. Errors: "unknown app template "x" (want
  // wordpress|laravel)" (nothing changed), the missing package's, the site
  // step's, "save config: ...", "provision <template>: <cause> (...)".
  Result<wire::ProvisionResult> provisionApp(const wire::ProvisionRequest& request);
  // Where the app installers are on this system: the WordPress tree to copy
  // (with the folder its configuration links point into, left out) and
  // Composer's program, each with the package that provides it. Empty
  // paths take the component manifest's entries. Linux: Debian's
  // `wordpress` and `composer`. Tests may point them at stand-ins.
  struct AppPackages {
    std::string wordpressTree{}, wordpressConfig{}, wordpressPackage{};
    std::string composer{}, composerPackage{};
  };
  void setAppPackages(AppPackages packages) { appPackages_ = std::move(packages); }

  // The cron runner (cron.cpp): while the stack runs, copies the cron list
  // under `mu` and starts the due jobs (CronRunner), then sleeps until the
  // next one falls due or cronWake_ rings (a configuration change, a start).
  // Returns when ctx ends, after the runs under way have ended with it.
  void runCron(const Context& ctx);
  // One run: resolves the command through the stack's launch rules, appends
  // a header and the output to cron-<name>.out.log in the log folder,
  // waits without a limit (ctx's end stops it), logs "cron job failed" on a
  // failed start or a non-zero exit, and always audits "cron.run" (actor
  // "cron").
  void runCronJob(const Context& ctx, const config::CronJob& job);

  // The manifest refresher: refreshes at once, then every
  // kManifestRefreshEvery, until ctx ends. Failures are logged at debug
  // level and never end the loop.
  void runManifestRefresher(const Context& ctx);

  // --- the fleet's desired configuration (desired_ops.cpp) ---
  // On a node: under `mu`, writes the desired profile (dev|prod, else
  // "invalid profile \"x\""), WAF mode and default PHP version (which must
  // name a build of this platform) where they are set and differ, then
  // validates, saves, audits "config.apply" with the changed keys and
  // restarts a running stack; a failed restart puts the previous
  // configuration back and is returned. Nothing differing: no list, no
  // audit, no restart. On an error the live configuration is unchanged.
  Result<api::List<std::string>> applyDesiredConfig(const fleet::DesiredConfig& desired);
  // The controller's side; see fleet::DesiredConfigs. No lock of the Agent.
  fleet::DesiredConfig getFleetConfig(const std::string& group);
  Status setFleetConfig(const std::string& group, const fleet::DesiredConfig& desired);
  api::List<fleet::FleetGroupInfo> fleetGroups();
  Result<api::List<fleet::FleetResult>> reconcileFleet();
  // Every kReconcileEvery, while this controller leads with its quorum, a
  // reconcile pass (which stops when the quorum is lost); failures are
  // logged. Returns when ctx ends.
  void runReconciler(const Context& ctx);
  // --- the fleet's view of its nodes and its actions (fleet_status.cpp,
  // fleet_rollout.cpp); none asks whether this controller leads ---
  // This daemon's row, then one per stored node in name order, the nodes
  // asked at once (30 s each). Never fails: a node that does not
  // answer is a row with reachable false and the failure's text; a failed
  // read of the node table leaves only this daemon's row.
  api::List<wire::NodeSummary> nodesStatus();
  // Takes `mu` only to read the WAF mode and the number of sites.
  wire::NodeSummary localSummary();
  wire::NodeSummary remoteSummary(const store::Node& node);
  // Starts, stops or reloads the stack of one stored node. Errors:
  // "unknown node "x"" (also for "local"), "unsupported action "x" (want
  // up|down|reload)", the store's or the node's failure.
  Result<std::string> nodeAction(const std::string& name, const std::string& action);
  // Runs the action here, then on each node in name order, one at a time,
  // stopping after the first failed row unless asked to go on. Only a
  // failed read of the node table is an error (nothing runs then).
  Result<std::vector<wire::FleetResult>> fleetRollout(const wire::RolloutRequest& request);
  // One row of a rollout; `remote` is the node's client, unused for this
  // daemon's own row.
  wire::FleetResult applyFleet(const std::string& node, bool local, const client::Client& remote,
                               const wire::RolloutRequest& request);
  Result<std::string> dispatchAction(bool local, const client::Client& remote, const std::string& action,
                                     const std::string& value, const std::string& channel);

  const std::string& token() const { return token_; }

  // The fleet: this controller's consensus state and its registries.
  fleet::Consensus& consensus() { return *consensus_; }
  fleet::Registry& registry() { return *registry_; }

 private:
  Agent(store::Store& store, Logger log, config::Config cfg, platform::Paths paths, std::unique_ptr<Orchestrator> orch,
        std::shared_ptr<auth::Service> auth, std::string token);

  // REQUIRES: mu_ held. Writes the selector field of the component; the only
  // error is "unknown component \"x\" (want php|nginx|apache|postgres)".
  Status setSelectorLocked(const std::string& component, const std::string& value);
  // REQUIRES: mu_ held. The raw selector text of the component, or the
  // unknown-component error of setSelectorLocked.
  Result<std::string> selectorLocked(const std::string& component) const;
  // REQUIRES: mu_ held. The version that runs, else the one the selector
  // names; empty when neither is known.
  std::string presentVersionLocked(const std::string& component, const std::string& selector);
  // REQUIRES: mu_ held. The stack runs and no process of the component failed.
  // The versions and channels of the component that this platform has, for
  // the error of a selector that names none of them.
  std::string choicesLocked(const std::string& component);
  bool stackHealthyLocked(const std::string& component);
  // REQUIRES: mu_ held. With the stack running, has the servers test the
  // live configuration first ("check new configuration: <cause>"); then
  // saves it ("save config: <cause>"), remembering what the file held
  // before for a roll-back. A save that drops keys the model does not know
  // says so in the log.
  Status persistLocked();
  // REQUIRES: mu_ held. persistLocked's first half: the servers' test of the
  // live configuration when the stack runs, with `made` the folders the
  // change creates once it passes ("check new configuration: <cause>").
  Status checkChangeLocked(const std::vector<std::string>& made);
  // REQUIRES: mu_ held. persistLocked's second half: the save.
  Status saveLocked();
  // The highest folder on the way to `dir` (dir included) that does not
  // exist, which making dir creates; empty when dir exists.
  static std::string firstMissingFolder(const std::string& dir);
  // REQUIRES: mu_ held, after persistLocked. Hands the live configuration
  // to the orchestrator and, when the stack runs, stops and starts it. When
  // that start fails, restores the configuration the file held before
  // (memory, file, orchestrator), starts that again, audits
  // "config.rollback" and returns "restart after config change failed:
  // <cause> (the previous configuration was restored ...)".
  Status restartIfRunningLocked();
  // REQUIRES: mu_ held. The one check for a hand edit. When qova.yaml's
  // identity, size or times changed since it was last read, reads it; when
  // it then differs from what this daemon last read or wrote, loads and
  // validates it and makes it the live configuration (handed to the
  // orchestrator, nothing restarted), warning about each key the model does
  // not know. An invalid file fails with its load error (again on every call
  // until the file changes) and stays as it is; a missing or unreadable one
  // is left to the next save.
  Status syncFromFileLocked();
  // Takes mu_ for syncFromFileLocked.
  Status syncFromFile();
  // REQUIRES: mu_ held. Marks a new live configuration (saved or loaded):
  // the status stamp moves and the cron runner looks at its list again.
  void noteConfigChangeLocked();
  // REQUIRES: mu_ held. syncFromFileLocked for a read: an invalid file is
  // logged, not returned.
  void syncForReadLocked();
  // Records the file as read at start: its text and unknown keys (warned).
  void noteFileAtStart();
  // The installation folders a document root must keep out of.
  config::InstallFolders ownFolders() const;
  // Whether the site operations (add, provisioning, restore) may write a
  // site's files into `root` (sites::checkRootForWrite with this
  // installation's folders and, when the daemon is root, the web account).
  Status checkSiteRoot(const std::string& root) const;
  // Whether every site of the configuration `incoming` may answer for its
  // domains (config::checkSiteHost): not this machine's names, addresses or
  // panel host (the running panel's and the one `incoming` names), and not
  // the host of a node's or peer's address. Error: "site \"x\": domain ...".
  Status checkSiteHosts(const config::Config& incoming);
  // The orchestrator's manager of one engine's server, after the pick-up of
  // a hand edit (syncForRead): an engine switched off in the file is one
  // the operations no longer address.
  Result<std::unique_ptr<database::DB>> dbServer(const std::string& engine);
  // Replays the dumps of one engine's folder; see backup_ops.cpp.
  // Appends each restored database's name to `restored`.
  Status restoreEngineDumps(const std::string& engine, const std::string& folder, std::vector<std::string>& restored);
  std::string backupsDir() const;
  // Refuses an archive (open as fd) when its unpacked copy, the safety
  // backup (the live configuration and enabled sites' files) and the site
  // files it writes onto the data folder's file system need more than that
  // file system's free space less 5 %, naming each figure.
  Status checkRestoreSize(int fd, const std::string& archivePath, const config::Config& live) const;
  // Writes an audit entry; a failure is ignored.
  void audit(std::string_view action, std::string_view detail);
  // What a provisioning has made so far, for taking it out again when the
  // install fails.
  struct AppMade {
    std::string engine, ident;
    bool user = false, database = false;
  };
  // The install steps of the two templates; they fill `result` and `made`.
  Status provisionWordPress(const config::DatabaseConfig& db, const config::Site& site, int64_t mariadbPort,
                            wire::ProvisionResult& result, AppMade& made);
  Status provisionLaravel(const config::DatabaseConfig& db, const std::string& engine, const config::Site& site,
                          int64_t mariadbPort, int64_t postgresPort, wire::ProvisionResult& result, AppMade& made);
  // Brings the stack up (one retry after 3 s: "bring stack up: <cause>"),
  // then waits up to 30 s for the engine's server; that wait's outcome is
  // not an error.
  Status ensureDezuvAndDB(const std::string& engine);
  // Creates the app's database user and database (owned by it) on the
  // engine. Errors: "create db user: <cause>", "create database: <cause>".
  Status createAppDatabase(const std::string& engine, const std::string& ident, const std::string& password,
                           AppMade& made);
  // The stack's own PHP CLI ("php -d memory_limit=512M" and `args`) in
  // `dir`, as the account that site code runs as, with `input` on its
  // standard input; no time limit. The combined output, and the start
  // failure or non-zero exit.
  struct PHPRun {
    std::string output;
    Status status;
  };
  PHPRun runPHP(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "");
  // The account that PHP code run in `dir` runs as; empty when the daemon
  // is not root (then everything runs as the daemon's own user).
  std::string phpAccount(const std::string& dir);
  // The download cache folder (data/cache), created 0755 when missing.
  std::string cacheDir() const;
  // A verified copy of the manifest's installer `component` in the cache
  // as `file`; its path.
  Result<std::string> fetchInstaller(const std::string& component, const std::string& file);
  // The installers' packages of this system (see AppPackages).
  static AppPackages systemAppPackages();
  // A missing package of the template's: NotFound naming it.
  Status checkAppPackages(std::string_view tmpl) const;
  // Takes out what a failed provisioning made; a text for the error.
  std::string undoApp(const std::string& site, const std::string& siteDir, bool removeDir, const AppMade& made);

  platform::Paths paths_;
  store::Store& store_;
  Logger log_;
  std::unique_ptr<Orchestrator> orch_;
  AppPackages appPackages_ = systemAppPackages();
  std::shared_ptr<auth::Service> auth_;
  std::string token_;
  // Set once Run begins taking the stack down for good.
  std::atomic<bool> shuttingDown_{false};
  // Calls to other daemons, the consensus and the registries of the fleet.
  // Declared after the store they use and destroyed before it; their
  // background tasks end with them.
  std::unique_ptr<fleet::Transport> fleetNet_;
  std::unique_ptr<fleet::Consensus> consensus_;
  std::unique_ptr<fleet::Registry> registry_;
  std::unique_ptr<fleet::ConfigTransport> configNet_;
  std::unique_ptr<fleet::DesiredConfigs> desired_;
  std::shared_ptr<telemetry::Clock> clock_ = telemetry::systemClock();
  // Guards cfg_ and the file state below; held for the whole of a
  // configuration operation.
  mutable std::mutex mu_;
  config::Config cfg_;
  std::string fileText_;                    // qova.yaml as last read or written
  uint64_t configGen_ = 0;                  // counts saves and loads of cfg_
  Wakeup cronWake_;                         // rung by noteConfigChangeLocked and up
  std::optional<config::Config> previous_;  // what the file held before the last save
  std::vector<std::string> unknownKeys_;    // keys of the file the model does not define
  std::string readSyncError_;               // the invalid file's error last warned about by a read
  // qova.yaml's identity, size and times when it was last read: while they
  // stay the same the file is not read again, so a read costs one stat.
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    std::chrono::system_clock::time_point mtime;
    std::chrono::system_clock::time_point ctime;
    bool operator==(const FileStamp&) const = default;
  };
  std::optional<FileStamp> fileStamp_;
  std::optional<Error> fileError_;  // the load error of the file as stamped
};

}  // namespace qova::agent
