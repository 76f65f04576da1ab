#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "components/digest.h"
#include "components/extract.h"
#include "components/http.h"
#include "components/manager.h"
#include "components/system.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace qova::components {
namespace {

// Temporary folders beside an install folder: a fresh unpack waiting to be
// swapped in, and the previous install moved aside during the swap. Their
// names start with a dot and never count as installed versions.
constexpr std::string_view kTempPrefix = ".qova-";
std::string stagingPrefix(const Artifact& a) { return fmt::format(".qova-new-{}-", a.Version); }
std::string asidePrefix(const Artifact& a) { return fmt::format(".qova-old-{}-", a.Version); }
constexpr size_t kTempSuffixLen = 6;  // the XXXXXX of mkdtemp

// A component or version text becomes a folder name: it must be one plain
// path element, so no manifest entry can place files outside bin.
bool plainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos && !s.starts_with(kTempPrefix);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

constexpr std::string_view kUnverifiedWarning = "installing UNVERIFIED component (no checksum in manifest)";

// An archive the manifest gives no digest for is taken from the sources
// folder only when nobody but root (or this daemon's user) could have put it
// there: the file, after links, belongs to one of them and neither it nor its
// folder is writable by group or others. Returns the resolved path, which is
// what gets read and unpacked.
Result<std::string> onlyRootCouldPlace(const std::string& path) {
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(path, ec).string();
  if (ec) return std::unexpected(sysError(fmt::format("resolve {}", path), ec.value()));
  auto trusted = [](uint32_t uid) { return uid == 0 || uid == platform::fs::currentUid(); };
  auto file = platform::fs::statPath(resolved);
  if (!file) return std::unexpected(file.error());
  if (!file->regular) return fail(ErrorKind::Invalid, "refusing {}: not a regular file", resolved);
  std::string folder = platform::fs::parentDir(resolved);
  auto dir = platform::fs::statPath(folder);
  if (!dir) return std::unexpected(dir.error());
  for (const auto& [what, info] : {std::pair{resolved, *file}, std::pair{folder, *dir}}) {
    if (!trusted(info.uid)) {
      return fail(ErrorKind::Permission, "refusing unverified {}: owned by another user (uid {})", what, info.uid);
    }
    if ((info.perm & 022) != 0) {
      return fail(ErrorKind::Permission, "refusing unverified {}: writable by group or others", what);
    }
  }
  return resolved;
}

// Removes temporary folders an interrupted install of this version left.
void removeLeftovers(const std::string& componentDir, const Artifact& a) {
  for (const auto& prefix : {stagingPrefix(a), asidePrefix(a)}) {
    for (const auto& name : platform::fs::listNames(componentDir).value_or(std::vector<std::string>{})) {
      if (name.size() == prefix.size() + kTempSuffixLen && name.starts_with(prefix)) {
        platform::fs::removeTree(platform::joinPath(componentDir, name));
      }
    }
  }
}

// A fresh empty folder named prefix + 6 random characters, mode 0755.
Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix) {
  std::string tmpl = platform::joinPath(dir, prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(sysError(fmt::format("mkdir {}", tmpl), errno));
  }
  // mkdtemp gives 0700; the servers' own accounts must traverse the folder.
  if (::chmod(tmpl.c_str(), 0755) != 0) {
    int e = errno;
    platform::fs::removeTree(tmpl);
    return std::unexpected(sysError(fmt::format("chmod {}", tmpl), e));
  }
  return tmpl;
}

// The download's temporary file, "qova-dl-*.<kind>" in the system's
// temporary folder; removed when the owner goes out of scope.
class TempDownload {
 public:
  ~TempDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Status create(const std::string& kind) {
    std::string suffix;
    for (char c : kind) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) suffix += c;
    }
    if (suffix.empty()) suffix = "archive";
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) return fail(Error(fmt::format("create temp file: no temporary folder: {}", ec.message())));
    std::string tmpl = platform::joinPath(dir, "qova-dl-XXXXXX." + suffix);
    fd_ = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size() + 1), O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(sysError(fmt::format("create temp file in {}", dir), errno));
    path_ = tmpl;
    return {};
  }
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(sysError(fmt::format("close {}", path_), errno));
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError(fmt::format("write {}", path), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeMarker(const std::string& installDir, const Artifact& a, const std::string& digest) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["version"] = a.Version;
  m["sha256"] = digest;
  m["installed_at"] = rfc3339Nano(std::chrono::system_clock::now());
  std::string text = m.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return writeFileAtomic(platform::joinPath(installDir, kMarkerFile), text, {.mode = 0644, .durable = true});
}

// Moves the unpacked folder into place: the previous install (if any) is
// moved aside first, the new folder renamed in, the marker written last,
// and only then is the previous install removed. If a step fails, the
// previous install is put back as it was.
Status swapIn(const std::string& staging, const std::string& target, const std::string& componentDir, const Artifact& a,
              const std::string& digest) {
  std::string aside;
  if (exists(target)) {
    auto dir = makeTempDir(componentDir, asidePrefix(a));
    if (!dir) return fail(dir.error());
    aside = *dir;
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      int e = errno;
      platform::fs::removeTree(aside);
      return std::unexpected(sysError(fmt::format("rename {}", target), e));
    }
  }
  auto restore = [&] {
    if (!aside.empty()) ::rename(aside.c_str(), target.c_str());
  };
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int e = errno;
    restore();
    return std::unexpected(sysError(fmt::format("rename {}", staging), e));
  }
  if (auto marked = writeMarker(target, a, digest); !marked) {
    // Take the new files out again so the old install comes back whole.
    ::rename(target.c_str(), staging.c_str());
    restore();
    return marked;
  }
  (void)syncDir(componentDir);
  if (!aside.empty()) platform::fs::removeTree(aside);
  return {};
}

}  // namespace

std::string Manager::InstallDir(const Artifact& entry) const {
  return platform::joinPath(platform::joinPath(binDir, entry.Component), entry.Version);
}

std::string Manager::ExePath(const Artifact& entry) const {
  if (entry.IsSystem()) return resolveSystem(entry).value_or("");
  std::string exe = entry.Exe;
  std::replace(exe.begin(), exe.end(), '/', platform::kPathSeparator);
  return platform::joinPath(InstallDir(entry), exe);
}

bool Manager::IsInstalled(const Artifact& entry) const {
  if (entry.IsSystem()) return resolveSystem(entry).has_value();
  auto text = readFileLimited(platform::joinPath(InstallDir(entry), kMarkerFile), 64 * 1024);
  if (!text) return false;
  nlohmann::json marker = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!marker.is_object()) return false;
  auto version = marker.find("version");
  if (version == marker.end() || !version->is_string() || version->get<std::string>() != entry.Version) {
    return false;
  }
  return exists(ExePath(entry));
}

std::vector<std::string> Manager::InstalledVersions(std::string_view component) const {
  std::string dir = platform::joinPath(binDir, component);
  std::vector<std::string> out;
  for (auto& name : platform::fs::listNames(dir).value_or(std::vector<std::string>{})) {
    if (name.starts_with(kTempPrefix)) continue;
    if (exists(platform::joinPath(platform::joinPath(dir, name), kMarkerFile))) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Installed> Manager::EnsureInstalled(const Context& ctx, const Progress& progress, const Artifact& entry) const {
  if (IsInstalled(entry)) return Installed{};
  return Install(ctx, progress, entry);
}

Result<std::string> Manager::download(const Context& ctx, int fd, const Progress& progress,
                                      const Artifact& entry) const {
  Sha256 sum;
  int64_t done = 0;
  std::optional<Error> writeError;  // the file system's error, returned as it is
  const std::string& url = entry.URL;
  auto status = httpGet(ctx, GetRequest{url, std::string(kUserAgent)}, [&](const BodyChunk& chunk) -> Result<bool> {
    if (auto wrote = writeAll(fd, chunk.data, "download file"); !wrote) {
      writeError = wrote.error();
      return fail(wrote.error());
    }
    sum.update(chunk.data);
    done += static_cast<int64_t>(chunk.data.size());
    if (progress) progress(done, chunk.contentLength);
    return true;
  });
  if (writeError) return fail(*writeError);
  if (!status) return wrap(status.error(), "download {}", url);
  if (*status != 200) return fail(ErrorKind::Unavailable, "download {}: HTTP {}", url, *status);
  return sum.hex();
}

Result<Installed> Manager::Install(const Context& ctx, const Progress& progress, const Artifact& entry) const {
  // Whatever the outcome, what is installed may have changed.
  struct CountChange {
    std::atomic<uint64_t>& changes;
    ~CountChange() { ++changes; }
  } countChange{changes_};
  // 1. Delivered by the operating system: only look for it.
  if (entry.IsSystem()) {
    if (auto path = resolveSystem(entry)) {
      log.info("using system component", {{"component", entry.Component}, {"path", *path}});
      return Installed{};
    }
    return fail(ErrorKind::NotFound,
                "{} not found on this system; install it via your package manager (looked for: {}){}", entry.Component,
                listText(entry.SystemBins), installHint(entry.Component));
  }
  if (!plainElement(entry.Component) || !plainElement(entry.Version)) {
    return fail(ErrorKind::Invalid, "component {} version {} cannot be installed: not a plain folder name",
                quote(entry.Component), quote(entry.Version));
  }

  // 2. The component's folder; the version's own folder comes with the swap.
  std::string componentDir = platform::joinPath(binDir, entry.Component);

  // 3. The archive and its digest: offline sources first, else a download.
  // Nothing unverified is ever downloaded: without a digest only a file the
  // operator put in the sources folder is taken.
  std::string archive = localSource(entry);
  if (archive.empty() && !entry.Verified()) {
    return fail(ErrorKind::Invalid,
                "{} {}: the manifest carries no checksum for it; refusing to install unverified code (use a manifest "
                "that lists its sha256, or a version that has one)",
                entry.Component, entry.Version);
  }
  if (!archive.empty() && !entry.Verified()) {
    auto placed = onlyRootCouldPlace(archive);
    if (!placed) {
      return fail(
          Error::wrap(fmt::format("{} {}: the manifest carries no checksum for it", entry.Component, entry.Version),
                      placed.error()));
    }
    archive = *placed;
  }
  if (auto made = platform::fs::makeDirs(componentDir, 0755); !made) return fail(made.error());
  removeLeftovers(componentDir, entry);
  std::string digest;
  TempDownload temp;
  if (!archive.empty()) {
    log.info("installing component from local source",
             {{"component", entry.Component}, {"version", entry.Version}, {"source", archive}});
    auto sum = sha256File(archive);
    if (!sum) return fail(sum.error());
    digest = *sum;
  } else {
    if (auto made = temp.create(entry.Archive); !made) return fail(made.error());
    auto sum = download(ctx, temp.fd(), progress, entry);
    if (!sum) return fail(sum.error());
    if (auto closed = temp.close(); !closed) return fail(closed.error());
    archive = temp.path();
    digest = *sum;
  }

  // 4. The digest, compared without regard to letter case; a local file
  // without one goes on with a warning (the operator chose that file).
  Installed installed;
  if (!entry.Verified()) {
    log.warn(std::string(kUnverifiedWarning),
             {{"component", entry.Component}, {"version", entry.Version}, {"sha256", digest}});
    installed.warning =
        fmt::format("{}: {} {} (sha256 {})", kUnverifiedWarning, entry.Component, entry.Version, digest);
  } else if (!equalFold(digest, entry.SHA256)) {
    return fail(ErrorKind::Invalid, "{} {} checksum mismatch: got {}, want {}", entry.Component, entry.Version, digest,
                entry.SHA256);
  } else {
    log.info("verified component", {{"component", entry.Component}, {"version", entry.Version}, {"sha256", digest}});
  }

  // 5. Unpack beside the install folder, so the version in place stays whole
  // until the new one is complete.
  auto staging = makeTempDir(componentDir, stagingPrefix(entry));
  if (!staging) return fail(staging.error());
  if (auto unpacked = unpack(archive, *staging, entry); !unpacked) {
    platform::fs::removeTree(*staging);
    return wrap(unpacked.error(), "unpack {}", entry.Component);
  }

  // 6. The executable must be there.
  std::string target = InstallDir(entry);
  std::string exe = ExePath(entry);
  std::string stagedExe = *staging + exe.substr(target.size());
  struct stat st {};
  if (::stat(stagedExe.c_str(), &st) != 0) {
    int e = errno;
    platform::fs::removeTree(*staging);
    return fail(Error::wrap(fmt::format("expected executable {} missing after unpack", entry.Exe),
                            sysError(fmt::format("stat {}", exe), e)));
  }

  // 7. Swap in and mark.
  if (auto swapped = swapIn(*staging, target, componentDir, entry, digest); !swapped) {
    platform::fs::removeTree(*staging);
    return fail(swapped.error());
  }
  return installed;
}

}  // namespace qova::components
