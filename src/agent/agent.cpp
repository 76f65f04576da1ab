// The Agent's construction, its configuration snapshot and its life: the
// background loops, the HTTP host and the way down.
#include "agent/agent.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "api/gate.h"
#include "api/server.h"
#include "base/file.h"
#include "base/text.h"
#include "logs/collector.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "web/web.h"

namespace qova::agent {

Agent::Agent(store::Store& store, Logger log, config::Config cfg, platform::Paths paths,
             std::unique_ptr<Orchestrator> orch, std::shared_ptr<auth::Service> auth, std::string token)
    : paths_(std::move(paths)),
      store_(store),
      log_(std::move(log)),
      orch_(std::move(orch)),
      auth_(std::move(auth)),
      token_(std::move(token)),
      cfg_(std::move(cfg)) {
  fleetNet_ = newClientTransport();
  // Restores the stored term, vote and applied index.
  consensus_ = std::make_unique<fleet::Consensus>(store_, *fleetNet_, log_, fleet::Consensus::Options{});
  fleet::Identity me = controllerIdentity(cfg_);
  consensus_->setIdentity(me.id, me.priority);
  registry_ = std::make_unique<fleet::Registry>(store_, *fleetNet_);
  configNet_ = newClientConfigTransport();
  desired_ = std::make_unique<fleet::DesiredConfigs>(store_, *consensus_, *configNet_);
}

namespace {

// The folders our own atomic writes go to: the configuration folder, and
// every folder under the data and run folders except the sites' files in
// www, which belong to the sites. Links are not followed.
std::vector<std::string> staleTempFolders(const platform::Paths& paths) {
  std::vector<std::string> out = {paths.Config};
  const std::filesystem::path www = paths.WWWDir();
  for (const std::string& top : {paths.Data, paths.Run}) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(top, ec))) continue;
    out.push_back(top);
    auto opts = std::filesystem::directory_options::skip_permission_denied;
    for (auto it = std::filesystem::recursive_directory_iterator(top, opts, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      if (it->path() == www) {
        it.disable_recursion_pending();
        continue;
      }
      out.push_back(it->path().string());
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Agent>> Agent::New(store::Store& store, Logger log, config::Config cfg, platform::Paths paths) {
  auto orch = newOrchestrator(log, paths, cfg);
  if (!orch) return std::unexpected(orch.error());
  return New(store, std::move(log), std::move(cfg), std::move(paths), std::move(*orch));
}

Result<std::unique_ptr<Agent>> Agent::New(store::Store& store, Logger log, config::Config cfg, platform::Paths paths,
                                          std::unique_ptr<Orchestrator> orch) {
  // A write cut short by a crash leaves its temporary file, some holding a
  // secret (a database password, a key); nothing else writes into these
  // folders yet.
  // Backups and restores cut short leave their working folders (a copy of
  // every site and database) and partial archives; no backup runs yet.
  const std::string backups = platform::joinPath(paths.Data, "backups");
  if (auto removed = removeBackupLeftovers(backups); !removed.empty()) {
    log.info("removed backup leftovers", {{"dir", backups}, {"files", join(removed, " ")}});
  }
  for (const std::string& dir : staleTempFolders(paths)) {
    auto removed = removeStaleTempFiles(dir);
    if (!removed.empty()) log.info("removed stale temporary files", {{"dir", dir}, {"files", join(removed, " ")}});
  }
  auto token = loadOrCreateToken(platform::joinPath(paths.Data, kTokenFile));
  if (!token) return std::unexpected(token.error());
  std::shared_ptr<auth::Service> auth = auth::New(store, *token);
  std::unique_ptr<Agent> agent(new Agent(store, std::move(log), std::move(cfg), std::move(paths), std::move(orch),
                                         std::move(auth), std::move(*token)));
  agent->noteFileAtStart();
  return agent;
}

config::Config Agent::snapshot() {
  std::lock_guard lock(mu_);
  syncForReadLocked();
  return cfg_;
}

void Agent::syncForRead() {
  std::lock_guard lock(mu_);
  syncForReadLocked();
}

api::Handler withLogging(api::Handler next, Logger log) {
  return [next = std::move(next), log = std::move(log)](api::Request& req, api::Response& res) {
    if (!log.enabled(LogLevel::Debug)) {
      next(req, res);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    next(req, res);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    log.debug("request",
              {{"method", req.method}, {"path", req.path}, {"status", res.status}, {"dur", durationText(took)}});
  };
}

namespace {

// The background tasks of one Run: each gets the loops' context and is
// joined on the way out, so none outlives the store.
class Loops {
 public:
  explicit Loops(const Context& parent) : ctx_(parent.withCancel()) {}
  ~Loops() { stop(); }

  void start(std::function<void(const Context&)> loop) {
    threads_.emplace_back([loop = std::move(loop), ctx = ctx_] { loop(ctx); });
  }
  void stop() {
    ctx_.cancel();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  Context ctx_;
  std::vector<std::thread> threads_;
};

}  // namespace

void Agent::runManifestRefresher(const Context& ctx) {
  do {
    auto changed = orch_->RefreshManifest(ctx);
    if (ctx.done()) return;
    if (!changed) {
      log_.debug(kManifestRefreshFailed, {{"err", changed.error().message()}});
    } else if (*changed) {
      log_.info("component catalog updated from remote manifest");
    }
  } while (!ctx.waitFor(kManifestRefreshEvery));
}

Status Agent::Run(const Context& ctx) {
  // The seven background loops start in this fixed order, each at its own
  // line once its subsystem exists, then the daily certificate renewal
  // check; each ends with the context.
  Loops loops(ctx);
  loops.start([this](const Context& c) { runBackupScheduler(c); });
  loops.start([this](const Context& c) { logs::Collector::New(store_, paths_.Log, log_).Run(c); });
  loops.start([this](const Context& c) { consensus_->runElector(c); });
  loops.start([this](const Context& c) { runReconciler(c); });
  loops.start([this](const Context& c) { runManifestRefresher(c); });
  loops.start([this](const Context& c) { runCron(c); });
  loops.start([this](const Context& c) { runTelemetryBeacon(c); });
  loops.start([this](const Context& c) { runTLSRenewal(c); });

  auto router = std::make_shared<api::Router>();
  api::registerOffered(*router, deps());
  auto page = web::Handler();
  if (!page) return std::unexpected(page.error());
  router->fallback(std::move(*page));
  api::Handler mux = [router](api::Request& req, api::Response& res) { router->serve(req, res); };
  api::Handler chain = withLogging(api::RequireAuth(std::move(mux), auth_), log_);

  const std::string listen = snapshot().Panel.Listen;
  api::ServerOptions options;
  options.headerTimeout = kHeaderReadLimit;
  // Every connection holds a descriptor and a thread: stay inside the
  // open-file limit with room for the daemon's own files, and inside the
  // memory target.
  options.maxConnections = api::connectionCap(platform::openFileLimit());
  log_.debug("connection cap", {{"open_files", platform::openFileLimit()}, {"cap", options.maxConnections}});
  options.bodyLimit = api::bodyLimit(auth_, options.maxBody);
  // Threads of a burst leave freed memory in the allocator's heaps.
  options.onIdle = [] { platform::releaseFreeMemory(); };
  options.onClientCap = [log = log_](const std::string& client, size_t cap) {
    log.warn(kClientCapReached, {{"client", client}, {"cap", cap}});
  };
  api::Server server(std::move(chain), options);

  // Woken by the daemon's context or by a failing listener.
  Context wake = ctx.withCancel();
  std::mutex failureMu;
  std::optional<Error> failure;
  auto listenerFailed = [&](Error err) {
    {
      std::lock_guard lock(failureMu);
      failure = std::move(err);
    }
    wake.cancel();
  };

  // While nobody has an account, the first one needs the API token or the
  // one-time setup code: the log names the code's file, never the code.
  std::vector<Attr> listening = {{"addr", listen}};
  const std::string setupFile = platform::joinPath(paths_.Data, auth::kSetupCodeFile);
  if (auto armed = auth_->armSetupCode(setupFile); !armed) {
    log_.error("setup code", {{"err", armed.error().message()}});
  } else if (*armed) {
    listening.push_back({"setup_code_file", setupFile});
  }
  log_.info(kListening, std::move(listening));
  std::thread serving;
  if (auto bound = server.bind(listen); !bound) {
    listenerFailed(bound.error());
  } else {
    serving = std::thread([&server, listenerFailed] {
      if (auto st = server.serve(); !st) listenerFailed(st.error());
    });
  }
  while (!wake.waitFor(std::chrono::hours(24))) {
  }

  std::optional<Error> failed;
  {
    std::lock_guard lock(failureMu);
    failed = failure;
  }
  if (failed && !ctx.done()) {
    // Nothing is left behind that the daemon started: the loops end and a
    // stack started through this daemon is stopped before the error goes up.
    if (serving.joinable()) serving.join();
    loops.stop();
    registry_->waitTasks();
    if (orch_->Running()) {
      shuttingDown_ = true;
      log_.info(kShuttingDown);
      if (auto st = orch_->Down(); !st) log_.error("stop managed stack", {{"err", st.error().message()}});
    }
    return std::unexpected(*failed);
  }

  shuttingDown_ = true;
  log_.info(kShuttingDown);
  if (auto st = orch_->Down(); !st) log_.error("stop managed stack", {{"err", st.error().message()}});
  // Requests still running at the drain limit are cut off, and the daemon
  // ends with the deadline error (a service manager then records a failed
  // stop).
  Status drained = server.shutdown(kDrainLimit);
  if (serving.joinable()) serving.join();
  loops.stop();
  registry_->waitTasks();
  return drained;
}

}  // namespace qova::agent
