// The facts a build carries about itself: texts fixed when the executable is
// built (set by the release build as CMake cache variables) and the record
// `Info` assembled from them. Nothing here reads a file or can fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qova::buildinfo {

// Release version text ("dev" in a build made without the release tooling).
extern const std::string_view Version;
// Short commit id, or "none".
extern const std::string_view Commit;
// Build time in UTC RFC 3339 with "Z", or "unknown".
extern const std::string_view Date;
// Ed25519 public key (44 characters of base64) that verifies the component
// manifest and release executables; empty means no key.
extern const std::string_view ManifestPublicKey;
// Address of the signed component manifest (its signature at the same
// address plus ".sig").
extern const std::string_view ManifestURL;
// Address of the release metadata latest.json.
extern const std::string_view ReleaseURL;
// Default usage-report collector; empty means none.
extern const std::string_view TelemetryURL;

// Every executable carries its version once more as a stamp that can be read
// from its bytes without running it: "\0qova-build-version=<version>\0".
// Self-update checks that a downloaded build is the release it was offered
// as. The stamp of `version` (for tests that make such programs).
std::string versionStamp(std::string_view version);
// The version of the stamp in the program's bytes; nothing when it holds no
// stamp, an empty one, or stamps that disagree.
std::optional<std::string> stampedVersion(std::string_view program);

struct Info {
  std::string version;
  std::string commit;
  std::string date;
  std::string toolchain;  // the compiler that built the program, such as "g++ 12.2.0"
  std::string os;         // the build target's operating system ("linux", "windows")
  std::string arch;       // its architecture ("amd64", "arm64")
};

// The record for this build. Cheap, never fails.
Info Get();

// JSON keys in field order: version, commit, date, toolchain, os, arch.
void to_json(nlohmann::ordered_json& j, const Info& info);
void to_json(nlohmann::json& j, const Info& info);

}  // namespace qova::buildinfo
