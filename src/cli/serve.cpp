// `qova serve`: the daemon in the foreground or under the service manager.
#include <filesystem>
#include <memory>

#include "agent/agent.h"
#include "cli/command.h"
#include "cli/daemon.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/sysfile.h"
#include "base/text.h"
#include "platform/fs.h"
#include "store/store.h"

namespace qova::cli {

// Held for the daemon's whole life: a second daemon on the same home would
// stop the first one's servers as leftovers and fight it over every port.
// The kernel drops the lock when the holder dies, so a crash leaves no stale
// lock behind.
Result<platform::FileLock> lockHome(const platform::Paths& paths) {
  if (auto st = platform::fs::makeDirs(paths.Run, 0755); !st) return wrap(st.error(), "prepare directories");
  std::string holder;
  auto lock = platform::FileLock::tryExclusive(platform::joinPath(paths.Run, kDaemonLockFile),
                                               fmt::format("{}\n", platform::currentPid()), &holder);
  if (lock) return lock;
  if (lock.error().kind() != ErrorKind::Exists) return std::unexpected(lock.error());
  const std::string pid(trimSpace(holder));
  return fail(ErrorKind::Exists, "another qova daemon (pid {}) is running on this home", pid.empty() ? "?" : pid);
}

Status runAgent(const Context& ctx, const Logger& log, const platform::Paths& paths) {
  // A thread per connection and per task: without a bound each would get
  // an allocator heap of its own, and the daemon's memory would grow with
  // every burst of requests.
  platform::limitAllocatorArenas();
  if (auto st = paths.EnsureDirs(); !st) return wrap(st.error(), "prepare directories");
  auto cfg = config::LoadOrInit(paths.ConfigFile());
  if (!cfg) return std::unexpected(cfg.error());
  auto st = store::Store::Open(paths.DBFile());
  if (!st) return std::unexpected(st.error());
  std::unique_ptr<store::Store> db = std::move(*st);
  Status result;
  {
    auto agent = agent::Agent::New(*db, log, std::move(*cfg), paths);
    if (!agent) {
      result = std::unexpected(agent.error());
    } else {
      result = (*agent)->Run(ctx);
    }
  }
  // The Agent, its loops and its HTTP server have ended: nothing uses the
  // store any more.
  (void)db->Close();
  return result;
}

program::~program() {
  if (task_.joinable()) (void)Stop();
}

Status program::Start(std::function<void()> onExit) {
  ctx_ = Context::background().withCancel();
  task_ = std::thread([this, ctx = *ctx_, onExit = std::move(onExit)] {
    Status result = runAgent(ctx, log_, paths_);
    if (!result) log_.error(kDaemonFailed, {{"err", result.error().message()}});
    runErr_ = std::move(result);
    onExit();
  });
  return {};
}

Status program::Stop() {
  if (!ctx_) return {};
  ctx_->cancel();
  if (task_.joinable()) task_.join();
  return runErr_;
}

Result<platform::ServiceDefinition> serviceDefinition(const platform::Paths& paths) {
  auto exe = platform::executablePath();
  if (!exe) return std::unexpected(exe.error());
  platform::ServiceDefinition def{
      .Name = std::string(kServiceName),
      .displayName = "QOVA Dezuv",
      .Description = "QOVA Dezuv — all-in-one web server manager (Nginx, Apache, PHP, PostgreSQL).",
      .executable = *exe,
      .arguments = {std::string(kServeCommand)},
      .workingDirectory = {},
      .openFiles = kServiceOpenFiles,
  };
  if (!paths.Home.empty()) {
    def.arguments.push_back("--home");
    def.arguments.push_back(paths.Home);
    if (std::filesystem::path(paths.Home).is_relative()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (!ec) def.workingDirectory = cwd.string();
    }
  }
  return def;
}

Result<BuiltService> buildService(const Logger& log, const platform::Paths& paths, platform::ServiceOptions options) {
  auto def = serviceDefinition(paths);
  if (!def) return std::unexpected(def.error());
  return BuiltService{std::make_unique<platform::Service>(std::move(*def), std::move(options)),
                      std::make_unique<program>(paths, log)};
}

void addServeCmd(Commands& cmds) {
  Globals& g = cmds.globals();
  auto telemetryWord = std::make_shared<std::string>();
  CLI::App* cmd = cmds.add(&cmds.root(), std::string(kServeCommand),
                           "Run the management daemon (control panel + API) in the foreground",
                           "serve starts the QOVA Dezuv daemon: the control-panel web UI and JSON API.\n"
                           "Run it directly for development, or install it as an OS service with\n"
                           "`qova service install` for production.",
                           [&g, telemetryWord](const std::vector<std::string>&) -> Status {
                             Logger log = newLogger(g);
                             platform::Paths paths = resolvePaths(g);
                             // First of all: nothing of the home is touched, and no flag
                             // takes effect, before the lock is ours. A first-run question
                             // waits while holding it.
                             auto homeLock = lockHome(paths);
                             if (!homeLock) return std::unexpected(homeLock.error());
                             ensureTelemetryDecision(*telemetryWord, paths);
                             // Every connection holds a descriptor: the daemon takes all the
                             // open files it may; its children get the usual limit back.
                             (void)platform::raiseOpenFileLimit();
                             // Servers that fork and exit still end up as our children, so
                             // the supervisor reaps them.
                             if (auto st = platform::becomeSubreaper(); !st) {
                               log.warn("cannot collect orphaned processes", {{"err", st.error().message()}});
                             }
                             auto built = buildService(log, paths);
                             if (!built) return std::unexpected(built.error());
                             return built->service->Run(*built->prog);
                           });
  cmd->add_option("--telemetry", *telemetryWord,
                  "first-run telemetry decision for headless installs: on|off (default: prompt if interactive, else "
                  "off)");
}

}  // namespace qova::cli
