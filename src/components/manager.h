// The component manager: the one object through which the system sees the
// component catalogue and the installed components. It holds the manifest in
// force (built-in, or a signed remote copy), answers resolution queries for
// this build's platform pair, and installs versions side by side under
// bin/<component>/<version>. It never touches the configuration and never
// starts a component.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "components/manifest.h"
#include "platform/paths.h"

namespace qova::components {

// The remote manifest and its signature are each read up to this size; a
// longer body is cut (and then fails the signature check).
inline constexpr size_t kManifestLimit = 8 * 1024 * 1024;
// The installed marker in an install folder.
inline constexpr std::string_view kMarkerFile = ".qova-installed";
// Sent with component downloads.
inline constexpr std::string_view kUserAgent = "QOVA-Dezuv/0.1 (+https://qova.dev)";
// Warning logged when the cached remote manifest does not verify.
inline constexpr std::string_view kCacheTamperedWarning = "cached manifest failed signature check; ignoring";

// Download progress of one install: bytes so far and the server's declared
// total (-1 when it declared none). Called on the installing thread.
using Progress = std::function<void(int64_t done, int64_t total)>;

// What an install leaves its caller to pass on: for an archive the manifest
// gives no digest for, the warning "installing UNVERIFIED component (no
// checksum in manifest): <component> <version> (sha256 <digest>)", which the
// log also carries; empty when the digest was checked or nothing was
// installed.
struct Installed {
  std::string warning;
};

class Manager {
 public:
  // Over the built-in manifest. Error: "parse embedded manifest: <why>".
  // sourcesDir may be empty (no offline archives).
  static Result<std::unique_ptr<Manager>> New(std::string binDir, std::string sourcesDir, Logger logger = Logger());
  // Over the given entries; the remote settings start empty.
  static std::unique_ptr<Manager> NewWithManifest(std::string binDir, std::string sourcesDir,
                                                  std::vector<Artifact> artifacts, Logger logger = Logger());

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- Catalogue (manager.cpp) ---

  // Stores the remote settings and adopts the cached copy (cacheFile and
  // cacheFile + ".sig") when it verifies against publicKey and parses. Never
  // fails: a missing cache is ignored silently, one that does not verify
  // with the warning kCacheTamperedWarning; the manifest in force stays.
  // Takes the write lock only to store the settings and to swap the list.
  void SetRemote(std::string manifestURL, std::string publicKey, std::string cacheFile);

  // Fetches the remote manifest and its signature (address + ".sig"),
  // verifies, caches (atomically, durably, 0644) and adopts it; returns
  // whether the adopted list differs from the one in force before. With no
  // address or no key: (false, no error) and no traffic. Errors, with the
  // manifest in force and the cache unchanged: "fetch manifest: <why>",
  // "fetch manifest signature: <why>", "manifest signature invalid (not from
  // QOVA): <why>", "parse manifest: <why>". Cache write failures are
  // ignored. Holds the lock only to copy the settings and to swap; the
  // network is used unlocked.
  Result<bool> RefreshManifest(const Context& ctx);

  // Resolution of the manifest in force for this build's platform pair
  // (platform::kOS/kArch). Read lock; returns copies.
  std::optional<Artifact> Resolve(std::string_view component, std::string_view selector) const;
  // Every entry of the component for this platform, newest first. Read lock.
  std::vector<Artifact> Versions(std::string_view component) const;

  // One GET, following redirects: the body (cut at kManifestLimit) of a 200
  // answer. Errors: the transport's reason, or "GET <address>: HTTP <code>".
  Result<std::string> fetch(const Context& ctx, const std::string& address) const;

  // The entry's archive in the offline sources folder when both the folder
  // and the entry's Source are set and that file exists; else empty.
  std::string localSource(const Artifact& entry) const;

  // True when both lists give identical manifest documents in this model's
  // form (so comments, key order and spacing never count).
  static bool sameManifest(const std::vector<Artifact>& a, const std::vector<Artifact>& b);

  // --- Installer (installer.cpp); no lock of the manager is taken ---

  // Installs the entry afresh. System delivery only looks for the system
  // executable ("<name> not found on this system; install it via your
  // package manager (looked for: [patterns])"). Otherwise: the archive from
  // the offline sources, else a download; the digest is checked
  // (case-insensitively); the archive is unpacked into a fresh folder beside
  // the install folder, its executable checked, then swapped in and marked.
  // An entry without a digest is never downloaded: only a file in the
  // offline sources that nobody but root could have placed is taken, and it
  // is installed with the warning Installed::warning carries. On any
  // failure the previous install of that version is left as it was, and no
  // temporary folder or download stays behind. Errors: "download <url>:
  // <why>", "download <url>: HTTP <code>", "<name> <version> checksum
  // mismatch: got <x>, want <y>", "unpack <name>: <why>", "expected
  // executable <exe> missing after unpack: <why>", file system errors.
  // REQUIRES: no other install of the same version and no process running
  // from its folder at the same time (callers serialise).
  Result<Installed> Install(const Context& ctx, const Progress& progress, const Artifact& entry) const;
  // Nothing when IsInstalled, else Install.
  Result<Installed> EnsureInstalled(const Context& ctx, const Progress& progress, const Artifact& entry) const;
  // System delivery: a system executable is found. Otherwise: the marker
  // reads, names exactly this version, and the executable exists.
  bool IsInstalled(const Artifact& entry) const;
  // System delivery: the system executable found, or empty. Otherwise the
  // install folder joined with Exe (whether installed or not).
  std::string ExePath(const Artifact& entry) const;
  // Names of the folders under bin/<component> holding a marker (its content
  // is not read), ascending; empty when the folder cannot be read.
  std::vector<std::string> InstalledVersions(std::string_view component) const;
  // bin/<component>/<version>.
  std::string InstallDir(const Artifact& entry) const;

  // A count that moves whenever the manifest in force or the installed
  // builds may have changed (SetRemote, a changed RefreshManifest, every
  // Install), so that callers can keep what they resolved until it moves.
  uint64_t changes() const { return changes_.load(); }

  const std::string& BinDir() const { return binDir; }

 private:
  Manager(std::string bin, std::string sources, std::vector<Artifact> artifacts, Logger logger);

  Result<std::string> download(const Context& ctx, int fd, const Progress& progress, const Artifact& entry) const;

  const std::string binDir;
  const std::string sourcesDir;
  const Logger log;
  mutable std::shared_mutex mu;  // guards manifest, manifestURL, pubKey, cacheFile
  Manifest manifest;
  std::string manifestURL;
  std::string pubKey;
  std::string cacheFile;
  mutable std::atomic<uint64_t> changes_{0};
};

// The offline sources folder: QOVA_SOURCES when set and not empty (used as
// it is), else a "binaries" folder beside the running executable when one
// exists, else "sources" in the data folder (neither created nor checked).
std::string resolveSourcesDir(const platform::Paths& paths);

}  // namespace qova::components
