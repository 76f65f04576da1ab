// Component and tool provisioning before a start or reload: every build and
// tool the configuration needs is installed, in a fixed order.
#include <filesystem>

#include "base/text.h"
#include "dezuv/dezuv.h"
#include "platform/platform.h"

namespace qova::dezuv {

namespace {

// The installer's callback for one component, or none without a ProgressFunc.
components::Progress progressFor(const ProgressFunc& progress, const std::string& name) {
  // The installer gets a null callback here, because a wrapper around an empty function would
  // throw when called.
  if (!progress) return nullptr;
  // Both values are captured by copy, so the callback does not depend on the caller's arguments
  // staying alive.
  return [progress, name](int64_t done, int64_t total) { progress(name, done, total); };
}

}  // namespace

Result<std::vector<std::string>> Orchestrator::EnsureComponents(const Context& ctx, const ProgressFunc& progress) {
  // What is installed may change meanwhile: the report resolves again after.
  struct Forget {
    Orchestrator* o;
    // Being a destructor, this also runs on the error returns, where earlier installs may already
    // have changed what is present.
    ~Forget() { o->forgetFacts(); }
  } forget{this};
  std::vector<std::string> warnings;
  // A failed install ends the whole run with the context in front of its error. A warning is only
  // collected, and the run goes on to the next component.
  auto install = [&](const std::string& name, const components::Artifact& a,
                     const std::string& context) -> qova::Status {
    auto installed = cm_->EnsureInstalled(ctx, progressFor(progress, name), a);
    if (!installed) return wrap(installed.error(), "{}", context);
    if (!installed->warning.empty()) warnings.push_back(std::move(installed->warning));
    return {};
  };

  auto nginx = nginxArtifact();
  if (!nginx) return std::unexpected(nginx.error());
  if (auto st = install("nginx", *nginx, "install nginx"); !st) return std::unexpected(st.error());

  // Apache is installed under the same condition that makes registerSpecs start it, so a
  // configuration without hybrid sites never fetches it.
  if (anyHybrid()) {
    auto apache = apacheArtifact();
    if (!apache) return std::unexpected(apache.error());
    if (auto st = install("apache", *apache, "install apache"); !st) return std::unexpected(st.error());
  }

  auto php = planPHP();
  if (!php) return std::unexpected(php.error());
  // Each version is installed separately, but all of them report progress under the name "php";
  // only the error text tells which version failed.
  for (const auto& version : php->Versions) {
    if (auto st = install("php", php->buildByVersion.at(version), "install php " + version); !st)
      return std::unexpected(st.error());
  }

  for (const auto& engine : cfg_.Database.EnabledEngines()) {
    std::string component = dbComponentFor(engine);
    auto a = dbBuild(component);
    if (!a) return std::unexpected(a.error());
    if (auto st = install(component, *a, "install " + component); !st) return std::unexpected(st.error());
  }

  if (cfg_.Redis.Enabled) {
    auto a = cm_->Resolve("redis", "");
    if (!a) return fail("no redis build on {}/{}", platform::kOS, platform::kArch);
    if (auto st = install("redis", *a, "install redis"); !st) return std::unexpected(st.error());
  }
  if (cfg_.Mail.Enabled) {
    auto a = cm_->Resolve("mailpit", "");
    if (!a) return fail("no mailpit build on {}/{}", platform::kOS, platform::kArch);
    if (auto st = install("mailpit", *a, "install mailpit"); !st) return std::unexpected(st.error());
  }
  if (auto st = ensureTools(ctx); !st) return std::unexpected(st.error());
  return warnings;
}

Result<std::vector<std::string>> Orchestrator::ensureComponentsLocked(const Context& ctx,
                                                                      const ProgressFunc& progress) {
  // EnsureComponents takes no lock in its own body, so callers that do not hold mu_ come through
  // here. The lock is kept until the last install ends, and other users of mu_ wait that long.
  std::lock_guard lock(mu_);
  return EnsureComponents(ctx, progress);
}

qova::Status Orchestrator::ensureTools(const Context& ctx) {
  for (const auto& state : cfg_.Tools) {
    if (!state.Enabled) continue;
    auto tool = tm_.Find(state.Name);
    // Names that are not found are passed over here, so a leftover entry in the configuration does
    // not stop a start. EnsureTool reports the same case as NotFound.
    if (!tool || tool->Kind == tools::kKindExternal || tm_.IsInstalled(*tool)) continue;
    if (auto st = tm_.Install(ctx, *tool); !st) return wrap(st.error(), "install tool {}", tool->Name);
  }
  return {};
}

qova::Status Orchestrator::EnsureTool(const Context& ctx, const std::string& name) {
  auto tool = tm_.Find(name);
  if (!tool) return fail(ErrorKind::NotFound, "unknown tool {}", quote(name));
  if (tool->Kind == tools::kKindExternal || tm_.IsInstalled(*tool)) return {};
  auto st = tm_.Install(ctx, *tool);
  // Runs whether or not the install succeeded, since a failed one may have left changes behind.
  // The early returns above skip it because nothing was touched.
  forgetFacts();
  return st;
}

// An empty result means that no managed build is available and is not treated as an error, so
// callers can fall back to a system program. An empty selector asks for "latest".
std::string Orchestrator::managedExe(const std::string& component, const std::string& selector) {
  auto a = cm_->Resolve(component, selector.empty() ? "latest" : selector);
  if (!a) return "";
  // The background context carries no deadline or cancellation from the caller, so an install
  // started here runs until it finishes or fails by itself.
  if (auto st = cm_->EnsureInstalled(Context::background(), nullptr, *a); !st) {
    log_.warn(fmt::format("managed {} unavailable; will try system {}", component, component),
              {{"err", st.error().message()}});
    return "";
  }
  return cm_->ExePath(*a);
}

std::string Orchestrator::managedPythonExe(const std::string& selector) { return managedExe("python", selector); }

std::string Orchestrator::managedNodeBin(const std::string& selector) {
  std::string exe = managedExe("node", selector);
  // An executable at "/x/bin/node" gives "/x/bin". The empty string is passed through unchanged so
  // that callers can still recognise a missing build.
  return exe.empty() ? "" : std::filesystem::path(exe).parent_path().string();
}

std::string Orchestrator::managedRubyBin(const std::string& selector) {
  std::string exe = managedExe("ruby", selector);
  return exe.empty() ? "" : std::filesystem::path(exe).parent_path().string();
}

}  // namespace qova::dezuv
