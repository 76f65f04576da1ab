// The component manifest: every version of every program the stack can run,
// per platform, with where its archive comes from and how to unpack it. The
// lookups here are pure: no state, no lock. Package components owns the
// catalogue and the side-by-side installer under bin/<component>/<version>;
// it never touches the configuration or running processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::components {

// A component name: "nginx", "apache", "php", "postgres", "mariadb", "redis",
// "mailpit", "python", "node", "ruby". Also the folder name under bin.
using Name = std::string;

inline constexpr std::string_view kDeliverySystem = "system";

// One version of one component for one platform.
struct Artifact {
  Name Component;
  std::string Version;  // compared byte for byte, never parsed
  std::string OS;
  std::string Arch;
  std::vector<std::string> Channels;  // symbolic selectors such as "latest", "lts"
  std::string URL;
  std::string Source;       // file name in the offline sources folder
  std::string SHA256;       // 64 hexadecimal characters, or empty
  std::string Archive;      // "zip" or "tgz"
  std::string StripPrefix;  // removed from every entry name; entries outside it skipped
  std::string Exe;          // main executable relative to the install folder, "/"-separated
  std::string License;
  std::string SourceURL;
  std::string Delivery;                 // "system" when the OS package manager supplies it
  std::vector<std::string> SystemBins;  // patterns of candidate executables, preferred first
  std::string SystemConfDir;

  // Delivery is exactly "system" (case matters).
  bool IsSystem() const { return Delivery == kDeliverySystem; }
  // The entry carries a digest.
  bool Verified() const { return !SHA256.empty(); }

  bool operator==(const Artifact&) const = default;
};

// The whole catalogue. Within one component and platform the newest version
// comes first; every lookup returns the first entry that matches. All
// comparisons are exact, case-sensitive byte comparisons.
struct Manifest {
  std::vector<Artifact> Artifacts;

  std::optional<Artifact> Find(std::string_view component, std::string_view os, std::string_view arch) const;
  std::optional<Artifact> findVersion(std::string_view component, std::string_view version, std::string_view os,
                                      std::string_view arch) const;
  std::optional<Artifact> findChannel(std::string_view component, std::string_view channel, std::string_view os,
                                      std::string_view arch) const;
  // Empty selector: the first entry with the channel "latest", else the first
  // entry of the component. Otherwise: the entry whose version equals the
  // selector, else the first entry listing it as a channel. Nothing else.
  std::optional<Artifact> Resolve(std::string_view component, std::string_view selector, std::string_view os,
                                  std::string_view arch) const;
  // Every entry of the component and platform, in list order.
  std::vector<Artifact> Versions(std::string_view component, std::string_view os, std::string_view arch) const;
};

// What a selector could have been, for the error of one that resolves to
// nothing: "this platform has: 8.4.1 (channels: latest), 8.3.9 (channels:
// lts), 8.2.20", or "this platform has no build of it" for an empty list.
std::string choicesText(const std::vector<Artifact>& versions);

// Parses a manifest document {"artifacts": [...]}. Keys the model does not
// define are ignored; null counts as empty; a missing or empty list gives an
// empty manifest. Refused (ErrorKind::Invalid): malformed JSON, a key of the
// wrong type, and a non-empty sha256 that is not 64 hexadecimal characters
// (a digest that can never match would only fail later, at install time).
Result<Manifest> parseManifest(std::string_view document);

// The document in this model's own form (keys in field order, empty optional
// keys left out, two-space indent). Two manifests are the same catalogue
// exactly when these texts are equal, whatever comments or spacing the
// originals had.
std::string manifestJson(const std::vector<Artifact>& artifacts);

// The built-in catalogue. Error: "parse embedded manifest: <why>".
Result<std::vector<Artifact>> LoadDefault();

// The built-in document text (with the build's download address filled in).
std::string defaultManifestDocument();

}  // namespace qova::components
