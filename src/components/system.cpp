/*
 * Finds executables that the operating system supplies and reads their versions from dpkg's
 * records. An entry's patterns are tried in order, and the first with usable matches gives the
 * highest one in natural version order. A version lookup takes an executable's path, searches the
 * package file lists for its owner, then scans the status file. Answers go into one mutex-guarded
 * cache, shared by a blocking lookup and one that works on a background thread.
 */
#include "components/system.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::components {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of digits as numbers of any length.
int compareNumbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  // With leading zeros gone, the longer run is the larger number, and equal lengths compare
  // correctly as text. No conversion takes place, so no length overflows.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Returns -1, 0 or 1. For "8.2" against "8.10", the 8s and the dots match, then 2 against 10 gives
// -1, where plain text order would put "8.10" first.
int naturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && isDigit(a[i2])) ++i2;
      while (j2 < b.size() && isDigit(b[j2])) ++j2;
      if (int c = compareNumbers(a.substr(i, i2 - i), b.substr(j, j2 - j)); c != 0) return c;
      i = i2;
      j = j2;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // Everything compared so far is equal, so leftover text sorts later: "1.2" before "1.2.1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// stat follows links, so a link to a file passes and a dangling one does not.
bool isFileNotDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

bool versionLess(std::string_view a, std::string_view b) {
  int c = naturalCompare(a, b);
  // "1.07" and "1.7" tie as numbers; byte order then separates them, so only identical texts count
  // as equal.
  return c != 0 ? c < 0 : a < b;
}

std::string systemPackage(std::string_view component) {
  static constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
      {"nginx", "nginx"},
      {"apache", "apache2"},
      {"php", "php8.2-fpm"},
      {"postgres", "postgresql"},
      {"mariadb", "mariadb-server"},
      {"redis", "redis-server"},
      {"python", "python3"},
      {"node", "nodejs"},
      {"ruby", "ruby"},
  };
  for (const auto& [name, package] : kPackages) {
    if (name == component) return std::string(package);
  }
  return "";
}

std::string installHint(std::string_view component) {
  std::string package = systemPackage(component);
  return package.empty() ? "" : fmt::format("; on Debian: `apt-get install {}`", package);
}

bool isSelfProvided(const Artifact& entry) {
  return entry.IsSystem() && entry.SystemBins.size() == 1 && entry.SystemBins.front() == kSelfExecutable;
}

std::optional<std::string> resolveSystem(const Artifact& entry) {
  for (const auto& pattern : entry.SystemBins) {
    if (pattern == kSelfExecutable) {
      if (auto self = platform::executablePath()) return *self;
      continue;
    }
    auto matches = platform::glob(pattern);
    if (!matches) continue;
    std::vector<std::string> found;
    for (auto& m : *matches) {
      if (isFileNotDir(m)) found.push_back(std::move(m));
    }
    // Pattern order outranks version: later patterns are tried only when this one left no file.
    // The check also keeps max_element from returning end().
    if (found.empty()) continue;
    return *std::max_element(found.begin(), found.end(), versionLess);
  }
  return std::nullopt;
}

namespace {

// "1:10.11.11-0+deb12u1" -> "10.11.11".
std::string upstreamVersion(std::string_view v) {
  if (auto colon = v.find(':'); colon != std::string_view::npos) v.remove_prefix(colon + 1);
  // Only the last dash starts the packaging revision: "1.2-rc1-3" gives "1.2-rc1".
  if (auto dash = v.rfind('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  return std::string(v);
}

// The package whose file list holds `path`: dpkg keeps one list per
// package, "<name>.list" or "<name>:<arch>.list", one path a line.
std::optional<std::string> owningPackage(const std::string& path) {
  // Line by line: the lists of a full system add up to megabytes, and the
  // daemon's memory must not grow by the largest of them.
  std::error_code ec;
  std::string line;
  for (const auto& entry : std::filesystem::directory_iterator(kPackageInfoFolder, ec)) {
    const auto& file = entry.path();
    if (file.extension() != ".list") continue;
    std::ifstream in(file);
    while (std::getline(in, line)) {
      if (line != path) continue;
      std::string name = file.stem().string();
      return name.substr(0, name.find(':'));
    }
  }
  return std::nullopt;
}

// Reads dpkg's own records rather than asking dpkg-query: no process is
// left behind by a lookup that runs beside the stack.
std::optional<std::string> queryPackageVersion(const std::string& exe) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(exe, ec).string();
  if (ec) return std::nullopt;
  auto package = owningPackage(real);
  // A file list may name the link instead of its target, so the path as given gets a second pass.
  if (!package && real != exe) package = owningPackage(exe);
  if (!package) return std::nullopt;
  std::ifstream status{std::string(kPackageStatusFile)};
  if (!status) return std::nullopt;
  std::string version = packageVersion(status, *package);
  if (version.empty()) return std::nullopt;
  return upstreamVersion(version);
}

}  // namespace

namespace {

// Package versions by executable, and the lookups under way in the
// background. Those run on detached threads that may still be working while
// the process exits, so the cache is made once and never destroyed.
struct PackageCache {
  std::mutex mu;
  // Keyed by the path as passed in; an empty optional records a lookup that found nothing, so it
  // is not repeated.
  std::map<std::string, std::optional<std::string>> versions;
  std::set<std::string> lookups;
};
PackageCache& packageCache() {
  static auto* cache = new PackageCache;
  return *cache;
}

}  // namespace

std::string packageVersion(std::istream& status, std::string_view package) {
  // Paragraphs of "Key: value" lines separated by empty lines.
  std::string line;
  std::string name;
  std::string state;
  std::string version;
  // The leading space matters: "install ok installed" passes, "install ok not-installed" does not.
  auto found = [&] { return name == package && state.ends_with(" installed"); };
  while (std::getline(status, line)) {
    std::string_view text = line;
    if (trimSpace(text).empty()) {
      if (found()) return version;
      name.clear();
      state.clear();
      version.clear();
    } else if (text.starts_with("Package: ")) {
      name = std::string(trimSpace(text.substr(9)));
    } else if (text.starts_with("Status: ")) {
      state = std::string(trimSpace(text.substr(8)));
    } else if (text.starts_with("Version: ")) {
      version = std::string(trimSpace(text.substr(9)));
    }
  }
  // The last paragraph may stop at the end of input with no empty line after it.
  return found() ? version : "";
}

std::optional<std::string> systemPackageVersion(const std::string& exe) {
  PackageCache& cache = packageCache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.versions.find(exe); it != cache.versions.end()) return it->second;
  }
  // Runs unlocked so that a slow scan does not hold up other callers. Two threads may scan for the
  // same file; emplace then keeps the first answer stored.
  auto version = queryPackageVersion(exe);
  std::lock_guard lock(cache.mu);
  cache.versions.emplace(exe, version);
  return version;
}

std::optional<std::string> knownPackageVersion(const std::string& exe) {
  PackageCache& cache = packageCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.versions.find(exe); it != cache.versions.end()) return it->second;
  if (cache.lookups.insert(exe).second) {
    // exe is copied because the thread can outlive the caller's string; the cache can be held by
    // reference since it is never destroyed.
    std::thread([exe, &cache] {
      auto version = queryPackageVersion(exe);
      std::lock_guard lock(cache.mu);
      // Storing and erasing happen under one lock, so no caller finds the file in neither
      // container and starts a second lookup.
      cache.versions.emplace(exe, version);
      cache.lookups.erase(exe);
    }).detach();
  }
  return std::nullopt;
}

}  // namespace qova::components
