// Self-update and the release metadata it reads: `latest.json` as the
// release tooling writes it, and the swap of the running executable for a
// newer signed build of this platform.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "base/error.h"

namespace qova::cli {

// One build of a release: where the executable is and its SHA-256.
struct RelBuild {
  std::string url{};
  std::string sha256{};  // 64 lowercase hexadecimal digits
};

// latest.json: the version and one build per "os/arch".
struct ReleaseMeta {
  std::string version{};
  std::map<std::string, RelBuild> builds{};  // byte order of the keys
};

// The document as written: two-space indent, "builds" (keys in byte order,
// each {"url", "sha256"}) then "version", no final line break.
std::string encodeReleaseMeta(const ReleaseMeta& meta);
// Errors: the JSON parser's ("parse release metadata: ...").
Result<ReleaseMeta> decodeReleaseMeta(std::string_view text);

// Bodies fetched for a self-update are read up to this size; the rest is
// left unread (a cut executable then fails its signature check).
inline constexpr size_t kSelfUpdateBodyLimit = 200u * 1024 * 1024;

// What a self-update needs of the build and of the machine.
struct SelfUpdateSettings {
  std::string version{};     // the running program's version
  std::string releaseUrl{};  // address of latest.json
  std::string publicKey{};   // base64 Ed25519 key; empty disables self-update
  std::string platform{};    // "os/arch" of this build
  // The running executable's path, looked up once the new build has passed
  // every check.
  std::function<Result<std::string>()> locateExe{};
};

// Replaces the executable with the newest signed release of its platform.
// Refuses, before anything is written: an empty key ("self-update is
// disabled: this build has no signing public key baked in"); a release
// address that is not https (loopback http allowed, for a local mirror);
// no build for the platform ("no release build for <os/arch>"); a version
// that is not newer than the running one ("Already on the latest version
// (v)." printed and success for the same version, an error for an older
// one) unless `force`; a bad signature ("release signature invalid (not
// from QOVA): ..."); a digest that is missing or differs ("sha256 mismatch:
// got x want y"). The swap links the running file to <exe>.old, renames
// <exe>.new over <exe> (so the path never lacks a file) and removes
// <exe>.old; on failure the previous executable stays at <exe>.
Status runSelfUpdate(const SelfUpdateSettings& s, bool force, std::ostream& out);

// The text comparison of release versions: dotted numbers compared as
// numbers, part by part; -1, 0 or 1. A part that is not a number compares
// as text after the numbers.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace qova::cli
