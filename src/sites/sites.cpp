#include "sites/sites.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "platform/fs.h"
#include "sites/scaffold.h"

namespace qova::sites {

namespace {

constexpr std::string_view kDefaultDomainSuffix = ".local";

// The path made absolute against the working directory and cleaned.
Result<std::string> absoluteClean(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return fail(ErrorKind::Other, "absolute path of {}: {}", quote(path), ec.message());
  return cleanPath(abs.string());
}

config::Site buildSite(const AddOptions& opts, std::string root) {
  config::Site site;
  site.Name = opts.Name;
  site.Domains =
      opts.Domains.empty() ? std::vector<std::string>{opts.Name + std::string(kDefaultDomainSuffix)} : opts.Domains;
  site.Root = std::move(root);
  site.Engine = config::EngineMode(opts.Engine.empty() ? std::string(config::kEngineHybrid) : opts.Engine);
  site.PHPVersion = opts.PHPVersion;
  site.DBEngine = opts.DBEngine;
  site.TLS.Mode = config::TLSMode(opts.TLS.empty() ? std::string(config::kTlsOff) : opts.TLS);
  site.TLS.Email = opts.TLSEmail;
  site.Enabled = true;
  if (site.Engine == config::kEngineProxy) {
    config::AppSpec app;
    app.Command = opts.AppCommand;
    app.Port = opts.AppPort;
    if (!opts.AppDir.empty()) {
      auto dir = absoluteClean(opts.AppDir);
      app.Dir = dir ? *dir : opts.AppDir;
    }
    app.Env = opts.AppEnv;
    app.Runtime = opts.AppRuntime;
    app.Requirements = opts.AppRequirements;
    app.Python = opts.AppPython;
    site.App = std::move(app);
  }
  return site;
}

}  // namespace

const config::Site* Get(const config::Config& cfg, std::string_view name) {
  for (const config::Site& site : cfg.Sites) {
    if (site.Name == name) return &site;
  }
  return nullptr;
}

Result<config::Site> Add(config::Config& cfg, const std::string& wwwDir, const AddOptions& opts) {
  if (isBlank(opts.Name)) return fail(ErrorKind::Invalid, "site name is required");
  if (Get(cfg, opts.Name) != nullptr) return fail(ErrorKind::Exists, "site {} already exists", quote(opts.Name));

  std::string root = isBlank(opts.Root) ? (std::filesystem::path(wwwDir) / opts.Name).string() : opts.Root;
  auto absRoot = absoluteClean(root);
  if (!absRoot) return std::unexpected(absRoot.error());
  config::Site site = buildSite(opts, std::move(*absRoot));

  // The check runs on a copy, and before anything touches the disk, so a
  // refused site leaves neither the configuration nor a folder behind.
  config::Config candidate = cfg;
  candidate.Sites.push_back(site);
  if (auto st = candidate.Validate(); !st) return std::unexpected(st.error());

  if (opts.Scaffold) {
    if (site.Engine == config::kEngineProxy) {
      if (auto st = platform::fs::makeDirs(site.Root, 0755); !st) return wrap(st.error(), "create app dir");
    } else {
      bool dev = cfg.Profile.empty() || cfg.Profile == config::kProfileDev;
      if (auto st = scaffold(site.Root, dev); !st) return wrap(st.error(), "scaffold docroot");
    }
  }
  cfg.Sites.push_back(site);
  return site;
}

Status Remove(config::Config& cfg, std::string_view name) {
  auto it = std::find_if(cfg.Sites.begin(), cfg.Sites.end(), [&](const config::Site& s) { return s.Name == name; });
  if (it == cfg.Sites.end()) return fail(ErrorKind::NotFound, "site {} not found", quote(name));
  cfg.Sites.erase(it);
  return {};
}

}  // namespace qova::sites
