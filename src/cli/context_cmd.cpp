// `qova context`: one JSON document that describes this installation for
// tools and AI agents. The local facts (version, platform, paths) are always
// there; the daemon's sections only when it answers, each left out when its
// own request fails. Secrets never appear: the document names the files
// that hold them (the API token, the database superuser passwords), and the
// password that the connection facts carry is dropped unread.
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "agent/agent.h"
#include "buildinfo/buildinfo.h"
#include "cli/apiclient.h"
#include "config/config.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using wire::Empty;
using wire::key;
using wire::keys;

constexpr std::string_view kHintHandbook = "run `qova handbook` for the operating rules before changing anything";
constexpr std::string_view kHintMutations =
    "all mutations go through the CLI/API; never edit generated configs or qova.yaml while the daemon runs";
constexpr std::string_view kHintUnreachable =
    "daemon unreachable — start it with `qova serve` (or the OS service); only paths are reported";
// A daemon that refuses the token did answer: sending the operator to start
// it would be wrong advice.
constexpr std::string_view kHintRefused =
    "daemon answered but refused the API token (api_token_path missing, unreadable or not this daemon's) — run as "
    "root with the daemon's --home; only paths are reported";
// Without a loadable qova.yaml the daemon's address is unknown, and guessing
// one would hand this home's token to whatever listens there.
constexpr std::string_view kHintConfigFormat =
    "qova.yaml does not load ({}) — fix it (`qova up` names the failing check); only paths are reported";

// The file that holds an engine's superuser password, under the data
// directory. The daemon names only these two engines.
std::string passwordPath(const std::string& data, std::string_view engine) {
  if (engine == config::kEngineMariaDb) return (fs::path(data) / "mariadb" / "root.pwd").string();
  return (fs::path(data) / "pg" / "superuser.pwd").string();
}

struct DBContext {
  bool enabled = false;
  std::string engine;
  std::string host;
  int64_t port = 0;
  std::string passwordPath;
};
constexpr auto describe(const DBContext*) {
  using R = DBContext;
  constexpr auto kOmit = Empty::Omit;
  return keys(key("enabled", &R::enabled), key("engine", &R::engine, kOmit), key("host", &R::host, kOmit),
              key("port", &R::port, kOmit), key("password_path", &R::passwordPath, kOmit));
}

struct RedisContext {
  bool enabled = false;
  std::string host;
  int64_t port = 0;
};
constexpr auto describe(const RedisContext*) {
  using R = RedisContext;
  return keys(key("enabled", &R::enabled), key("host", &R::host, Empty::Omit), key("port", &R::port, Empty::Omit));
}

struct FleetContext {
  std::string role;
  int64_t term = 0;
  std::string leaderId;
  int64_t members = 0;
};
constexpr auto describe(const FleetContext*) {
  using R = FleetContext;
  return keys(key("role", &R::role), key("term", &R::term), key("leader_id", &R::leaderId, Empty::Omit),
              key("members", &R::members));
}

struct ServerContext {
  std::string version;
  std::string os;
  std::string arch;
  std::string home;
  std::string configFile;
  std::string logDir;
  std::string dataDir;
  std::string panelUrl;
  std::string apiTokenPath;
  bool daemonReachable = false;
  bool running = false;
  std::string profile;
  std::string waf;
  std::vector<wire::ComponentReport> components;
  std::vector<wire::SiteStatus> sites;
  std::optional<DBContext> database;
  std::vector<DBContext> databases;
  std::optional<RedisContext> redis;
  std::vector<wire::WorkerInfo> workers;
  std::vector<wire::CronInfo> cron;
  std::optional<FleetContext> fleet;
  std::vector<std::string> hints;
};
constexpr auto describe(const ServerContext*) {
  using R = ServerContext;
  constexpr auto kOmit = Empty::Omit;
  return keys(key("version", &R::version), key("os", &R::os), key("arch", &R::arch), key("home", &R::home),
              key("config_file", &R::configFile), key("log_dir", &R::logDir), key("data_dir", &R::dataDir),
              key("panel_url", &R::panelUrl), key("api_token_path", &R::apiTokenPath),
              key("daemon_reachable", &R::daemonReachable), key("running", &R::running),
              key("profile", &R::profile, kOmit), key("waf", &R::waf, kOmit), key("components", &R::components, kOmit),
              key("sites", &R::sites, kOmit), key("database", &R::database, kOmit),
              key("databases", &R::databases, kOmit), key("redis", &R::redis, kOmit),
              key("workers", &R::workers, kOmit), key("cron", &R::cron, kOmit), key("fleet", &R::fleet, kOmit),
              key("hints", &R::hints));
}

template <class T>
std::vector<T> rows(wire::List<T> list) {
  return std::move(list).value_or(std::vector<T>{});
}

// The database entries: one per enabled engine whose connection facts could
// be read, and the default engine's as `database`.
void addDatabases(const client::Client& c, const std::string& data, ServerContext& doc) {
  auto engines = c.DBEngines();
  if (engines) {
    for (const auto& name : rows(engines->enabled)) {
      auto info = c.DBInfo(name);
      if (!info) continue;
      DBContext entry{true, info->engine, info->host, info->port, passwordPath(data, info->engine)};
      doc.databases.push_back(entry);
      if (info->engine == engines->defaultEngine) doc.database = entry;
    }
  }
  if (doc.databases.empty()) doc.database = DBContext{};
}

void addDaemonSections(const client::Client& c, const std::string& data, ServerContext& doc) {
  addDatabases(c, data, doc);
  if (auto r = c.RedisInfo(); r && r->enabled) doc.redis = RedisContext{true, r->host, r->port};
  if (auto jobs = c.ListJobs()) {
    doc.workers = rows(std::move(jobs->workers));
    doc.cron = rows(std::move(jobs->cron));
  }
  if (auto l = c.Leader()) {
    int64_t members = l->members ? static_cast<int64_t>(l->members->size()) : 0;
    doc.fleet = FleetContext{l->role, l->term, l->leaderId, members};
  }
}

Status runContext(const Globals& g) {
  platform::Paths paths = resolvePaths(g);
  buildinfo::Info build = buildinfo::Get();
  ServerContext doc;
  doc.version = build.version;
  doc.os = build.os;
  doc.arch = build.arch;
  doc.home = paths.Home;
  doc.configFile = paths.ConfigFile();
  doc.logDir = paths.Log;
  doc.dataDir = paths.Data;
  doc.apiTokenPath = (fs::path(paths.Data) / agent::kTokenFile).string();
  doc.hints = {std::string(kHintHandbook), std::string(kHintMutations)};
  auto base = panelBaseURL(paths);
  if (!base) {
    doc.hints.push_back(fmt::format(fmt::runtime(kHintConfigFormat), base.error().message()));
  } else {
    doc.panelUrl = *base;
    auto c = client::Client::New(*base, localToken(paths));
    auto status = c.Status();
    if (!status) {
      doc.hints.emplace_back(status.error().is(ErrorKind::Permission) ? kHintRefused : kHintUnreachable);
    } else {
      doc.daemonReachable = true;
      doc.running = status->running;
      doc.profile = status->profile;
      doc.waf = status->waf;
      doc.components = rows(std::move(status->components));
      doc.sites = rows(std::move(status->sites));
      addDaemonSections(c, paths.Data, doc);
    }
  }
  return printJSON(std::cout, wire::encode(doc, wire::Form::Client));
}

}  // namespace

void addContextCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  cmds.add(&cmds.root(), "context", "Machine-readable JSON snapshot of this server (for tooling/AI agents)",
           "Aggregates version, paths, stack state, sites, database, workers, cron, and\n"
           "fleet role into one JSON document. Secrets are referenced by path, never\n"
           "included. Pair with `qova handbook` for the operating rules.",
           [&g](const std::vector<std::string>&) -> Status { return runContext(g); });
}

}  // namespace qova::cli
