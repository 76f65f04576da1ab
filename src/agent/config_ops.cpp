// The configuration operations and the three steps they share: every change
// runs check, change, validate, save, audit and restart under `mu`, and a
// refused change leaves the live configuration as it was.
#include <chrono>
#include <filesystem>
#include <utility>

#include "agent/agent.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/beneath.h"
#include "platform/platform.h"
#include "transfer/url.h"

namespace qova::agent {
Status Agent::setSelectorLocked(const std::string& component, const std::string& value) {
  const config::VersionSelector* s = config::findVersionSelector(component);
  if (!s || !s->switchable) {
    return fail(ErrorKind::Invalid, "unknown component {} (want php|nginx|apache|postgres)", quote(component));
  }
  cfg_.Server.*s->field = value;
  return {};
}

Result<std::string> Agent::selectorLocked(const std::string& component) const {
  const config::VersionSelector* s = config::findVersionSelector(component);
  if (!s || !s->switchable) {
    return fail(ErrorKind::Invalid, "unknown component {} (want php|nginx|apache|postgres)", quote(component));
  }
  return cfg_.Server.*s->field;
}

Status Agent::persistLocked() {
  if (auto st = checkChangeLocked({}); !st) return st;
  return saveLocked();
}

Status Agent::checkChangeLocked(const std::vector<std::string>& made) {
  // With the stack running, a configuration its servers refuse must not
  // replace one that serves: test it in a scratch folder first.
  if (orch_->Running()) {
    if (auto st = orch_->check(Context::background(), cfg_, made); !st) {
      return wrap(st.error(), "check new configuration");
    }
  }
  return {};
}

Status Agent::saveLocked() {
  std::string written;
  if (auto st = config::Save(paths_.ConfigFile(), cfg_, &written); !st) return wrap(st.error(), "save config");
  if (!unknownKeys_.empty()) {
    log_.warn("qova.yaml saved without keys it does not define", {{"keys", join(unknownKeys_, " ")}});
    unknownKeys_.clear();
  }
  auto before = config::loadText(paths_.ConfigFile(), fileText_);
  previous_ = before ? std::optional<config::Config>(*before) : std::nullopt;
  fileText_ = std::move(written);
  noteConfigChangeLocked();
  // The consensus keeps its own copy of the id and priority, so that votes
  // and appends never wait for this lock.
  fleet::Identity me = controllerIdentity(cfg_);
  consensus_->setIdentity(me.id, me.priority);
  return {};
}

Status Agent::restartIfRunningLocked() {
  // The roll-back target belongs to this operation's save only.
  std::optional<config::Config> previous = std::exchange(previous_, std::nullopt);
  orch_->SetConfig(cfg_);
  if (!orch_->Running()) return {};
  auto st = orch_->restart(Context::background());
  if (st) return {};
  const std::string cause = st.error().message();
  log_.error(kRestartFailed, {{"err", cause}});
  // Still running: the new configuration was refused, or the stop did not
  // finish, before anything of it started.
  if (!previous || orch_->Running()) return wrap(st.error(), "{}", kRestartFailed);

  // Sites must not stay down because of a change: go back to what ran.
  cfg_ = *previous;
  noteConfigChangeLocked();
  std::string written;
  if (auto saved = config::Save(paths_.ConfigFile(), cfg_, &written); saved) {
    fileText_ = std::move(written);
  } else {
    log_.error("restore previous config", {{"err", saved.error().message()}});
  }
  fleet::Identity me = controllerIdentity(cfg_);
  consensus_->setIdentity(me.id, me.priority);
  orch_->SetConfig(cfg_);
  auto again = orch_->Up(Context::background());
  audit("config.rollback", cause);
  if (!again) {
    log_.error("previous configuration did not start either", {{"err", again.error().message()}});
    return fail(ErrorKind::Invalid, "{}: {} (the previous configuration was restored but did not start either: {})",
                kRestartFailed, cause, again.error().message());
  }
  log_.info("previous configuration restored and started");
  return fail(ErrorKind::Invalid, "{}: {} (the previous configuration was restored and started again)", kRestartFailed,
              cause);
}

Status Agent::syncFromFileLocked() {
  // Gone or unreadable: nothing to pick up; the next save writes the live
  // configuration there again (or reports why it cannot).
  auto info = platform::fs::statPath(paths_.ConfigFile());
  if (!info) {
    fileStamp_.reset();
    return {};
  }
  // Stamped before the read: an edit landing during the read moves the
  // times again and is read at the next check.
  const FileStamp stamp{info->device, info->inode, info->size, info->mtime, info->ctime};
  if (fileStamp_ == stamp) {
    if (fileError_) return std::unexpected(*fileError_);
    return {};
  }
  auto text = readFile(paths_.ConfigFile());
  if (!text) {
    fileStamp_.reset();
    return {};
  }
  fileStamp_ = stamp;
  fileError_.reset();
  if (*text == fileText_) return {};
  std::vector<std::string> unknown;
  auto loaded = config::loadText(paths_.ConfigFile(), *text, &unknown);
  if (!loaded) {
    fileError_ = loaded.error();
    return std::unexpected(loaded.error());
  }
  const config::InstallFolders own = ownFolders();
  for (const auto& site : loaded->Sites) {
    if (auto st = config::checkRootPlacement(site.Root, own); !st) {
      fileError_ =
          Error::wrap(fmt::format("invalid config {}: site {}", paths_.ConfigFile(), quote(site.Name)), st.error());
      return std::unexpected(*fileError_);
    }
  }
  log_.info("qova.yaml changed on disk; loaded it");
  for (const auto& key : unknown) log_.warn("qova.yaml: unknown key ignored", {{"key", key}});
  unknownKeys_ = std::move(unknown);
  cfg_ = std::move(*loaded);
  fileText_ = std::move(*text);
  noteConfigChangeLocked();
  previous_.reset();
  fleet::Identity me = controllerIdentity(cfg_);
  consensus_->setIdentity(me.id, me.priority);
  orch_->SetConfig(cfg_);
  return {};
}

Status Agent::syncFromFile() {
  std::lock_guard lock(mu_);
  return syncFromFileLocked();
}

void Agent::syncForReadLocked() {
  auto st = syncFromFileLocked();
  if (st) {
    readSyncError_.clear();
    return;
  }
  if (st.error().message() == readSyncError_) return;
  readSyncError_ = st.error().message();
  log_.warn("qova.yaml is invalid; serving the live configuration", {{"err", readSyncError_}});
}

void Agent::noteConfigChangeLocked() {
  ++configGen_;
  cronWake_.ring();
}

std::string Agent::statusStamp() {
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    syncForReadLocked();
    gen = configGen_;
  }
  std::string orch = orch_->statusStamp();
  if (orch.empty()) return {};
  // Uptimes are shown in whole seconds: a reply holds for the rest of the
  // second it was built in.
  const auto second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch());
  return fmt::format("{}.{}@{}", gen, orch, second.count());
}

void Agent::noteFileAtStart() {
  std::lock_guard lock(mu_);
  auto text = readFile(paths_.ConfigFile());
  if (!text) return;
  std::vector<std::string> unknown;
  (void)config::loadText(paths_.ConfigFile(), *text, &unknown);
  for (const auto& key : unknown) log_.warn("qova.yaml: unknown key ignored", {{"key", key}});
  unknownKeys_ = std::move(unknown);
  fileText_ = std::move(*text);
}

std::string Agent::firstMissingFolder(const std::string& dir) {
  std::string missing;
  for (std::string at = cleanPath(dir);;) {
    auto info = platform::fs::lstatPath(at);
    if (info || info.error().kind() != ErrorKind::NotFound) break;
    missing = at;
    std::string up = platform::fs::parentDir(at);
    if (up == at) break;
    at = std::move(up);
  }
  return missing;
}

config::InstallFolders Agent::ownFolders() const { return {paths_.Config, paths_.Data, paths_.Log, paths_.WWWDir()}; }

Status Agent::checkSiteRoot(const std::string& root) const {
  const std::string account = platform::isRoot() ? std::string(platform::kWebAccount) : std::string();
  return sites::checkRootForWrite(root, ownFolders(), account);
}

Status Agent::checkSiteHosts(const config::Config& incoming) {
  auto reserved = config::reservedHosts(incoming.Panel.Listen);
  if (!reserved) return std::unexpected(reserved.error());
  if (auto running = config::reservedHosts(snapshot().Panel.Listen)) reserved->names.merge(running->names);
  auto urlHost = [](const std::string& url) {
    auto parts = transfer::parseUrl(url);
    return parts ? parts->host : std::string();
  };
  auto nodes = registry_->exportNodes();
  if (!nodes) return std::unexpected(nodes.error());
  for (const auto& n : *nodes) {
    reserved->add(urlHost(n.url), fmt::format("it is the host of node {}'s address", quote(n.name)));
  }
  for (const auto& p : registry_->listPeers()) {
    reserved->add(urlHost(p.url), fmt::format("it is the host of peer {}'s address", quote(p.name)));
  }
  for (const auto& site : incoming.Sites) {
    for (const auto& domain : site.Domains) {
      if (auto st = config::checkSiteHost(domain, *reserved, site.Name); !st) {
        return wrap(st.error(), "site {}", quote(site.Name));
      }
    }
  }
  return {};
}

void Agent::audit(std::string_view action, std::string_view detail) {
  // An audit row that cannot be written never changes the operation's result.
  (void)store_.AddAudit(kActorAPI, action, detail);
}

Result<config::Site> Agent::addSite(sites::AddOptions options) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return std::unexpected(st.error());
  // The starter files are written as root, so only once the site is
  // accepted: checked, valid and saved.
  options.Scaffold = false;
  if (!options.Root.empty()) {
    // The daemon's own working folder means nothing to the caller: a
    // relative root is made absolute by the client, never here.
    if (!std::filesystem::path(options.Root).is_absolute()) {
      return fail(ErrorKind::Invalid, "site root {} is not an absolute path", quote(options.Root));
    }
    if (auto st = checkSiteRoot(options.Root); !st) return std::unexpected(st.error());
  }
  auto before = cfg_.Sites;
  auto site = sites::Add(cfg_, paths_.WWWDir(), options);
  if (!site) return std::unexpected(site.error());
  auto undo = [&](const Error& cause) {
    cfg_.Sites = before;
    return std::unexpected(cause);
  };
  // The root as stored (a default one included) is what gets written.
  if (auto st = checkSiteRoot(site->Root); !st) return undo(st.error());
  // The servers' check sees the root as the steps below will make it.
  if (auto st = checkChangeLocked({site->Root}); !st) return undo(st.error());
  // The folder exists before any saved qova.yaml names it, and goes again
  // when the save fails: a crash at any point leaves no configuration
  // naming a folder that was never made, so the next start still works.
  // The starter files are written as root, so only now that every check
  // has passed.
  const std::string made = firstMissingFolder(site->Root);
  auto removeMade = [&] {
    if (!made.empty()) platform::fs::removeTree(made);
  };
  if (auto st = sites::scaffoldSite(cfg_, *site); !st) {
    removeMade();
    return undo(st.error());
  }
  platform::fs::pausePoint("site-add-folder-made");
  if (auto st = saveLocked(); !st) {
    removeMade();
    return undo(st.error());
  }
  platform::fs::pausePoint("site-add-saved");
  audit("site.add", site->Name);
  if (auto st = restartIfRunningLocked(); !st) return std::unexpected(st.error());
  return site;
}

Status Agent::removeSite(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  auto before = cfg_.Sites;
  if (auto st = sites::Remove(cfg_, name); !st) return st;
  if (auto st = persistLocked(); !st) {
    cfg_.Sites = std::move(before);
    return st;
  }
  audit("site.remove", name);
  return restartIfRunningLocked();
}

Status Agent::setProfile(const std::string& profile) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  if (profile != config::kProfileDev && profile != config::kProfileProd) {
    return fail(ErrorKind::Invalid, "invalid profile {} (want dev|prod)", quote(profile));
  }
  auto before = cfg_.Profile;
  cfg_.Profile = profile;
  if (auto st = persistLocked(); !st) {
    cfg_.Profile = std::move(before);
    return st;
  }
  audit("profile.set", profile);
  return restartIfRunningLocked();
}

Status Agent::setWAF(const std::string& mode) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  auto before = cfg_.Security.WAF;
  cfg_.Security.WAF = mode;
  Status st = cfg_.Validate();
  if (st) st = persistLocked();
  if (!st) {
    cfg_.Security.WAF = std::move(before);
    return st;
  }
  audit("security.waf", mode);
  return restartIfRunningLocked();
}

Status Agent::useVersion(const std::string& component, const std::string& version) {
  std::lock_guard lock(mu_);
  if (auto st = syncFromFileLocked(); !st) return st;
  auto before = cfg_.Server;
  if (auto st = setSelectorLocked(component, version); !st) return st;
  if (auto st = persistLocked(); !st) {
    cfg_.Server = std::move(before);
    return st;
  }
  audit("component.use", component + "=" + version);
  return restartIfRunningLocked();
}

}  // namespace qova::agent
