// The operations: each is one call of `do_` with its route's method, path,
// body, limit and success status, and the reading of its reply.
#include "base/text.h"
#include "client/client.h"

namespace qova::client {
namespace {

// The request routine compares the method with these exact strings: GET and POST have their own
// branches there, and another method such as DELETE goes to libcurl as a custom request.
constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kDelete = "DELETE";

// The defaults fit a call without a body that answers 200. The status must equal `success`
// exactly, so a route that answers 201 or 204 has to name it here. Without a body the request
// carries no JSON content type. The limit is an upper bound: a cap set on the client can shorten
// it.
Call call(std::string_view method, std::string path, std::chrono::milliseconds limit, int success = 200,
          std::optional<Json> body = std::nullopt) {
  return Call{method, std::move(path), limit, success, std::move(body)};
}

// Sends the call and reads the reply object into a record.
template <class T>
Result<T> fetch(const Client& c, const Call& call) {
  // Stays null when the reply body is blank, since do_ parses nothing then and still succeeds.
  Json j;
  // Transport failures, wrong statuses and malformed JSON all leave here, with the error as do_
  // gave it.
  if (auto ok = c.do_(call, &j); !ok) return fail(ok.error());
  // Value-initialised, so numbers and flags that the reply does not fill are zero or false rather
  // than indeterminate.
  T out{};
  if (auto ok = fromReply(j, out); !ok) return fail(ok.error());
  return out;
}

// Sends the call and reads one member of the reply object.
template <class T>
Result<T> fetchMember(const Client& c, const Call& call, std::string_view key) {
  Json j;
  if (auto ok = c.do_(call, &j); !ok) return fail(ok.error());
  T out{};
  // A null reply, which a blank body also leaves, passes as an object without members. Another
  // non-object, such as a bare list, is an error, because it has no member to look up.
  if (!j.is_null() && !j.is_object()) {
    return fail(ErrorKind::Invalid, "decode reply: key {}: want an object, got {}", quote(key),
                wire::detail::typeName(j));
  }
  // When the lookup finds nothing, the call still succeeds with an empty value: "" for a string, 0
  // for a number, "no list" for a List. Callers that need the member must check for that
  // themselves.
  if (const Json* v = wire::detail::member(j, key)) {
    // The value is read under its key, and a failure gets the same "decode reply" prefix as the
    // check above, so both kinds of bad reply look alike to the caller.
    if (auto ok = wire::decode(*v, out, key); !ok)
      return fail(ErrorKind::Invalid, "decode reply: {}", ok.error().message());
  }
  return out;
}

}  // namespace

Result<StatusReply> Client::Status() const { return fetch<StatusReply>(*this, call(kGet, "/api/status", kShortLimit)); }

// Within the class the plain name AuthStatus means this method, so the record has to be spelled
// wire::AuthStatus. The same holds for the other wire:: records named like a method, and for
// qova::Status beside Client::Status.
Result<wire::AuthStatus> Client::AuthStatus() const {
  return fetch<wire::AuthStatus>(*this, call(kGet, "/api/auth/status", kShortLimit));
}

// Setup must answer 201, while AuthReset below sends the same kind of body and expects 200. Using
// one success code for both would turn a good reply into an error. The third field of Credentials
// is left empty in both.
qova::Status Client::AuthSetup(const std::string& username, const std::string& password) const {
  Credentials body{username, password, ""};
  return do_(call(kPost, "/api/auth/setup", kShortLimit, 201, wire::encode(body)), nullptr);
}

qova::Status Client::AuthReset(const std::string& username, const std::string& password) const {
  Credentials body{username, password, ""};
  return do_(call(kPost, "/api/auth/reset", kShortLimit, 200, wire::encode(body)), nullptr);
}

// The null reply pointer tells do_ not to parse the body, so the status alone decides success.
// Down and Reload work the same way, and all three wait under the long limit.
qova::Status Client::Up() const { return do_(call(kPost, "/api/dezuv/up", kLongLimit), nullptr); }
qova::Status Client::Down() const { return do_(call(kPost, "/api/dezuv/down", kLongLimit), nullptr); }
qova::Status Client::Reload() const { return do_(call(kPost, "/api/dezuv/reload", kLongLimit), nullptr); }
Result<InstallReport> Client::InstallComponents() const {
  return fetch<InstallReport>(*this, call(kPost, "/api/components/install", kLongLimit));
}

// Waits under the long limit although it is a GET; ExportNodes, which also reads a "nodes" member,
// uses the short one.
Result<List<NodeSummary>> Client::Nodes() const {
  return fetchMember<List<NodeSummary>>(*this, call(kGet, "/api/nodes", kLongLimit), "nodes");
}

qova::Status Client::AddNode(const std::string& name, const std::string& url, const std::string& token,
                             const std::string& group) const {
  AddNodeRequest body{name, url, token, group};
  return do_(call(kPost, "/api/nodes", kShortLimit, 200, wire::encode(body)), nullptr);
}

// The name is escaped to stay one path segment: "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E",
// so it cannot lead to another route.
qova::Status Client::RemoveNode(const std::string& name) const {
  return do_(call(kDelete, "/api/nodes/" + pathSegment(name), kShortLimit), nullptr);
}

// The action is escaped like the name but not checked against a list of known actions here. The
// result is the reply's "message", or an empty string when the reply has none.
Result<std::string> Client::NodeAction(const std::string& name, const std::string& action) const {
  return fetchMember<std::string>(
      *this, call(kPost, "/api/nodes/" + pathSegment(name) + "/" + pathSegment(action), kLongLimit), "message");
}

// An error means that the call itself failed. The entries are handed on as read, so a caller has
// to look into them for the outcome they report.
Result<List<FleetResult>> Client::FleetRollout(const RolloutRequest& request) const {
  return fetchMember<List<FleetResult>>(
      *this, call(kPost, "/api/fleet/rollout", kLongLimit, 200, wire::encode(request)), "results");
}

Result<List<NodeRef>> Client::ExportNodes() const {
  return fetchMember<List<NodeRef>>(*this, call(kGet, "/api/fleet/export", kShortLimit), "nodes");
}

// The vector is wrapped in a NodeList before it is encoded. The entries are of the same NodeRef
// type that ExportNodes returns, so an exported list can be passed on once the caller has checked
// that there is one.
qova::Status Client::ImportNodes(const std::vector<NodeRef>& nodes) const {
  return do_(call(kPost, "/api/fleet/import", kShortLimit, 200, wire::encode(NodeList{nodes})), nullptr);
}

Result<List<FleetResult>> Client::SyncPeers() const {
  return fetchMember<List<FleetResult>>(*this, call(kPost, "/api/fleet/sync", kLongLimit), "results");
}

Result<List<PeerInfo>> Client::ListPeers() const {
  return fetchMember<List<PeerInfo>>(*this, call(kGet, "/api/fleet/peers", kShortLimit), "peers");
}

qova::Status Client::AddPeer(const std::string& name, const std::string& url, const std::string& token) const {
  AddPeerRequest body{name, url, token};
  return do_(call(kPost, "/api/fleet/peers", kShortLimit, 200, wire::encode(body)), nullptr);
}

qova::Status Client::RemovePeer(const std::string& name) const {
  return do_(call(kDelete, "/api/fleet/peers/" + pathSegment(name), kShortLimit), nullptr);
}

Result<wire::LeaderStatus> Client::Leader() const {
  return fetch<wire::LeaderStatus>(*this, call(kGet, "/api/fleet/leader", kShortLimit));
}

// Ping, RequestVote and AppendEntries share the consensus limit instead of the short or long one.
Result<wire::Identity> Client::Ping() const {
  return fetch<wire::Identity>(*this, call(kGet, "/api/fleet/ping", kConsensusLimit));
}

// A Result with a value says only that the reply arrived and could be read; the answer to the vote
// is in the record.
Result<VoteResult> Client::RequestVote(const VoteRequest& request) const {
  return fetch<VoteResult>(*this, call(kPost, "/api/fleet/vote", kConsensusLimit, 200, wire::encode(request)));
}

Result<AppendResult> Client::AppendEntries(const AppendRequest& request) const {
  return fetch<AppendResult>(*this, call(kPost, "/api/fleet/append", kConsensusLimit, 200, wire::encode(request)));
}

// A reply without "changed" gives "no list", while [] gives an empty list. A caller that counts
// changes has to handle both.
Result<List<std::string>> Client::ApplyConfig(const DesiredConfig& desired) const {
  return fetchMember<List<std::string>>(*this, call(kPost, "/api/config/apply", kLongLimit, 200, wire::encode(desired)),
                                        "changed");
}

namespace {
// Shared by the getter and the setter so that both address a group alike. An empty group gives the
// bare path; "eu west" gives "/api/fleet/config?group=eu+west", since a blank in a query becomes
// "+".
std::string fleetConfigPath(const std::string& group) {
  std::string path = "/api/fleet/config";
  if (!group.empty()) path += "?" + formEncode({{"group", group}});
  return path;
}
}  // namespace

Result<DesiredConfig> Client::GetFleetConfig(const std::string& group) const {
  return fetch<DesiredConfig>(*this, call(kGet, fleetConfigPath(group), kShortLimit));
}

// The group travels in the query even though this is a POST; the body holds the desired
// configuration alone.
qova::Status Client::SetFleetConfig(const std::string& group, const DesiredConfig& desired) const {
  return do_(call(kPost, fleetConfigPath(group), kShortLimit, 200, wire::encode(desired)), nullptr);
}

Result<List<FleetGroupInfo>> Client::FleetGroups() const {
  return fetchMember<List<FleetGroupInfo>>(*this, call(kGet, "/api/fleet/groups", kShortLimit), "groups");
}

// Takes no configuration and sends no body, unlike SetFleetConfig, and runs under the long limit.
Result<List<FleetResult>> Client::ApplyFleetConfig() const {
  return fetchMember<List<FleetResult>>(*this, call(kPost, "/api/fleet/config/apply", kLongLimit), "results");
}

Result<List<ComponentCatalog>> Client::Catalog() const {
  return fetchMember<List<ComponentCatalog>>(*this, call(kGet, "/api/components", kShortLimit), "components");
}

qova::Status Client::UseVersion(const std::string& component, const std::string& version) const {
  UseVersionRequest body{component, version};
  return do_(call(kPost, "/api/components/use", kLongLimit, 200, wire::encode(body)), nullptr);
}

// Uses the long limit, where the plain Catalog listing uses the short one.
Result<List<ComponentUpdate>> Client::CheckUpdates() const {
  return fetchMember<List<ComponentUpdate>>(*this, call(kGet, "/api/components/updates", kLongLimit), "updates");
}

Result<UpdateReport> Client::UpdateComponent(const std::string& component, const std::string& channel) const {
  UpdateRequest body{component, channel};
  return fetch<UpdateReport>(*this, call(kPost, "/api/components/update", kLongLimit, 200, wire::encode(body)));
}

// Reuses UpdateRequest with an empty channel; the route is what makes it a rollback.
Result<UpdateReport> Client::RollbackComponent(const std::string& component) const {
  UpdateRequest body{component, ""};
  return fetch<UpdateReport>(*this, call(kPost, "/api/components/rollback", kLongLimit, 200, wire::encode(body)));
}

// The reply is read as one whole object, not through a single member as the other lists are.
Result<Jobs> Client::ListJobs() const { return fetch<Jobs>(*this, call(kGet, "/api/workers", kShortLimit)); }

qova::Status Client::AddWorker(const std::string& name, const std::vector<std::string>& command, const std::string& dir,
                               const std::vector<std::string>& env, const std::string& runtime,
                               const std::string& site) const {
  // The values are positional and must follow the field order of WorkerRequest. Command and env
  // have the same type, as do the plain strings, so a swap would still compile and send wrong
  // data.
  WorkerRequest body{name, command, dir, env, runtime, site};
  return do_(call(kPost, "/api/workers", kLongLimit, 200, wire::encode(body)), nullptr);
}

qova::Status Client::RemoveWorker(const std::string& name) const {
  return do_(call(kDelete, "/api/workers/" + pathSegment(name), kLongLimit), nullptr);
}

qova::Status Client::AddCron(const std::string& name, const std::vector<std::string>& command,
                             const std::string& schedule, const std::string& dir, const std::vector<std::string>& env,
                             const std::string& runtime, const std::string& site) const {
  // Positional as well: the schedule stands between command and dir, which is not where
  // WorkerRequest has its fields.
  CronRequest body{name, command, schedule, dir, env, runtime, site};
  return do_(call(kPost, "/api/cron", kShortLimit, 200, wire::encode(body)), nullptr);
}

qova::Status Client::RemoveCron(const std::string& name) const {
  return do_(call(kDelete, "/api/cron/" + pathSegment(name), kShortLimit), nullptr);
}

qova::Status Client::SetProfile(const std::string& profile) const {
  return do_(call(kPost, "/api/profile", kLongLimit, 200, wire::encode(ProfileRequest{profile})), nullptr);
}

// The name is escaped before the fixed suffix is added, so a slash inside it cannot shift
// "/enable" to another route. Enabling and disabling differ in that suffix alone and need no body.
qova::Status Client::EnableTool(const std::string& name) const {
  return do_(call(kPost, "/api/tools/" + pathSegment(name) + "/enable", kLongLimit), nullptr);
}

// Disabling a tool restarts a running stack like enabling it does.
qova::Status Client::DisableTool(const std::string& name) const {
  return do_(call(kPost, "/api/tools/" + pathSegment(name) + "/disable", kLongLimit), nullptr);
}

Result<List<SiteStatus>> Client::ListSites() const {
  return fetchMember<List<SiteStatus>>(*this, call(kGet, "/api/sites", kShortLimit), "sites");
}

// Success is 201, and the reply is read as the status of the site.
Result<SiteStatus> Client::AddSite(const AddOptions& request) const {
  return fetch<SiteStatus>(*this, call(kPost, "/api/sites", kLongLimit, 201, wire::encode(request)));
}

Result<ProvisionResult> Client::ProvisionApp(const ProvisionRequest& request) const {
  return fetch<ProvisionResult>(*this, call(kPost, "/api/apps/provision", kLongLimit, 201, wire::encode(request)));
}

// Expects 204, unlike the removal of nodes, peers, workers and cron entries, which expects 200.
qova::Status Client::RemoveSite(const std::string& name) const {
  return do_(call(kDelete, "/api/sites/" + pathSegment(name), kLongLimit, 204), nullptr);
}

Result<List<SecurityFinding>> Client::SecurityAudit() const {
  return fetchMember<List<SecurityFinding>>(*this, call(kGet, "/api/security/audit", kShortLimit), "findings");
}

// A dry run is a POST to the same route too; only the flag in the body tells the two apart.
Result<HardenResult> Client::SecurityHarden(bool dryRun) const {
  return fetch<HardenResult>(*this,
                             call(kPost, "/api/security/harden", kLongLimit, 200, wire::encode(HardenRequest{dryRun})));
}

Result<TelemetryInfo> Client::Telemetry() const {
  return fetch<TelemetryInfo>(*this, call(kGet, "/api/telemetry", kShortLimit));
}

qova::Status Client::SetTelemetry(bool enabled) const {
  return do_(call(kPost, "/api/telemetry", kShortLimit, 200, wire::encode(TelemetryRequest{enabled})), nullptr);
}

Result<std::string> Client::ResetTelemetryID() const {
  return fetchMember<std::string>(*this, call(kPost, "/api/telemetry/reset-id", kShortLimit), "instance_id");
}

// The reply pointer is optional. Without it the body is ignored; with it the body must also read
// as a StatusReply, so an unreadable one makes the call fail even though the status was 200.
qova::Status Client::SetWAF(const std::string& mode, StatusReply* reply) const {
  const Call c = call(kPost, "/api/security/waf", kLongLimit, 200, wire::encode(WAFRequest{mode}));
  if (reply == nullptr) return do_(c, nullptr);
  auto got = fetch<StatusReply>(*this, c);
  // Returns before *reply is assigned, so the caller's record keeps its old content on failure.
  if (!got) return std::unexpected(got.error());
  *reply = std::move(*got);
  return {};
}

Result<TuneReply> Client::Tune() const { return fetch<TuneReply>(*this, call(kGet, "/api/tune", kShortLimit)); }

// A reply without "issued" gives 0, the same as a reply that says 0.
Result<int64_t> Client::RenewTLS() const {
  return fetchMember<int64_t>(*this, call(kPost, "/api/tls/renew", kLongLimit), "issued");
}

namespace {

// "?engine=<escaped engine>", or nothing for the default engine.
std::string engineQ(const std::string& engine) { return engine.empty() ? "" : "?" + formEncode({{"engine", engine}}); }

}  // namespace

// The engine goes into the body here, not into the query as in the calls that use engineQ.
qova::Status Client::SetDatabase(bool enabled, const std::string& engine) const {
  return do_(call(kPost, "/api/db/enable", kLongLimit, 200, wire::encode(DBSwitch{enabled, engine})), nullptr);
}

qova::Status Client::SetRedis(bool enabled) const {
  return do_(call(kPost, "/api/redis/enable", kLongLimit, 200, wire::encode(ServiceSwitch{enabled})), nullptr);
}

Result<wire::RedisInfo> Client::RedisInfo() const {
  return fetch<wire::RedisInfo>(*this, call(kGet, "/api/redis/info", kShortLimit));
}

qova::Status Client::SetMail(bool enabled) const {
  return do_(call(kPost, "/api/mail/enable", kLongLimit, 200, wire::encode(ServiceSwitch{enabled})), nullptr);
}

Result<wire::MailInfo> Client::MailInfo() const {
  return fetch<wire::MailInfo>(*this, call(kGet, "/api/mail/info", kShortLimit));
}

Result<wire::DBEngines> Client::DBEngines() const {
  return fetch<wire::DBEngines>(*this, call(kGet, "/api/db/engines", kShortLimit));
}

// With engine "e1" the path is "/api/db/info?engine=e1"; an empty engine adds nothing to it.
Result<wire::DBInfo> Client::DBInfo(const std::string& engine) const {
  return fetch<wire::DBInfo>(*this, call(kGet, "/api/db/info" + engineQ(engine), kShortLimit));
}

Result<List<std::string>> Client::DBUsers(const std::string& engine) const {
  return fetchMember<List<std::string>>(*this, call(kGet, "/api/db/users" + engineQ(engine), kShortLimit), "users");
}

// Returns the password from the reply, not the argument. It is empty when the reply names none, so
// a caller should not assume that it equals what was passed in.
Result<std::string> Client::DBUserAdd(const std::string& engine, const std::string& name,
                                      const std::string& password) const {
  return fetchMember<std::string>(
      *this, call(kPost, "/api/db/users", kShortLimit, 201, wire::encode(DBUserRequest{engine, name, password})),
      "password");
}

Result<List<std::string>> Client::DBList(const std::string& engine) const {
  return fetchMember<List<std::string>>(*this, call(kGet, "/api/db" + engineQ(engine), kShortLimit), "databases");
}

qova::Status Client::DBCreate(const std::string& engine, const std::string& name, const std::string& owner) const {
  return do_(call(kPost, "/api/db", kShortLimit, 201, wire::encode(DBCreateRequest{engine, name, owner})), nullptr);
}

// The query has to come last, after the escaped name. The two parts escape a blank differently:
// name "my db" with engine "e1" gives "/api/db/my%20db?engine=e1", while a blank in the engine
// would become "+". Success is 204.
qova::Status Client::DBDrop(const std::string& engine, const std::string& name) const {
  return do_(call(kDelete, "/api/db/" + pathSegment(name) + engineQ(engine), kShortLimit, 204), nullptr);
}

// The engine is a query here, after the "/backup" suffix, while DBImport puts it into the body.
Result<std::string> Client::DBBackup(const std::string& engine, const std::string& name) const {
  return fetchMember<std::string>(
      *this, call(kPost, "/api/db/" + pathSegment(name) + "/backup" + engineQ(engine), kLongLimit), "path");
}

// Sends the path as text and does not open the file. The result is the reply's "safety_backup",
// empty when the reply has none.
Result<std::string> Client::DBImport(const std::string& engine, const std::string& name,
                                     const std::string& path) const {
  return fetchMember<std::string>(*this,
                                  call(kPost, "/api/db/" + pathSegment(name) + "/import", kLongLimit, 200,
                                       wire::encode(DBImportRequest{engine, path})),
                                  "safety_backup");
}

Result<List<BackupInfo>> Client::BackupList() const {
  return fetchMember<List<BackupInfo>>(*this, call(kGet, "/api/backups", kShortLimit), "backups");
}

// Same route as BackupList; the method alone separates making a backup from listing them.
Result<std::string> Client::BackupNow() const {
  return fetchMember<std::string>(*this, call(kPost, "/api/backups", kLongLimit), "path");
}

Result<RestoreReport> Client::Restore(const std::string& archive, bool config, bool sites, bool db, bool force) const {
  // Four flags of one type follow each other, so their order must match RestoreRequest; the
  // compiler would not notice a swap.
  RestoreRequest body{archive, config, sites, db, force};
  return fetch<RestoreReport>(*this, call(kPost, "/api/restore", kLongLimit, 200, wire::encode(body)));
}

// Neither the schedule nor the retention is checked here; both are sent as given.
qova::Status Client::BackupSchedule(const std::string& schedule, int64_t retention) const {
  return do_(
      call(kPost, "/api/backups/schedule", kShortLimit, 200, wire::encode(BackupScheduleRequest{schedule, retention})),
      nullptr);
}

Result<List<std::string>> Client::HostsList() const {
  return fetchMember<List<std::string>>(*this, call(kGet, "/api/hosts", kShortLimit), "hosts");
}

qova::Status Client::HostsAdd(const std::vector<std::string>& names) const {
  return do_(call(kPost, "/api/hosts/add", kShortLimit, 200, wire::encode(HostsRequest{names})), nullptr);
}

// Removal is a POST with the names in the body, so one call can carry several. An empty list is
// still sent.
qova::Status Client::HostsRemove(const std::vector<std::string>& names) const {
  return do_(call(kPost, "/api/hosts/remove", kShortLimit, 200, wire::encode(HostsRequest{names})), nullptr);
}

Result<wire::FirewallStatus> Client::FirewallStatus() const {
  return fetch<wire::FirewallStatus>(*this, call(kGet, "/api/firewall", kShortLimit));
}

qova::Status Client::FirewallApply() const { return do_(call(kPost, "/api/firewall/apply", kShortLimit), nullptr); }

qova::Status Client::FirewallClose() const { return do_(call(kPost, "/api/firewall/close", kShortLimit), nullptr); }

Result<List<LogEntry>> Client::LogSearch(const std::string& q, const std::string& component, const std::string& level,
                                         const std::string& requestId, int64_t limit) const {
  std::vector<std::pair<std::string, std::string>> params;
  // The first pair spells out its type so that the braced ones after it can take it. Its second
  // part is a reference, so a text is copied only when it is kept as a parameter.
  for (const auto& [k, v] : {std::pair<std::string, const std::string&>{"q", q},
                             {"component", component},
                             {"level", level},
                             {"request_id", requestId}}) {
    // Empty filters are left out rather than sent as "q=".
    if (!v.empty()) params.emplace_back(k, v);
  }
  // Zero or a negative limit sends no limit at all. Since formEncode sorts by key, q "err" with
  // limit 50 gives "limit=50&q=err".
  if (limit > 0) params.emplace_back("limit", std::to_string(limit));
  return fetchMember<List<LogEntry>>(*this, call(kGet, "/api/logs/search?" + formEncode(params), kShortLimit),
                                     "entries");
}

// The request id is part of the path here, so it is escaped as a segment, while LogSearch sends it
// as a query parameter.
Result<List<LogEntry>> Client::LogTimeline(const std::string& requestId) const {
  return fetchMember<List<LogEntry>>(*this, call(kGet, "/api/logs/request/" + pathSegment(requestId), kShortLimit),
                                     "entries");
}

Result<List<AuditEntry>> Client::AuditLog(int64_t limit) const {
  std::string path = "/api/audit";
  // Digits need no escaping, so the query is built directly: 20 gives "/api/audit?limit=20", and 0
  // or less leaves the bare path.
  if (limit > 0) path += "?limit=" + std::to_string(limit);
  return fetchMember<List<AuditEntry>>(*this, call(kGet, path, kShortLimit), "entries");
}

}  // namespace qova::client
