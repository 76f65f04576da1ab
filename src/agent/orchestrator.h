// The orchestrator as the daemon sees it: the few stack operations the
// daemon calls, behind one interface so that the daemon's own logic can be
// tested against a fake stack. The real one wraps dezuv::Orchestrator.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "components/manager.h"
#include "components/manifest.h"
#include "config/config.h"
#include "database/db.h"
#include "dezuv/dezuv.h"
#include "platform/paths.h"
#include "tune/tune.h"

namespace qova::agent {

// Every operation takes the orchestrator's own lock as dezuv documents;
// callers holding the daemon's `mu` may call them (the lock order is `mu`,
// then the orchestrator's).
class Orchestrator {
 public:
  virtual ~Orchestrator() = default;

  // Starts the stack, or reloads it when it runs. Errors unchanged.
  virtual qova::Status Up(const Context& ctx) = 0;
  // Stops every managed process in reverse start order. Fails, naming them,
  // when processes of the stack are still alive afterwards.
  virtual qova::Status Down() = 0;
  // Renders `cfg` into a scratch folder and runs the servers' own test
  // modes on it; the running stack and the configuration copy stay as they
  // are. `made`: folders the change creates once the check has passed,
  // looked at as they will be (dezuv::Orchestrator::check). Errors: the
  // failing step's.
  virtual qova::Status check(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& made) = 0;
  // Stops the running stack and starts it on the configuration set last,
  // the new configuration checked while the old servers still serve; a
  // stopped stack is started. When the check or the stop fails the stack
  // still runs. Errors unchanged.
  virtual qova::Status restart(const Context& ctx) = 0;
  // "dezuv is not running" when stopped; else regenerates and reloads.
  virtual qova::Status Reload() = 0;
  virtual bool Running() = 0;
  // Replaces the orchestrator's copy of the configuration; starts nothing.
  virtual void SetConfig(const config::Config& cfg) = 0;
  // The stack status report.
  virtual dezuv::Report Status() = 0;
  // A text that changes whenever Status() would answer differently other
  // than in its uptimes; empty when the orchestrator cannot tell (then
  // every report is built afresh).
  virtual std::string statusStamp() { return {}; }
  // Installs every component version the configuration needs; starts
  // nothing. Returns the warnings of what it installed.
  virtual Result<std::vector<std::string>> EnsureComponents(const Context& ctx) = 0;
  // The machine's resources and the sizing for the configured profile.
  virtual std::pair<tune::Resources, tune::Recommendation> Tuning() = 0;
  // (state, pid, uptime) of one supervised process; ("stopped", 0, "") for
  // a name that is not registered. Waits only for the moment of the read.
  virtual std::tuple<std::string, int, std::string> ProcStatus(const std::string& name) = 0;
  // What a worker or cron command starts (dezuv::Orchestrator::ResolveLaunch).
  virtual dezuv::Launch ResolveLaunch(const std::vector<std::string>& command, const std::string& dir,
                                      const std::vector<std::string>& env, const std::string& runtime,
                                      const std::string& site) = 0;
  // Fetches and verifies the signed remote manifest; true when the list of
  // builds changed. Does nothing (false) without an address or key.
  virtual Result<bool> RefreshManifest(const Context& ctx) = 0;
  // --- component versions (the component manager and the update check) ---
  // The build a selector names for this platform: an exact version or a
  // channel; "" is "latest". Read lock of the component manager only.
  virtual std::optional<components::Artifact> resolveComponent(const std::string& component,
                                                               const std::string& selector) = 0;
  // Installs that build afresh (side by side with the others); starts
  // nothing. Errors: the installer's.
  virtual Result<components::Installed> installComponent(const Context& ctx, const components::Artifact& build) = 0;
  // Every build of the component for this platform, newest first, each
  // with whether it is installed.
  virtual std::vector<std::pair<components::Artifact, bool>> componentVersions(const std::string& component) = 0;
  // Active, latest and LTS version of nginx, apache, php and each database
  // engine in use.
  virtual std::vector<dezuv::ComponentUpdate> UpdateInfo() = 0;
  // A process of the component ("php": any PHP FastCGI server) is "failed".
  virtual bool ComponentFailed(const std::string& component) = 0;
  // The version the running stack was started with; empty when stopped.
  virtual std::string runningVersion(const std::string& component) = 0;
  // The server of an enabled engine ("" = the default engine) behind the
  // database interface, for dumps and restores. Errors: the orchestrator's
  // engine selection messages (an engine that is not enabled ...).
  virtual Result<std::unique_ptr<database::DB>> DBManager(const std::string& engine) = 0;
  // Connection facts of Redis and the mail catcher from the orchestrator's
  // configuration copy; they never fail.
  virtual dezuv::RedisInfo RedisInfo() = 0;
  virtual dezuv::MailInfo MailInfo() = 0;
  // Whether the add-on tool catalogue holds a tool of exactly this name.
  virtual bool hasTool(const std::string& name) = 0;
  // Installs one catalogue tool now (nothing for an external or installed
  // one). Errors: "unknown tool \"x\"", the download's or install's.
  virtual qova::Status EnsureTool(const Context& ctx, const std::string& name) = 0;
  // Certificates from the ACME authority for every enabled "acme" site,
  // whatever their freshness: (count obtained, first site's error); "no
  // sites use tls: acme" when there is none (dezuv::Orchestrator::RenewACME).
  virtual std::pair<int, qova::Status> RenewACME() = 0;
  // The same for only the sites whose pair is due; (0, success) when the
  // stack is stopped or nothing is due.
  virtual std::pair<int, qova::Status> renewDueAcme() = 0;
};

// The real orchestrator over the installation (dezuv::Orchestrator::New:
// component manager pointed at the remote manifest, tools manager, template
// renderer, empty supervisor). Its construction errors are returned
// unchanged; nothing is started. Servers that an earlier daemon of this
// installation left running when it died are stopped first (those that
// will not stop are logged).
Result<std::unique_ptr<Orchestrator>> newOrchestrator(const Logger& log, const platform::Paths& paths,
                                                      const config::Config& cfg);

}  // namespace qova::agent
