// The daemon as a hosted program: one life of the daemon (`runAgent`), the
// `program` that the service host starts and stops, and the service
// definition both `serve` and `service` use.
#pragma once

#include <memory>
#include <thread>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/sysfile.h"

namespace qova::cli {

inline constexpr std::string_view kServiceName = "qova";
// The command word that runs the daemon.
inline constexpr std::string_view kServeCommand = "serve";
inline constexpr std::string_view kDaemonFailed = "daemon exited with error";
// In the run folder: the daemon holds it locked while it lives, with its pid inside.
inline constexpr std::string_view kDaemonLockFile = "qova.lock";
// The open files the installed service may hold: the API's connection cap
// and the daemon's own files, with room to spare.
inline constexpr size_t kServiceOpenFiles = 8192;
static_assert(kServiceOpenFiles >= api::kMaxConnections + api::kReservedFiles);

// Takes the home's daemon lock (run/qova.lock, holding our pid) without
// waiting; "another qova daemon (pid N) is running on this home" (Exists)
// while another process holds it. Only the run folder is made before.
Result<platform::FileLock> lockHome(const platform::Paths& paths);

// One whole life of the daemon: directories ("prepare directories: <cause>"),
// qova.yaml loaded or the default written, the state store opened, the
// Agent built and run until ctx is cancelled or its listener fails. The
// store is closed on every way out once opened, after the Agent has ended.
// REQUIRES: the caller holds the home's lock (lockHome).
Status runAgent(const Context& ctx, const Logger& log, const platform::Paths& paths);

// The adapter between the service host and the daemon.
class program final : public platform::ServiceProgram {
 public:
  program(platform::Paths paths, Logger log) : paths_(std::move(paths)), log_(std::move(log)) {}
  ~program() override;

  // Starts runAgent on its own thread and returns at once. When the daemon
  // ends with an error it logs "daemon exited with error" with `err`.
  Status Start(std::function<void()> onExit) override;
  // Cancels the daemon's context (when started), waits for the thread and
  // returns the daemon's result.
  Status Stop() override;

 private:
  platform::Paths paths_;
  Logger log_;
  std::optional<Context> ctx_;
  std::thread task_;
  Status runErr_;
};

// The service definition of this installation: name "qova", display name,
// description, the running executable with "serve" and, when a home
// override is in force, "--home" and its text as given (a relative home
// also fixes the working folder to the current one, so it keeps meaning the
// same folder). Errors: the executable's path cannot be read.
Result<platform::ServiceDefinition> serviceDefinition(const platform::Paths& paths);

// The first-run decision on the usage report (see telemetry_decision.cpp):
// `word` ("on", "off", ... or empty) decides; else an interactive standard
// input is asked. Saves qova.yaml only when a decision was taken and only
// while none was taken before. Never fails its caller.
void ensureTelemetryDecision(const std::string& word, const platform::Paths& paths);
// Standard input is a console.
bool isInteractiveStdin();

struct BuiltService {
  std::unique_ptr<platform::Service> service;
  std::unique_ptr<program> prog;
};
Result<BuiltService> buildService(const Logger& log, const platform::Paths& paths,
                                  platform::ServiceOptions options = {});

}  // namespace qova::cli
