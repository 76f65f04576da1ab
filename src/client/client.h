// The typed client of the daemon's JSON API: one operation per route that
// another part of the program needs, each with a fixed method, path, body,
// reply record, time limit and success status, all through one request
// routine. It owns no connection state and never retries; the command line
// builds one per run, the fleet one per exchange with another daemon.
//
// Errors an operation returns (its text is what a user sees after "error:"):
//  - the daemon could not be reached, or the time limit passed before the
//    reply: "cannot reach QOVA daemon (is `qova serve` running?): <cause>"
//    (ErrorKind::Timeout when the limit passed, else Unavailable);
//  - any status other than the route's success status (redirects included)
//    with a JSON body whose `error` is non-empty text: exactly that text;
//  - any other such status: "HTTP <code>: <raw body>";
//  - a success reply that does not decode: "decode reply: ...";
//  - a request that cannot be encoded or built: that failure's own text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/types.h"

namespace qova::client {

// The three fixed time limits. Each covers connect, send, the wait for the
// reply and reading it.
inline constexpr std::chrono::milliseconds kShortLimit{30'000};
inline constexpr std::chrono::milliseconds kLongLimit{30 * 60'000};
inline constexpr std::chrono::milliseconds kConsensusLimit{2'000};
// How long a connection may take to open, whatever the call's own limit: a
// daemon that runs accepts within seconds, and one cut off by the network
// would otherwise hold the call (and a reconcile pass or rollout waiting
// behind it) through curl's five minutes of connection attempts.
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};

// The text in front of every transport failure.
inline constexpr std::string_view kUnreachable = "cannot reach QOVA daemon (is `qova serve` running?)";

// One request as the operations describe it.
struct Call {
  std::string_view method;  // "GET", "POST" or "DELETE"
  std::string path;         // begins with "/"; names already escaped
  std::chrono::milliseconds limit;
  int success;               // the one status the route answers on success
  std::optional<Json> body;  // sent as compact JSON when set
};

// A path segment taken from an argument, escaped so that it stays one
// segment whatever it holds ("a#b" -> "a%23b", "a/b" -> "a%2Fb", ".." ->
// "%2E%2E"): a name can never address another resource.
std::string pathSegment(std::string_view name);

// A query string ("a=1&b=x+y") of the pairs in ascending key order, each
// key and value form-encoded (a blank as "+").
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params);

// The transport failure message around the cause's text, followed by
// " (<origin>)" when the caller said where the address came from.
Error connErr(const Error& cause, std::string_view origin = {});

// The name a reply's value goes by in decoding errors.
template <class T>
inline constexpr std::string_view kReplyName = "reply";
template <>
inline constexpr std::string_view kReplyName<StatusReply> = "status";
template <>
inline constexpr std::string_view kReplyName<SiteStatus> = "site";

// Reads a decoded reply into a record. A key absent from the reply leaves
// the field empty, keys the record does not know are ignored, null reads as
// empty. Error: "decode reply: key "<name>": want <type>, got <type>".
// On failure `out` may be partly filled.
template <class T>
qova::Status fromReply(const Json& j, T& out) {
  if (auto ok = wire::decode(j, out, kReplyName<T>); !ok) {
    return fail(ErrorKind::Invalid, "decode reply: {}", ok.error().message());
  }
  return {};
}

class Client {
 public:
  // base: scheme, host and port ("http://127.0.0.1:9444"), used unchanged;
  // token: the bearer token, empty for none. Checks nothing.
  Client(std::string base, std::string token);
  static Client New(std::string base, std::string token) { return Client(std::move(base), std::move(token)); }
  // A client that sends nothing and answers every operation with `why`:
  // for a caller that cannot tell which daemon to address (its
  // configuration does not load) and must not guess one and hand it the
  // token.
  static Client refusing(Error why);

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

  // A copy whose every limit is at most `cap` (zero: no cap). For callers
  // that need a tighter bound than the route's, such as tests of deadlines.
  Client withLimitCap(std::chrono::milliseconds cap) const;
  // A copy whose transport failures also say where its address came from
  // ("address from /srv/qova/config/qova.yaml"), so that a user can tell
  // which installation's settings were used.
  Client withOrigin(std::string origin) const;

  // The one request routine: sends the call and, on the success status with
  // a non-empty body, parses the body into *reply when reply is given.
  // Never throws.
  qova::Status do_(const Call& call, Json* reply) const;

  // --- status and sign-in --------------------------------------------------------
  Result<StatusReply> Status() const;           // GET /api/status
  Result<wire::AuthStatus> AuthStatus() const;  // GET /api/auth/status
  qova::Status AuthSetup(const std::string& username, const std::string& password) const;
  qova::Status AuthReset(const std::string& username, const std::string& password) const;

  // --- the stack -------------------------------------------------------------------
  qova::Status Up() const;  // 30 min
  // Down and Reload restart processes and can outlast the short limit, so
  // they take the long one: a slow stop is never reported as unreachable.
  qova::Status Down() const;
  qova::Status Reload() const;
  Result<InstallReport> InstallComponents() const;  // 30 min

  // --- components ------------------------------------------------------------------
  Result<List<ComponentCatalog>> Catalog() const;
  qova::Status UseVersion(const std::string& component, const std::string& version) const;
  Result<List<ComponentUpdate>> CheckUpdates() const;
  Result<UpdateReport> UpdateComponent(const std::string& component, const std::string& channel) const;
  Result<UpdateReport> RollbackComponent(const std::string& component) const;

  // --- fleet --------------------------------------------------------------------------
  // Every node's status summary, this daemon's first (30 min).
  Result<List<NodeSummary>> Nodes() const;
  qova::Status AddNode(const std::string& name, const std::string& url, const std::string& token,
                       const std::string& group) const;
  qova::Status RemoveNode(const std::string& name) const;
  // up, down or reload on one node; the daemon's message (30 min).
  Result<std::string> NodeAction(const std::string& name, const std::string& action) const;
  Result<List<FleetResult>> FleetRollout(const RolloutRequest& request) const;  // 30 min
  Result<List<NodeRef>> ExportNodes() const;
  qova::Status ImportNodes(const std::vector<NodeRef>& nodes) const;
  Result<List<FleetResult>> SyncPeers() const;  // 30 min
  Result<List<PeerInfo>> ListPeers() const;
  qova::Status AddPeer(const std::string& name, const std::string& url, const std::string& token) const;
  qova::Status RemovePeer(const std::string& name) const;
  Result<wire::LeaderStatus> Leader() const;
  // The consensus traffic between controllers: 2 s each.
  Result<wire::Identity> Ping() const;
  Result<VoteResult> RequestVote(const VoteRequest& request) const;
  Result<AppendResult> AppendEntries(const AppendRequest& request) const;
  // The desired configuration: a node's apply (30 min) answers the keys it
  // changed; the group is sent as the "group" query value (none for the base).
  Result<List<std::string>> ApplyConfig(const DesiredConfig& desired) const;
  Result<DesiredConfig> GetFleetConfig(const std::string& group) const;
  qova::Status SetFleetConfig(const std::string& group, const DesiredConfig& desired) const;
  Result<List<FleetGroupInfo>> FleetGroups() const;
  Result<List<FleetResult>> ApplyFleetConfig() const;  // 30 min

  // --- workers and cron --------------------------------------------------------------
  Result<Jobs> ListJobs() const;
  // An empty env is sent as null (the daemon reads it as an empty list).
  qova::Status AddWorker(const std::string& name, const std::vector<std::string>& command, const std::string& dir,
                         const std::vector<std::string>& env, const std::string& runtime,
                         const std::string& site) const;
  qova::Status RemoveWorker(const std::string& name) const;
  qova::Status AddCron(const std::string& name, const std::vector<std::string>& command, const std::string& schedule,
                       const std::string& dir, const std::vector<std::string>& env, const std::string& runtime,
                       const std::string& site) const;
  qova::Status RemoveCron(const std::string& name) const;

  // --- settings ----------------------------------------------------------------------
  qova::Status SetProfile(const std::string& profile) const;
  qova::Status EnableTool(const std::string& name) const;
  qova::Status DisableTool(const std::string& name) const;

  // --- sites -------------------------------------------------------------------------
  Result<List<SiteStatus>> ListSites() const;
  // Adding and removing a site restart a running stack before the daemon
  // answers: both take the long limit.
  Result<SiteStatus> AddSite(const AddOptions& request) const;
  Result<ProvisionResult> ProvisionApp(const ProvisionRequest& request) const;
  qova::Status RemoveSite(const std::string& name) const;

  // --- databases, Redis and the mail catcher ------------------------------------------
  // The switches restart a running stack before the daemon answers: long
  // limit. An empty engine addresses the daemon's default engine and sends
  // no engine query.
  qova::Status SetDatabase(bool enabled, const std::string& engine) const;
  qova::Status SetRedis(bool enabled) const;
  Result<wire::RedisInfo> RedisInfo() const;
  qova::Status SetMail(bool enabled) const;
  Result<wire::MailInfo> MailInfo() const;
  Result<wire::DBEngines> DBEngines() const;
  Result<wire::DBInfo> DBInfo(const std::string& engine) const;
  Result<List<std::string>> DBUsers(const std::string& engine) const;
  // The role's password: the one sent, or the one the daemon generated.
  Result<std::string> DBUserAdd(const std::string& engine, const std::string& name, const std::string& password) const;
  Result<List<std::string>> DBList(const std::string& engine) const;
  qova::Status DBCreate(const std::string& engine, const std::string& name, const std::string& owner) const;
  qova::Status DBDrop(const std::string& engine, const std::string& name) const;
  // The dump's path on the daemon's machine (long limit).
  Result<std::string> DBBackup(const std::string& engine, const std::string& name) const;
  // `path` as the daemon reads it; the safety dump's path, "" when the
  // database did not exist before (long limit).
  Result<std::string> DBImport(const std::string& engine, const std::string& name, const std::string& path) const;

  // --- hosts file and firewall --------------------------------------------------------
  // The names of the managed block, sorted by the daemon.
  Result<List<std::string>> HostsList() const;
  qova::Status HostsAdd(const std::vector<std::string>& names) const;
  qova::Status HostsRemove(const std::vector<std::string>& names) const;
  Result<wire::FirewallStatus> FirewallStatus() const;
  // The status the daemon answers after a change is not read.
  qova::Status FirewallApply() const;
  qova::Status FirewallClose() const;

  // --- backups ----------------------------------------------------------------------
  // The archives, newest first as the daemon lists them.
  Result<List<BackupInfo>> BackupList() const;
  // Takes a full backup (30 min); the archive's path.
  Result<std::string> BackupNow() const;
  Result<RestoreReport> Restore(const std::string& archive, bool config, bool sites, bool db, bool force) const;
  // A retention of 0 keeps the daemon's stored one.
  qova::Status BackupSchedule(const std::string& schedule, int64_t retention) const;

  // --- security, usage report, sizing, certificates -----------------------------------
  Result<List<SecurityFinding>> SecurityAudit() const;
  Result<HardenResult> SecurityHarden(bool dryRun) const;
  Result<TelemetryInfo> Telemetry() const;
  qova::Status SetTelemetry(bool enabled) const;
  Result<std::string> ResetTelemetryID() const;
  // `reply`, when given, gets the status reply the daemon answers with.
  qova::Status SetWAF(const std::string& mode, StatusReply* reply = nullptr) const;
  Result<TuneReply> Tune() const;
  Result<int64_t> RenewTLS() const;

  // --- log index and audit log --------------------------------------------------------
  // Newest first. Each text is sent only when non-empty and the limit only
  // when above 0; the daemon bounds it (1 to 1000, else 200).
  Result<List<LogEntry>> LogSearch(const std::string& q, const std::string& component, const std::string& level,
                                   const std::string& requestId, int64_t limit) const;
  // Every indexed line of one request id, oldest first.
  Result<List<LogEntry>> LogTimeline(const std::string& requestId) const;
  // Newest first; the limit is sent only when above 0 (the daemon: 1 to
  // 1000, else 100).
  Result<List<AuditEntry>> AuditLog(int64_t limit) const;

 private:
  std::string base_;
  std::string token_;
  std::chrono::milliseconds cap_{0};
  std::optional<Error> refusal_;
  std::string origin_;
};

}  // namespace qova::client
