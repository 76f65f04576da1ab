/*
 * Turns add-site options into a site record and edits the site list held in memory. Add fills in
 * defaults, tries the record on a copy of the configuration, writes starter files if asked, and
 * appends to the real list last, so an early return leaves the list as it was. checkRootForWrite
 * judges a root twice, first by its text and then by where its links lead, using the same
 * placement rules both times. Nothing here takes a lock, and the state lives in the configuration
 * passed in.
 */
#include "sites/sites.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "platform/account.h"
#include "platform/beneath.h"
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

// Fills in defaults but refuses nothing; Add leaves judging the values to Validate. A site named
// "blog" with no other options gets the domain "blog.local", the hybrid engine and TLS off.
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
  // Compared after the default is filled in, so an empty engine counts as hybrid. For engines
  // other than proxy the app options are dropped.
  if (site.Engine == config::kEngineProxy) {
    config::AppSpec app;
    app.Command = opts.AppCommand;
    app.Port = opts.AppPort;
    if (!opts.AppDir.empty()) {
      auto dir = absoluteClean(opts.AppDir);
      // buildSite cannot return an error, so a folder that cannot be made absolute keeps the text
      // it was given.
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

// The administrator's home: only root may enter it, so the web account
// could never serve a site there, and files written there act as root's.
constexpr std::string_view kAdminHome = "/root";

// The lexical checks of a root that the daemon writes into.
Status checkPlacement(std::string_view root, const config::InstallFolders& folders) {
  if (auto st = config::checkRoot(root); !st) return st;
  const std::string clean = cleanPath(root);
  // The added slash limits the match to whole path components: "/root/x" is refused, while
  // "/rooted" passes this test.
  if (clean == kAdminHome || clean.starts_with(std::string(kAdminHome) + "/")) {
    return fail(ErrorKind::Invalid,
                "root {} lies in the administrator's home folder {} (choose a folder of its own, such as one under "
                "/srv)",
                quote(root), quote(kAdminHome));
  }
  return config::checkRootPlacement(root, folders);
}

// The installation's folders with their links followed, for comparing a
// root whose links were followed too.
config::InstallFolders resolvedFolders(const config::InstallFolders& folders) {
  // An empty entry stays empty, and one that cannot be resolved keeps its configured text, so the
  // comparison still has a path to work with.
  auto resolve = [](const std::string& dir) {
    if (dir.empty()) return dir;
    std::error_code ec;
    std::string out = std::filesystem::weakly_canonical(dir, ec).string();
    return ec ? dir : out;
  };
  return {resolve(folders.Config), resolve(folders.Data), resolve(folders.Log), resolve(folders.www)};
}

}  // namespace

// Compares byte for byte, so "Blog" and "blog" are different names, also for the duplicate check
// in Add.
const config::Site* Get(const config::Config& cfg, std::string_view name) {
  for (const config::Site& site : cfg.Sites) {
    if (site.Name == name) return &site;
  }
  return nullptr;
}

Result<config::Site> Add(config::Config& cfg, const std::string& wwwDir, const AddOptions& opts) {
  if (isBlank(opts.Name)) return fail(ErrorKind::Invalid, "site name is required");
  if (Get(cfg, opts.Name) != nullptr) return fail(ErrorKind::Exists, "site {} already exists", quote(opts.Name));

  // With "/srv/www" as the web folder, a site "blog" without a root gets "/srv/www/blog". A given
  // root that is relative is taken from the working directory instead.
  std::string root = isBlank(opts.Root) ? (std::filesystem::path(wwwDir) / opts.Name).string() : opts.Root;
  auto absRoot = absoluteClean(root);
  if (!absRoot) return std::unexpected(absRoot.error());
  config::Site site = buildSite(opts, std::move(*absRoot));

  // The check runs on a copy, and before anything touches the disk, so a
  // refused site leaves neither the configuration nor a folder behind.
  config::Config candidate = cfg;
  candidate.Sites.push_back(site);
  if (auto st = candidate.Validate(); !st) return std::unexpected(st.error());

  // Runs before the append, so a scaffold error returns while the list still lacks the site.
  if (opts.Scaffold) {
    if (auto st = scaffoldSite(cfg, site); !st) return std::unexpected(st.error());
  }
  cfg.Sites.push_back(site);
  return site;
}

// For a proxy site, opening the root is the whole job: the call creates the folder when missing,
// and the opened handle is dropped at once.
Status scaffoldSite(const config::Config& cfg, const config::Site& site) {
  if (site.Engine == config::kEngineProxy) {
    if (auto st = platform::fs::RootFolder::open(site.Root, true, 0755); !st) return wrap(st.error(), "create app dir");
    return {};
  }
  bool dev = cfg.Profile.empty() || cfg.Profile == config::kProfileDev;
  if (auto st = scaffold(site.Root, dev); !st) return wrap(st.error(), "scaffold docroot");
  return {};
}

Status checkRootForWrite(const std::string& root, const config::InstallFolders& folders, const std::string& account) {
  if (auto st = checkPlacement(root, folders); !st) return st;
  // A link on the way decides where the files really go.
  std::error_code ec;
  // Follows links in the part of the path that exists and appends the rest as text, so a root not
  // yet created still resolves.
  const std::string resolved = std::filesystem::weakly_canonical(root, ec).string();
  if (ec) return fail(sysError(fmt::format("resolve root {}", quote(root)), ec.value()));
  // If "/srv/x" links to "/root/y", the first check passes and this one refuses it. The
  // installation's folders are resolved as well, since a resolved root compared with an unresolved
  // folder could miss an overlap.
  if (resolved != cleanPath(root)) {
    if (auto st = checkPlacement(resolved, resolvedFolders(folders)); !st) {
      return wrap(st.error(), "root {} leads to {}", quote(root), quote(resolved));
    }
  }
  if (!account.empty()) {
    if (auto st = platform::checkTraversableSoFar(root, account); !st) return wrap(st.error(), "root {}", quote(root));
  }
  return {};
}

Status Remove(config::Config& cfg, std::string_view name) {
  // Only the first match is erased; later sites move up one place, so pointers obtained from Get
  // must not be kept across this call.
  auto it = std::find_if(cfg.Sites.begin(), cfg.Sites.end(), [&](const config::Site& s) { return s.Name == name; });
  if (it == cfg.Sites.end()) return fail(ErrorKind::NotFound, "site {} not found", quote(name));
  cfg.Sites.erase(it);
  return {};
}

}  // namespace qova::sites
