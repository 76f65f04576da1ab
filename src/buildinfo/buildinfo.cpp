#include "buildinfo/buildinfo.h"

#include <fmt/format.h>

#ifndef QOVA_BI_VERSION
#define QOVA_BI_VERSION "dev"
#endif
#ifndef QOVA_BI_COMMIT
#define QOVA_BI_COMMIT "none"
#endif
#ifndef QOVA_BI_DATE
#define QOVA_BI_DATE ""
#endif
#ifndef QOVA_BI_MANIFEST_PUBLIC_KEY
#define QOVA_BI_MANIFEST_PUBLIC_KEY ""
#endif
#ifndef QOVA_BI_MANIFEST_URL
#define QOVA_BI_MANIFEST_URL ""
#endif
#ifndef QOVA_BI_RELEASE_URL
#define QOVA_BI_RELEASE_URL ""
#endif
#ifndef QOVA_BI_TELEMETRY_URL
#define QOVA_BI_TELEMETRY_URL ""
#endif

namespace qova::buildinfo {
namespace {

constexpr std::string_view orDefault(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

constexpr std::string_view kTargetOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kTargetArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#else
    "unknown";
#endif

std::string toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return fmt::format("msvc {}", _MSC_VER);
#else
  return "unknown";
#endif
}

template <class J>
void fill(J& j, const Info& info) {
  j = J::object();
  j["version"] = info.version;
  j["commit"] = info.commit;
  j["date"] = info.date;
  j["toolchain"] = info.toolchain;
  j["os"] = info.os;
  j["arch"] = info.arch;
}

// The stamp's key in two pieces, so that the text searching for stamps is no
// stamp itself.
constexpr std::string_view kStampKeyHead = "qova-build-";
constexpr std::string_view kStampKeyTail = "version=";

// This build's stamp. `Version` points into it, so no linker drops it.
constexpr char kVersionStamp[] = "\0qova-build-version=" QOVA_BI_VERSION;
constexpr size_t kStampHead = 1 + kStampKeyHead.size() + kStampKeyTail.size();
static_assert(std::string_view(kVersionStamp + 1, kStampHead - 1) == "qova-build-version=");

}  // namespace

std::string versionStamp(std::string_view version) {
  std::string stamp(1, '\0');
  stamp.append(kStampKeyHead).append(kStampKeyTail).append(version).push_back('\0');
  return stamp;
}

std::optional<std::string> stampedVersion(std::string_view program) {
  const std::string key = std::string(1, '\0').append(kStampKeyHead).append(kStampKeyTail);
  std::optional<std::string> found;
  for (size_t at = program.find(key); at != std::string_view::npos; at = program.find(key, at + 1)) {
    std::string_view rest = program.substr(at + key.size());
    std::string_view version = rest.substr(0, rest.find('\0'));
    if (version.empty() || version.size() == rest.size() || (found && *found != version)) return std::nullopt;
    found = std::string(version);
  }
  return found;
}

const std::string_view Version = orDefault(kVersionStamp + kStampHead, "dev");
const std::string_view Commit = orDefault(QOVA_BI_COMMIT, "none");
const std::string_view Date = orDefault(QOVA_BI_DATE, "unknown");
const std::string_view ManifestPublicKey = QOVA_BI_MANIFEST_PUBLIC_KEY;
const std::string_view ManifestURL = QOVA_BI_MANIFEST_URL;
const std::string_view ReleaseURL = QOVA_BI_RELEASE_URL;
const std::string_view TelemetryURL = QOVA_BI_TELEMETRY_URL;

Info Get() {
  return Info{std::string(Version), std::string(Commit),    std::string(Date),
              toolchain(),          std::string(kTargetOS), std::string(kTargetArch)};
}

void to_json(nlohmann::ordered_json& j, const Info& info) { fill(j, info); }
void to_json(nlohmann::json& j, const Info& info) { fill(j, info); }

}  // namespace qova::buildinfo
