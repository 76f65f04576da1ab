// The daemon's JSON API over HTTP. It owns no state: every route answers
// alone (health, version) or calls operations of one record, `Deps`, that the
// daemon fills once at start. The API never touches the configuration, the
// orchestrator or the store directly; it only calls what `Deps` carries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "wire/backups.h"
#include "wire/firewall.h"
#include "wire/fleet.h"
#include "wire/hosts.h"
#include "wire/jobs.h"
#include "wire/logs.h"
#include "wire/services.h"
#include "wire/settings.h"
#include "wire/sites.h"
#include "wire/stack.h"

namespace qova::api {

using Json = wire::Json;
template <class T>
using List = wire::List<T>;
using namespace wire;  // the records of every operation

// The daemon's operations, set once before `Register`. Arguments and results
// are the API's records (package wire). An operation that "cannot fail"
// returns its value directly.
//
// Deps stays a record of callables rather than an interface: tests fill just
// the operations a case needs, and an operation this build does not have yet
// stays empty, so `RegisterOffered` leaves its routes out (no stub that
// pretends to work). The daemon binds every field in one place,
// `Agent::deps()` (agent/binding.cpp), each to the Agent method of the same
// name in lower camel case (`AddSite` -> `Agent::addSite`).
struct Deps {
  std::function<config::Config()> Snapshot;                                       // 1
  std::function<Report()> Status;                                                 // 2
  std::function<qova::Status(Context)> Up;                                        // 3
  std::function<qova::Status()> Down;                                             // 4
  std::function<qova::Status()> Reload;                                           // 5
  std::function<Result<InstallReport>(Context)> InstallComponents;                // 6
  std::function<Result<config::Site>(AddOptions)> AddSite;                        // 7
  std::function<qova::Status(std::string)> RemoveSite;                            // 8
  std::function<qova::Status(std::string)> SetProfile;                            // 9
  std::function<qova::Status(std::string)> SetWAF;                                // 10
  std::function<qova::Status(std::string, std::string)> UseVersion;               // 11
  std::function<List<ComponentUpdate>()> CheckUpdates;                            // 12
  std::function<Result<UpdateReport>(std::string, std::string)> UpdateComponent;  // 13
  std::function<Result<UpdateReport>(std::string)> RollbackComponent;             // 14
  // Fleet operations (15 to 34).
  std::function<List<NodeSummary>()> Nodes;                                                 // 15
  std::function<qova::Status(std::string, std::string, std::string, std::string)> AddNode;  // 16
  std::function<qova::Status(std::string)> RemoveNode;                                      // 17
  std::function<Result<std::string>(std::string, std::string)> NodeAction;                  // 18
  std::function<Result<List<FleetResult>>(RolloutRequest)> FleetRollout;                    // 19
  // Fails when the node table cannot be read: an empty list would empty
  // every follower's table.
  std::function<Result<List<NodeRef>>()> ExportNodes;                          // 20
  std::function<qova::Status(std::vector<NodeRef>)> ImportNodes;               // 21
  std::function<qova::Status(std::string, std::string, std::string)> AddPeer;  // 22
  std::function<qova::Status(std::string)> RemovePeer;                         // 23
  std::function<List<PeerInfo>()> ListPeers;                                   // 24
  std::function<Result<List<FleetResult>>()> SyncPeers;                        // 25
  std::function<wire::Identity()> Identity;                                    // 26
  std::function<wire::LeaderStatus()> LeaderStatus;                            // 27
  // The whole request, so that the candidate's fleet identity reaches the voter.
  std::function<VoteResult(VoteRequest)> RequestVote;                   // 28
  std::function<AppendResult(AppendRequest)> AppendEntries;             // 29
  std::function<Result<List<std::string>>(DesiredConfig)> ApplyConfig;  // 30
  std::function<DesiredConfig(std::string)> GetFleetConfig;             // 31
  // (group, the keys to change): an absent key keeps its stored value.
  std::function<qova::Status(std::string, DesiredConfig)> SetFleetConfig;  // 32
  std::function<List<FleetGroupInfo>()> FleetGroups;                       // 33
  std::function<Result<List<FleetResult>>()> ReconcileFleet;               // 34
  // Daemon operations.
  std::function<Jobs()> ListJobs;  // 35
  // (name, command, dir, env, runtime, site)
  std::function<qova::Status(std::string, std::vector<std::string>, std::string, std::vector<std::string>, std::string,
                             std::string)>
      AddWorker;                                          // 36
  std::function<qova::Status(std::string)> RemoveWorker;  // 37
  // (name, command, schedule, dir, env, runtime, site)
  std::function<qova::Status(std::string, std::vector<std::string>, std::string, std::string, std::vector<std::string>,
                             std::string, std::string)>
      AddCron;                                                                          // 38
  std::function<qova::Status(std::string)> RemoveCron;                                  // 39
  std::function<qova::Status(std::string)> EnableTool;                                  // 40
  std::function<qova::Status(std::string)> DisableTool;                                 // 41
  std::function<List<ComponentCatalog>()> Catalog;                                      // 42
  std::function<Result<int64_t>()> RenewTLS;                                            // 43
  std::function<qova::Status(bool, std::string)> SetDatabase;                           // 44
  std::function<qova::Status(bool)> SetRedis;                                           // 45
  std::function<Result<wire::RedisInfo>()> RedisInfo;                                   // 46
  std::function<qova::Status(bool)> SetMail;                                            // 47
  std::function<Result<wire::MailInfo>()> MailInfo;                                     // 48
  std::function<Result<ProvisionResult>(ProvisionRequest)> ProvisionApp;                // 49
  std::function<qova::Status(std::vector<std::string>)> HostsAdd;                       // 50
  std::function<qova::Status(std::vector<std::string>)> HostsRemove;                    // 51
  std::function<Result<List<std::string>>()> HostsList;                                 // 52
  std::function<Result<wire::DBEngines>()> DBEngines;                                   // 53
  std::function<Result<wire::DBInfo>(std::string)> DBInfo;                              // 54
  std::function<Result<List<std::string>>(std::string)> DBList;                         // 55
  std::function<qova::Status(std::string, std::string, std::string)> DBCreate;          // 56
  std::function<qova::Status(std::string, std::string)> DBDrop;                         // 57
  std::function<Result<List<std::string>>(std::string)> DBUsers;                        // 58
  std::function<Result<std::string>(std::string, std::string, std::string)> DBUserAdd;  // 59
  std::function<Result<std::string>(std::string, std::string)> DBBackup;                // 60
  std::function<Result<std::string>(std::string, std::string, std::string)> DBImport;   // 61
  std::function<Result<std::string>()> BackupNow;                                       // 62
  std::function<Result<List<BackupInfo>>()> BackupList;                                 // 63
  std::function<qova::Status(std::string, int64_t)> SetBackupSchedule;                  // 64
  std::function<List<SecurityFinding>()> SecurityAudit;                                 // 65
  std::function<Result<HardenResult>(bool)> SecurityHarden;                             // 66
  std::function<Result<Json>()> TelemetryInfo;                                          // 67
  std::function<qova::Status(bool)> SetTelemetry;                                       // 68
  std::function<Result<std::string>()> ResetTelemetryID;                                // 69
  std::function<wire::FirewallStatus()> FirewallStatus;                                 // 70
  std::function<qova::Status()> FirewallApply;                                          // 71
  std::function<qova::Status()> FirewallClose;                                          // 72
  // (archive, config, sites, db)
  std::function<Result<RestoreReport>(std::string, bool, bool, bool)> Restore;  // 73
  // State store queries.
  std::function<Result<List<LogEntry>>(LogFilter)> SearchLogs;         // 74
  std::function<Result<List<LogEntry>>(std::string)> RequestTimeline;  // 75
  std::function<Result<List<AuditEntry>>(int64_t)> AuditLog;           // 76
  // Orchestrator sizing.
  std::function<std::pair<Resources, Recommendation>()> Tune;  // 77

  std::shared_ptr<auth::Service> Auth;  // 78
  std::string LogDir;                   // 79
  // A text that changes whenever the status reply would (Status, the
  // configuration it shows, the second its uptimes are counted in): while
  // it stays the same, the reply is served again as built. Empty (or
  // unset): built per request.
  std::function<std::string()> statusStamp;  // 80
};

// Registers the API routes on the router in their fixed order, with a
// private copy of `deps` that later changes to the caller's record do not
// reach. REQUIRES: deps.Auth is set. Called once, before serving starts.
void Register(Router& router, Deps deps);

// Register, leaving out every route whose operation field is empty, so a
// client gets 404 for what this build does not offer instead of a route that
// always fails. The daemon registers this way.
void registerOffered(Router& router, Deps deps);

// Every route the API can have, as "METHOD /pattern", in registration
// order (routes whose operation this build lacks included).
std::vector<std::string> routeOrder();

// The current time as UTC RFC 3339 with seconds ("2026-06-14T04:17:46Z").
std::string now();

}  // namespace qova::api
