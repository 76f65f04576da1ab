// App runtimes at every start: the interpreter of each proxy site's app and
// its declared dependencies (virtual environment and requirements, npm
// packages, bundled gems), installed again only when their declaration
// changed. Package tools run lifecycle scripts from the packages they
// fetch, so when the daemon is root they run as the app folder's owner.
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "appdeps/appdeps.h"
#include "base/text.h"
#include "dezuv/dezuv.h"
#include "nodert/nodert.h"
#include "platform/account.h"
#include "platform/beneath.h"
#include "platform/platform.h"
#include "pyenv/pyenv.h"
#include "rubyrt/rubyrt.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

namespace {

// Folders in the data folder, one subfolder per site.
constexpr std::string_view kVenvs = "venvs";
constexpr std::string_view kGems = "gems";
constexpr std::string_view kRuntimes = "runtimes";
// Home folders of the accounts that site code runs as.
constexpr std::string_view kHomes = "homes";

}  // namespace

std::string Orchestrator::venvDir(const std::string& site) const {
  return platform::joinPath(platform::joinPath(paths_.Data, kVenvs), site);
}
std::string Orchestrator::gemDir(const std::string& site) const {
  return platform::joinPath(platform::joinPath(paths_.Data, kGems), site);
}
std::string Orchestrator::runtimeStateDir(const std::string& site) const {
  return platform::joinPath(platform::joinPath(paths_.Data, kRuntimes), site);
}

std::string Orchestrator::appWorkdir(const config::Site& site) {
  return site.App && !site.App->Dir.empty() ? site.App->Dir : site.Root;
}

const config::Site* Orchestrator::siteByName(const std::string& name) const {
  for (const auto& s : cfg_.Sites) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

platform::RunAs Orchestrator::appAccount() const {
  if (runAs_.empty()) return {};
  const std::string& account = runAs_;
  platform::RunAs as{.user = account};
  // Package tools and apps write caches under HOME; the daemon's own (root's)
  // is not theirs to write.
  std::string home = platform::joinPath(platform::joinPath(paths_.Data, kHomes), account);
  if (auto st = platform::handOver(home, account, platform::PathKind::Folder); st) {
    as.env.push_back("HOME=" + home);
  } else {
    log_.warn("no home folder for the app account", {{"account", account}, {"err", st.error().message()}});
  }
  return as;
}

qova::Status Orchestrator::prepareRuntimes(const Context& ctx) {
  for (const auto& site : cfg_.Sites) {
    if (!site.Enabled || site.Engine != config::kEngineProxy || !site.App) continue;
    const auto& app = *site.App;
    const std::string dir = appWorkdir(site);
    const std::string& name = site.Name;
    if (app.Runtime != "node" && app.Runtime != "ruby" && app.Runtime != "python") continue;
    platform::RunAs as = appAccount();
    // Folders that the package tools fill belong to the account they run as.
    auto own = [&](const std::string& folder) -> qova::Status {
      if (as.user.empty()) return {};
      return platform::handOver(folder, as.user, platform::PathKind::Folder);
    };
    // In an app folder that root owns, the service account may write only
    // what its package tool writes there: the folder is not given away.
    // The folder is opened once and each entry made or handed over beneath
    // it, on its own descriptor, never through a link.
    auto ownInApp = [&](std::initializer_list<std::pair<std::string_view, platform::PathKind>> paths) -> qova::Status {
      if (as.user.empty()) return {};
      auto app = platform::fs::RootFolder::open(dir);
      if (!app) return std::unexpected(app.error());
      auto self = app->stat("");
      if (!self || !*self || (*self)->uid != 0) return {};
      auto acc = platform::lookupAccount(as.user);
      if (!acc) return std::unexpected(acc.error());
      const platform::fs::Owner owner{.uid = acc->uid, .gid = acc->gid};
      for (const auto& [rel, kind] : paths) {
        auto facts = app->stat(rel);
        if (!facts) return std::unexpected(facts.error());
        if (kind == platform::PathKind::Folder) {
          // An existing folder keeps its mode.
          const unsigned mode = *facts && (*facts)->folder() ? (*facts)->perm : 0755;
          if (auto st = app->makeFolder(rel, mode, owner); !st) return st;
          continue;
        }
        if (!*facts) {
          auto st = app->writeFile(rel, "", {.mode = 0644, .owner = owner, .existing = platform::fs::Existing::Keep});
          if (st || st.error().kind() != ErrorKind::Exists) {
            if (!st) return st;
            continue;
          }
        }
        if (auto st = app->setOwner(rel, owner); !st) return st;
      }
      return {};
    };

    if (app.Runtime == "node") {
      std::string folder = managedNodeBin(app.Python);
      if (auto node = nodert::ResolveNode(folder); !node) return wrap(node.error(), "site {}", quote(name));
      std::string stamp = platform::joinPath(runtimeStateDir(name), nodert::kStampFile);
      if (appdeps::fileExists(platform::joinPath(dir, "package.json"))) {
        if (auto st = ownInApp(
                {{"node_modules", platform::PathKind::Folder}, {"package-lock.json", platform::PathKind::File}});
            !st) {
          return wrap(st.error(), "site {}: npm install", quote(name));
        }
      }
      if (auto st = nodert::EnsureDeps(ctx, dir, folder, stamp, as); !st) {
        return wrap(st.error(), "site {}: npm install", quote(name));
      }
      log_.info("node runtime ready", {{"site", name}, {"dir", dir}});
    } else if (app.Runtime == "ruby") {
      std::string folder = managedRubyBin(app.Python);
      if (auto ruby = rubyrt::ResolveRuby(folder); !ruby) return wrap(ruby.error(), "site {}", quote(name));
      std::string stamp = platform::joinPath(runtimeStateDir(name), rubyrt::kStampFile);
      if (rubyrt::HasGemfile(dir)) {
        qova::Status st = own(gemDir(name));
        if (st) st = ownInApp({{"Gemfile.lock", platform::PathKind::File}});
        if (!st) return wrap(st.error(), "site {}: bundle install", quote(name));
      }
      if (auto st = rubyrt::EnsureDeps(ctx, dir, gemDir(name), folder, stamp, as); !st) {
        return wrap(st.error(), "site {}: bundle install", quote(name));
      }
      log_.info("ruby runtime ready", {{"site", name}, {"dir", dir}});
    } else {
      auto python = pyenv::ResolveInterpreter(managedPythonExe(app.Python));
      if (!python) return wrap(python.error(), "site {}", quote(name));
      std::string venv = venvDir(name);
      if (auto st = own(venv); !st) return wrap(st.error(), "site {}: create venv", quote(name));
      if (auto st = pyenv::EnsureVenv(ctx, *python, venv, as); !st) {
        return wrap(st.error(), "site {}: create venv", quote(name));
      }
      if (!app.Requirements.empty()) {
        std::string reqs =
            fs::path(app.Requirements).is_absolute() ? app.Requirements : platform::joinPath(dir, app.Requirements);
        if (auto st = pyenv::EnsureRequirements(ctx, venv, reqs, as); !st) {
          return wrap(st.error(), "site {}: install requirements", quote(name));
        }
      }
      log_.info("python runtime ready", {{"site", name}, {"venv", venv}, {"python", *python}});
    }
  }
  return {};
}

}  // namespace qova::dezuv
