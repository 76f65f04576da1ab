// Internal to the api package: the route tables. Each resource has one
// table (`stack_routes`, `site_routes`, ...) of rows
//
//   {"POST", "/api/sites", body<AddOptions, addSite>, needs<&Deps::AddSite>}
//
// naming the method and path, the handler (with the request record it
// decodes, for routes with a body) and the operation it calls. `Register`
// registers every row in the order of `kRouteOrder` (register.cpp), so a
// table may list its rows in any order and a new resource only adds its
// table to `kTables`.
#pragma once

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/reply.h"

namespace qova::api::detail {

struct Api {
  Deps deps;
  // Serialises the first-run account setup so two concurrent requests cannot
  // both see "no account yet" and both create one.
  std::mutex setupMu;
  // The status reply last built and the stamp it was built for (see
  // Deps::statusStamp); held while one is built, so a burst builds it once.
  struct {
    std::mutex mu;
    std::string stamp;
    Response reply;
  } status;
};

using RouteHandler = void (*)(Api& api, Request& req, Response& res);

struct Route {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;
  // True when the daemon has the route's operation; nullptr for routes that
  // answer alone (health, version, sign-in).
  bool (*offered)(const Deps& deps) = nullptr;
};

// The `offered` test of a route that calls the operation `Op`.
template <auto Op>
bool needs(const Deps& deps) {
  return static_cast<bool>(deps.*Op);
}

inline constexpr std::string_view kTokenOnly = "this route accepts the daemon's API token only";

// True when the request proves itself with the daemon's API token (the
// command line and other daemons), not with a panel session.
inline bool holdsToken(const Api& api, const Request& req) {
  return api.deps.Auth && api.deps.Auth->Authenticate(req.header("Authorization"), std::nullopt) == auth::kLocalUser;
}

// Consensus traffic, the node list (tokens included), the peer list (where
// the node list is sent) and the hosts file's block (where host names
// resolve) are for other daemons and the command line: a panel session may
// not vote, append, read the node tokens, point a peer at a server of its
// own or a host name at this machine.
template <RouteHandler F>
void tokenOnly(Api& api, Request& req, Response& res) {
  if (!holdsToken(api, req)) return writeErr(res, 403, kTokenOnly);
  F(api, req, res);
}

// Decodes the body into a request record; a body that does not decode
// answers 400 with the decoder's message and gives false.
template <class Body>
bool readBody(const Request& req, Response& res, Body& out) {
  if (auto ok = wire::decodeText(req.body, out); !ok) {
    writeErr(res, 400, ok.error());
    return false;
  }
  return true;
}

// Decodes the body into the request record `Body` and calls `F` with it, so
// no operation runs for a body that does not decode.
template <class Body, void (*F)(Api&, Request&, Response&, Body&)>
void body(Api& api, Request& req, Response& res) {
  Body decoded{};
  if (readBody(req, res, decoded)) F(api, req, res, decoded);
}

// A record the daemon builds for one reply ({enabled, host, port} ...),
// written with its keys in ascending order like every such object.
template <class T>
Json sortedRecord(const T& record) {
  Json encoded = wire::encode(record);
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& [k, v] : encoded.get_ref<const Json::object_t&>()) members.emplace_back(k, v);
  return sortedObject(std::move(members));
}

// The status reply built from the snapshot and the stack report.
Json buildStatus(const Deps& deps);
// The `siteStatus` row of a configured site.
SiteStatus siteRow(const config::Site& site);

// Answers the status reply after a successful operation, else `failure`
// with the operation's error.
void statusAfter(const Api& api, Response& res, const qova::Status& result, int failure);

// Runs an operation that takes a cancellable context to completion on the
// request's thread, under a deadline of its own (30 minutes) that a client
// going away does not cancel; returns what the operation returns.
template <class Op>
auto runDetachedFor(const Op& op) {
  constexpr auto kDetachedDeadline = std::chrono::minutes(30);
  Context ctx = Context::background().withTimeout(kDetachedDeadline);
  auto result = op(ctx);
  ctx.cancel();  // releases the deadline
  return result;
}

// runDetachedFor, answering {"status":"ok"} or 500.
void runDetached(Response& res, const std::function<qova::Status(Context)>& op);
// The exact bytes {"status":"ok"} with status 200.
void writeDetachedOK(Response& res);

// The tables, one per resource.
std::span<const Route> stackRoutes();
std::span<const Route> authRoutes();
std::span<const Route> componentRoutes();
std::span<const Route> jobRoutes();
std::span<const Route> toolRoutes();
std::span<const Route> siteRoutes();
std::span<const Route> settingsRoutes();
std::span<const Route> hostsRoutes();
std::span<const Route> firewallRoutes();
std::span<const Route> fleetRoutes();
std::span<const Route> fleetConfigRoutes();
std::span<const Route> dbRoutes();
std::span<const Route> serviceRoutes();
std::span<const Route> backupRoutes();
std::span<const Route> logRoutes();

// The log folder as the raw-log routes read it.
inline constexpr std::string_view kInvalidLogName = "invalid log name";
inline constexpr std::string_view kLogNotAvailable = "log not available: ";
// Only the end of a log file is read: at most this many bytes.
inline constexpr uint64_t kRawLogBytes = 256 * 1024;

// The first value of the query parameter when it is a decimal integer
// (optional sign), else `def`. No range check.
int64_t queryInt(const Request& req, std::string_view key, int64_t def);
// A plain log file name: not empty, no "/", "\", ".." or control
// character, ending in ".log".
bool safeLogName(std::string_view name);
// The names ending in ".log" of the folder's entries that are not folders,
// sorted; none when the folder cannot be read or holds none.
List<std::string> listLogs(const std::string& directory);
// The last `lines` lines (all when 0 or less) of the file's last 256 KiB,
// line feeds and CR LF both ending a line. A refused name or a file that
// cannot be opened gives one line saying so; links are not followed and
// only regular files are read.
std::vector<std::string> readLog(const std::string& directory, std::string_view name, int64_t lines);

// Every route of the API as "METHOD /path", in registration order.
std::span<const std::string_view> routeOrder();

}  // namespace qova::api::detail
