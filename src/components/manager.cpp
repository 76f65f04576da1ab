/*
 * Keeps one manifest in force behind a shared mutex and replaces it only with a document whose
 * signature verified and which then parsed. Both ways in, the cached copy and the network, follow
 * the same order: read body and signature, verify the raw bytes, parse, then swap the list under
 * the write lock. Disk, network and parsing work runs unlocked, so lookups wait only for the swap.
 * Lookups take the shared lock and hand out copies.
 */
#include "components/manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/file.h"
#include "components/http.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "sig/sig.h"

namespace qova::components {

Manager::Manager(std::string bin, std::string sources, std::vector<Artifact> artifacts, Logger logger)
    : binDir(std::move(bin)), sourcesDir(std::move(sources)), log(std::move(logger)) {
  // No lock is taken: the object is not yet visible to another thread.
  manifest.Artifacts = std::move(artifacts);
}

Result<std::unique_ptr<Manager>> Manager::New(std::string binDir, std::string sourcesDir, Logger logger) {
  auto artifacts = LoadDefault();
  if (!artifacts) return fail(artifacts.error());
  return NewWithManifest(std::move(binDir), std::move(sourcesDir), std::move(*artifacts), std::move(logger));
}

std::unique_ptr<Manager> Manager::NewWithManifest(std::string binDir, std::string sourcesDir,
                                                  std::vector<Artifact> artifacts, Logger logger) {
  // The constructor is private, so std::make_unique could not call it; new is used inside this
  // member instead.
  return std::unique_ptr<Manager>(
      new Manager(std::move(binDir), std::move(sourcesDir), std::move(artifacts), std::move(logger)));
}

void Manager::SetRemote(std::string url, std::string publicKey, std::string cache) {
  // Copied before the parameters are moved into the members, so the cache can be read and verified
  // below without holding the lock.
  const std::string key = publicKey;
  const std::string cachePath = cache;
  {
    std::unique_lock lock(mu);
    manifestURL = std::move(url);
    pubKey = std::move(publicKey);
    cacheFile = std::move(cache);
  }
  if (key.empty() || cachePath.empty()) return;
  // A cached copy is adopted even without an address: it was verified when
  // it was fetched and is verified again now.
  auto body = readFileLimited(cachePath, kManifestLimit);
  if (!body) return;
  auto signature = readFileLimited(cachePath + ".sig", kManifestLimit);
  if (!signature) return;
  if (auto ok = sig::Verify(*body, *signature, key); !ok) {
    log.warn(kCacheTamperedWarning, {{"err", ok.error().message()}});
    return;
  }
  auto parsed = parseManifest(*body);
  if (!parsed) return;
  // A second, separate lock: between the two, readers see the new settings together with the old
  // list.
  std::unique_lock lock(mu);
  manifest.Artifacts = std::move(parsed->Artifacts);
  // Counted even when the cached list equals the one replaced, unlike in RefreshManifest; callers
  // then merely resolve again.
  ++changes_;
}

Result<bool> Manager::RefreshManifest(const Context& ctx) {
  std::string url, key, cache;
  {
    // Copied under one lock so that address, key and cache path belong to the same SetRemote call.
    std::shared_lock lock(mu);
    url = manifestURL;
    key = pubKey;
    cache = cacheFile;
  }
  if (url.empty() || key.empty()) return false;

  auto body = fetch(ctx, url);
  if (!body) return wrap(body.error(), "fetch manifest");
  auto signature = fetch(ctx, url + ".sig");
  if (!signature) return wrap(signature.error(), "fetch manifest signature");
  if (auto ok = sig::Verify(*body, *signature, key); !ok) {
    return wrap(ok.error(), "manifest signature invalid (not from QOVA)");
  }
  // Parsed before the cache is touched, so a signed document that does not parse never displaces a
  // usable cached copy.
  auto parsed = parseManifest(*body);
  if (!parsed) return wrap(parsed.error(), "parse manifest");

  if (!cache.empty()) {
    // Each file is replaced atomically and reaches the disk before the next
    // is written, so a crash leaves at worst a pair that fails verification
    // at the next start (and is then ignored), never a half-written file.
    const WriteOptions opts{.mode = 0644, .durable = true};
    if (platform::fs::makeDirs(platform::fs::parentDir(cache), 0755)) {
      // The bytes are stored as received, not rewritten through manifestJson, because the
      // signature covers exactly those bytes.
      auto wrote = writeFileAtomic(cache, *body, opts);
      if (wrote) wrote = writeFileAtomic(cache + ".sig", *signature, opts);
      if (!wrote) log.debug("manifest cache not written", {{"err", wrote.error().message()}});
    }
  }

  std::unique_lock lock(mu);
  // Must come before the move below, which overwrites the old list; sharing its lock means the
  // comparison is with the list actually replaced.
  bool changed = !sameManifest(manifest.Artifacts, parsed->Artifacts);
  manifest.Artifacts = std::move(parsed->Artifacts);
  if (changed) ++changes_;
  return changed;
}

std::optional<Artifact> Manager::Resolve(std::string_view component, std::string_view selector) const {
  std::shared_lock lock(mu);
  return manifest.Resolve(component, selector, platform::kOS, platform::kArch);
}

std::vector<Artifact> Manager::Versions(std::string_view component) const {
  std::shared_lock lock(mu);
  return manifest.Versions(component, platform::kOS, platform::kArch);
}

Result<std::string> Manager::fetch(const Context& ctx, const std::string& address) const {
  std::string body;
  auto status = httpGet(ctx, GetRequest{address, ""}, [&body](const BodyChunk& chunk) -> Result<bool> {
    // Past the cap the body is cut, not refused: the signature check then
    // rejects it.
    body.append(chunk.data.substr(0, kManifestLimit - body.size()));
    return body.size() < kManifestLimit;
  });
  if (!status) return fail(status.error());
  if (*status != 200) return fail(ErrorKind::Unavailable, "GET {}: HTTP {}", address, *status);
  return body;
}

std::string Manager::localSource(const Artifact& entry) const {
  if (sourcesDir.empty() || entry.Source.empty()) return {};
  std::string path = cleanPath(platform::joinPath(sourcesDir, entry.Source));
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as absent and gives an
  // empty path.
  if (::stat(path.c_str(), &st) != 0) return {};
  return path;
}

bool Manager::sameManifest(const std::vector<Artifact>& a, const std::vector<Artifact>& b) {
  return manifestJson(a) == manifestJson(b);
}

std::string resolveSourcesDir(const platform::Paths& paths) {
  if (const char* env = std::getenv("QOVA_SOURCES"); env != nullptr && *env != '\0') return env;
  if (auto exe = platform::executablePath()) {
    std::string beside = platform::joinPath(platform::fs::parentDir(*exe), "binaries");
    struct stat st {};
    // The directory test matters: a plain file named "binaries" falls through to the data folder.
    if (::stat(beside.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return beside;
  }
  return platform::joinPath(paths.Data, "sources");
}

}  // namespace qova::components
