// The daemon's orchestrator over dezuv::Orchestrator.
#include "agent/orchestrator.h"

namespace qova::agent {
namespace {

class DezuvOrchestrator final : public Orchestrator {
 public:
  explicit DezuvOrchestrator(std::unique_ptr<dezuv::Orchestrator> o) : o_(std::move(o)) {}

  qova::Status Up(const Context& ctx) override {
    // The daemon shows no download progress: the reports are dropped.
    return o_->Up(ctx, [](const std::string&, int64_t, int64_t) {});
  }
  qova::Status Down() override { return o_->Down(); }
  qova::Status check(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& made) override {
    return o_->check(ctx, cfg, made);
  }
  qova::Status restart(const Context& ctx) override { return o_->restart(ctx); }
  qova::Status Reload() override { return o_->Reload(); }
  bool Running() override { return o_->Running(); }
  void SetConfig(const config::Config& cfg) override { o_->SetConfig(cfg); }
  dezuv::Report Status() override { return o_->Status(); }
  std::string statusStamp() override { return o_->statusStamp(); }
  // The locked form: a provisioning run must not overlap a start or a
  // configuration change.
  Result<std::vector<std::string>> EnsureComponents(const Context& ctx) override {
    return o_->ensureComponentsLocked(ctx, nullptr);
  }
  std::pair<tune::Resources, tune::Recommendation> Tuning() override { return o_->Tuning(); }
  Result<bool> RefreshManifest(const Context& ctx) override { return o_->RefreshManifest(ctx); }
  std::tuple<std::string, int, std::string> ProcStatus(const std::string& name) override {
    return o_->ProcStatus(name);
  }
  dezuv::Launch ResolveLaunch(const std::vector<std::string>& command, const std::string& dir,
                              const std::vector<std::string>& env, const std::string& runtime,
                              const std::string& site) override {
    return o_->ResolveLaunch(command, dir, env, runtime, site);
  }
  Result<std::unique_ptr<database::DB>> DBManager(const std::string& engine) override { return o_->DBManager(engine); }
  std::optional<components::Artifact> resolveComponent(const std::string& component,
                                                       const std::string& selector) override {
    return o_->Components().Resolve(component, selector.empty() ? "latest" : selector);
  }
  Result<components::Installed> installComponent(const Context& ctx, const components::Artifact& build) override {
    return o_->Components().Install(ctx, nullptr, build);
  }
  std::vector<std::pair<components::Artifact, bool>> componentVersions(const std::string& component) override {
    std::vector<std::pair<components::Artifact, bool>> out;
    for (auto& build : o_->Components().Versions(component)) {
      bool installed = o_->Components().IsInstalled(build);
      out.emplace_back(std::move(build), installed);
    }
    return out;
  }
  std::vector<dezuv::ComponentUpdate> UpdateInfo() override { return o_->UpdateInfo(); }
  bool ComponentFailed(const std::string& component) override { return o_->ComponentFailed(component); }
  std::string runningVersion(const std::string& component) override { return o_->runningVersion(component); }
  dezuv::RedisInfo RedisInfo() override { return o_->RedisInfo(); }
  dezuv::MailInfo MailInfo() override { return o_->MailInfo(); }
  bool hasTool(const std::string& name) override { return o_->Tools().Find(name).has_value(); }
  qova::Status EnsureTool(const Context& ctx, const std::string& name) override { return o_->EnsureTool(ctx, name); }
  std::pair<int, qova::Status> RenewACME() override { return o_->RenewACME(); }
  std::pair<int, qova::Status> renewDueAcme() override { return o_->renewDueAcme(); }

 private:
  std::unique_ptr<dezuv::Orchestrator> o_;
};

}  // namespace

Result<std::unique_ptr<Orchestrator>> newOrchestrator(const Logger& log, const platform::Paths& paths,
                                                      const config::Config& cfg) {
  auto o = dezuv::Orchestrator::New(paths, cfg, log);
  if (!o) return std::unexpected(o.error());
  if (auto st = (*o)->stopLeftovers(); !st)
    log.error("servers of an earlier daemon are still running", {{"err", st.error().message()}});
  return std::unique_ptr<Orchestrator>(std::make_unique<DezuvOrchestrator>(std::move(*o)));
}

}  // namespace qova::agent
