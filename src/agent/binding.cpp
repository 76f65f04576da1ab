// The API's operation record, filled once per Run, and the stack operations
// that exist only as bindings. Fields whose operations this build does not
// have stay empty; the API does not offer their routes.
#include "agent/agent.h"
#include "base/timefmt.h"

namespace qova::agent {
namespace {

// A list result as the API takes it.
template <class T>
Result<api::List<T>> listed(Result<std::vector<T>> rows) {
  // The error passes through unchanged. An empty vector still goes in as a vector, so no rows
  // gives an empty list here and not the null one that backupRows builds.
  if (!rows) return std::unexpected(rows.error());
  return api::List<T>(std::move(*rows));
}

// Archive rows as the API lists them; no archive at all is null.
Result<api::List<wire::BackupInfo>> backupRows(Result<std::vector<backup::Info>> rows) {
  if (!rows) return std::unexpected(rows.error());
  // A default-built list is the null one. Without this branch an empty vector would reach the last
  // line and be answered as an empty list.
  if (rows->empty()) return api::List<wire::BackupInfo>();
  std::vector<wire::BackupInfo> out;
  // The fields are filled by position, so their order has to match wire::BackupInfo. The time is
  // written in local form, unlike the scheduler's stored reference, which is UTC.
  for (const auto& r : *rows) out.push_back({r.Name, r.Size, rfc3339NanoLocal(r.ModTime)});
  return api::List<wire::BackupInfo>(std::move(out));
}

// A restore's report as the API answers it: a list that stayed empty is null.
Result<wire::RestoreReport> restoreReply(Result<RestoreReport> r) {
  // The report is taken by value, so its lists can be moved out below. One restored site and no
  // database gives a list of one name and a null.
  if (!r) return std::unexpected(r.error());
  auto list = [](std::vector<std::string>& v) {
    return v.empty() ? api::List<std::string>() : api::List<std::string>(std::move(v));
  };
  return wire::RestoreReport{r->preBackup, r->Config, list(r->Sites), list(r->databases)};
}

}  // namespace

// A qova.yaml that is invalid stops the start before the orchestrator is called. The sync takes
// and releases `mu_` by itself, so this method doesn't hold the lock while the stack starts.
Status Agent::up(const Context& ctx) {
  if (auto st = syncFromFile(); !st) return st;
  auto st = orch_->Up(ctx);
  // Rung before the result is looked at, so a failed start wakes the runner too.
  cronWake_.ring();  // the cron runner sleeps while the stack is down
  // The daemon's stop takes the stack down right after a start it waited
  // for: that start is not a success for the caller.
  if (shuttingDown_) return fail(ErrorKind::Unavailable, "{}", kStartInterrupted);
  return st;
}

// The sync hands an edited file to the orchestrator through SetConfig, which is why Reload needs
// no argument. An invalid file returns its error here and the reload isn't attempted.
Status Agent::reload() {
  if (auto st = syncFromFile(); !st) return st;
  return orch_->Reload();
}

// No file sync here: a broken qova.yaml must not keep the stack from being taken down.
Status Agent::down() { return orch_->Down(); }

// Warnings don't fail the install; they travel in the report. Only an error from EnsureComponents
// reaches the caller as a failure.
Result<wire::InstallReport> Agent::installComponents(const Context& ctx) {
  auto warnings = orch_->EnsureComponents(ctx);
  if (!warnings) return std::unexpected(warnings.error());
  return wire::InstallReport{.warnings = std::move(*warnings)};
}

// The callbacks capture `this`, so the agent has to outlive the record and every copy of it.
api::Deps Agent::deps() {
  api::Deps d;
  d.Snapshot = [this] { return snapshot(); };
  d.Status = [this] { return orch_->Status(); };
  // The stamp joins the configuration generation, the orchestrator's stamp and the current second:
  // 7, "3" and 120 give "7.3@120". One second later it ends in 121, so it differs even when
  // nothing changed. An empty orchestrator stamp gives an empty result.
  d.statusStamp = [this] { return statusStamp(); };
  d.Up = [this](Context ctx) { return up(ctx); };
  d.Down = [this] { return down(); };
  d.Reload = [this] { return reload(); };
  d.InstallComponents = [this](Context ctx) { return installComponents(ctx); };
  d.AddSite = [this](sites::AddOptions o) { return addSite(std::move(o)); };
  d.RemoveSite = [this](std::string name) { return removeSite(name); };
  // This and the next two return the restart's status as well, so an error can arrive after the
  // file was saved. When the new configuration doesn't start, the restart step may already have
  // put the previous one back.
  d.SetProfile = [this](std::string profile) { return setProfile(profile); };
  d.SetWAF = [this](std::string mode) { return setWAF(mode); };
  // The version is saved as given, so a channel stays a channel, and no rollback target is
  // recorded. UpdateComponent resolves the channel first and saves the exact version it found.
  d.UseVersion = [this](std::string component, std::string version) { return useVersion(component, version); };
  // A failed manifest refresh is only logged, so the answer may rest on the manifest already held.
  d.CheckUpdates = [this] { return checkUpdates(); };
  // An empty channel means "latest". No caller context is passed on: the install and the restart
  // use the background one.
  d.UpdateComponent = [this](std::string component, std::string channel) {
    return updateComponent(component, channel);
  };
  // A rollback clears the target it used, so a second one in a row is answered with NotFound
  // unless that clearing failed.
  d.RollbackComponent = [this](std::string component) { return rollbackComponent(component); };
  d.Catalog = [this] { return catalog(); };
  // Fleet: registries and consensus.
  d.Nodes = [this] { return nodesStatus(); };
  d.AddNode = [this](std::string name, std::string url, std::string token, std::string group) {
    return registry_->addNode(name, url, token, group);
  };
  d.RemoveNode = [this](std::string name) { return registry_->removeNode(name); };
  d.NodeAction = [this](std::string name, std::string action) { return nodeAction(name, action); };
  d.FleetRollout = [this](wire::RolloutRequest r) { return listed(fleetRollout(r)); };
  // The return type is spelled out because the two returns have different types, an error and a
  // list, and a lambda can't deduce one from both. The other callbacks that mix returns do the
  // same.
  d.ExportNodes = [this]() -> Result<api::List<fleet::NodeRef>> {
    auto nodes = registry_->exportNodes();
    if (!nodes) return std::unexpected(nodes.error());
    return api::List<fleet::NodeRef>(std::move(*nodes));
  };
  d.ImportNodes = [this](std::vector<fleet::NodeRef> nodes) { return registry_->importNodes(nodes); };
  // A new peer wakes the elector; it is asked for its id at once, so that
  // the reply (and `fleet leader`) can say when it shares this one's.
  d.AddPeer = [this](std::string name, std::string url, std::string token) -> qova::Status {
    // The registry decides first: a refused peer is neither asked for its id nor announced.
    // Nothing from checkPeer enters the result, so an added peer stays added whatever it answers.
    if (auto st = registry_->addPeer(name, url, token); !st) return st;
    consensus_->checkPeer(store::Node{name, url, token, ""});
    consensus_->peersChanged();
    return {};
  };
  d.RemovePeer = [this](std::string name) -> qova::Status {
    if (auto st = registry_->removePeer(name); !st) return st;
    // Signalled after the registry has dropped the peer, so that the consensus finds the shorter
    // list when it wakes; a failed removal signals nothing.
    consensus_->peersChanged();
    return {};
  };
  d.ListPeers = [this] { return api::List<fleet::PeerInfo>(registry_->listPeers()); };
  d.SyncPeers = [this]() -> Result<api::List<fleet::FleetResult>> {
    auto rows = registry_->syncToPeers();
    if (!rows) return std::unexpected(rows.error());
    // No rows is answered as null, which `listed` would not do.
    if (rows->empty()) return api::List<fleet::FleetResult>();
    return api::List<fleet::FleetResult>(std::move(*rows));
  };
  // Identity, leader status, votes and appends go straight to the consensus without taking `mu_`
  // here, so a long update holding that lock doesn't delay a vote.
  d.Identity = [this] { return consensus_->identity(); };
  d.LeaderStatus = [this] { return consensus_->leaderStatus(); };
  d.RequestVote = [this](fleet::VoteRequest r) { return consensus_->handleVote(r); };
  d.AppendEntries = [this](fleet::AppendRequest r) { return consensus_->handleAppendEntries(r); };
  d.ApplyConfig = [this](fleet::DesiredConfig desired) { return applyDesiredConfig(desired); };
  d.GetFleetConfig = [this](std::string group) { return getFleetConfig(group); };
  d.SetFleetConfig = [this](std::string group, fleet::DesiredConfig desired) { return setFleetConfig(group, desired); };
  d.FleetGroups = [this] { return fleetGroups(); };
  d.ReconcileFleet = [this] { return reconcileFleet(); };
  d.EnableTool = [this](std::string name) { return setTool(name, true); };
  d.DisableTool = [this](std::string name) { return setTool(name, false); };
  d.SetDatabase = [this](bool enabled, std::string engine) { return setDatabase(enabled, engine); };
  d.SetRedis = [this](bool enabled) { return setRedis(enabled); };
  d.RedisInfo = [this]() -> Result<wire::RedisInfo> { return redisInfo(); };
  d.SetMail = [this](bool enabled) { return setMail(enabled); };
  d.MailInfo = [this]() -> Result<wire::MailInfo> { return mailInfo(); };
  d.RenewTLS = [this] { return renewTLS(); };
  d.ListJobs = [this] { return listJobs(); };
  d.AddWorker = [this](std::string name, std::vector<std::string> command, std::string dir,
                       std::vector<std::string> env, std::string runtime,
                       std::string site) { return addWorker(name, command, dir, env, runtime, site); };
  d.RemoveWorker = [this](std::string name) { return removeWorker(name); };
  // The schedule sits between command and dir, where AddWorker has no such argument. Schedule,
  // dir, runtime and site are all strings, so a swapped pair would still compile.
  d.AddCron = [this](std::string name, std::vector<std::string> command, std::string schedule, std::string dir,
                     std::vector<std::string> env, std::string runtime,
                     std::string site) { return addCron(name, command, schedule, dir, env, runtime, site); };
  d.RemoveCron = [this](std::string name) { return removeCron(name); };
  d.ProvisionApp = [this](wire::ProvisionRequest r) { return provisionApp(r); };
  d.HostsAdd = [this](std::vector<std::string> names) { return hostsAdd(names); };
  d.HostsRemove = [this](std::vector<std::string> names) { return hostsRemove(names); };
  d.HostsList = [this] { return listed(hostsList()); };
  d.DBEngines = [this]() -> Result<wire::DBEngines> { return dbEngines(); };
  d.DBInfo = [this](std::string engine) { return dbInfo(engine); };
  d.DBList = [this](std::string engine) { return listed(dbList(engine)); };
  // Calls that name an engine take it first. The arguments after it are plain strings whose
  // meaning depends on position: an owner here, a password in DBUserAdd, a path in DBImport.
  d.DBCreate = [this](std::string engine, std::string name, std::string owner) {
    return dbCreate(engine, name, owner);
  };
  d.DBDrop = [this](std::string engine, std::string name) { return dbDrop(engine, name); };
  d.DBUsers = [this](std::string engine) { return listed(dbUsers(engine)); };
  d.DBUserAdd = [this](std::string engine, std::string name, std::string password) {
    return dbUserAdd(engine, name, password);
  };
  d.DBBackup = [this](std::string engine, std::string name) { return dbBackup(engine, name); };
  d.DBImport = [this](std::string engine, std::string name, std::string path) { return dbImport(engine, name, path); };
  d.SecurityAudit = [this] { return securityAudit(); };
  d.SecurityHarden = [this](bool dryRun) { return securityHarden(dryRun); };
  d.TelemetryInfo = [this] { return telemetryInfo(); };
  d.SetTelemetry = [this](bool enabled) { return setTelemetry(enabled); };
  d.ResetTelemetryID = [this] { return telemetryResetID(); };
  d.BackupNow = [this] { return backupNow(); };
  d.BackupList = [this] { return backupRows(backupList()); };
  d.SetBackupSchedule = [this](std::string schedule, int64_t retention) {
    return setBackupSchedule(schedule, retention);
  };
  d.FirewallStatus = [this] {
    firewall::Status s = firewallStatus();
    // Filled by position, so the order has to follow wire::FirewallStatus.
    return wire::FirewallStatus{s.backend, s.available, s.detail};
  };
  d.FirewallApply = [this] { return firewallApply(); };
  d.FirewallClose = [this] { return firewallClose(); };
  // Three flags of the same type follow the archive, so callers must keep the order config, sites,
  // db; a mix-up would compile and restore the wrong parts.
  d.Restore = [this](std::string archive, bool config, bool sites, bool db) {
    return restoreReply(restore(archive, config, sites, db));
  };
  d.SearchLogs = [this](store::LogFilter f) { return listed(store_.SearchLogs(f)); };
  d.RequestTimeline = [this](std::string id) { return listed(requestTimeline(id)); };
  d.AuditLog = [this](int64_t limit) { return listed(store_.ListAudit(limit)); };
  d.Tune = [this] {
    // The recommendation follows the profile the file says now.
    syncForRead();
    // The sync has passed a changed file to the orchestrator by now. With an invalid file the
    // tuning follows the live configuration instead of failing.
    return orch_->Tuning();
  };
  // Unlike the callbacks above, the last two fields are read once, when the record is filled.
  d.Auth = auth_;
  d.LogDir = paths_.Log;
  return d;
}

}  // namespace qova::agent
