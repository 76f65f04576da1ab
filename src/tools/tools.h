// Package tools owns the add-on web tool catalogue built into the program and
// the installer that puts a tool into the data directory's tools folder. It
// never serves a tool (the generated nginx configuration does) and never
// reads the configuration's tools list (the orchestrator decides what to
// install).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "components/system.h"

namespace qova::tools {

// How a tool is delivered.
using Kind = std::string;
inline constexpr std::string_view kKindPhpFile = "php-file";   // one PHP file served on the tools listener
inline constexpr std::string_view kKindExternal = "external";  // listed only, never downloaded or served

// Delivery of a file that the operating system's package supplies.
inline constexpr std::string_view kDeliverySystem = "system";

// The marker that says a tool is installed; only its existence counts.
inline constexpr std::string_view kMarkerFile = ".qova-tool";
// The stored file of a "php-file" tool.
inline constexpr std::string_view kIndexFile = "index.php";
// Limit of one tool download.
inline constexpr std::chrono::minutes kDownloadLimit{5};

// One catalogue entry.
struct Tool {
  std::string Name;                      // key in the configuration's tools list, folder and URL path
  std::string Title;                     // display name
  std::string Description;               // one line
  tools::Kind Kind;                      // KindPHPFile or KindExternal
  std::string Source;                    // file name in the offline sources folder; may be empty
  std::string URL;                       // download address; may be empty
  std::string SHA256;                    // expected digest, 64 lowercase hex; may be empty
  std::string Delivery;                  // "system" when an operating-system package supplies the file
  std::vector<std::string> systemFiles;  // system delivery: candidate paths, preferred first
  std::string package;                   // system delivery: the package that supplies it
  bool IsSystem() const { return Delivery == kDeliverySystem; }
  bool operator==(const Tool&) const = default;
};
// {"name","title","description","kind"[,"source"][,"url"][,"sha256"]
//  [,"delivery"][,"system_files"][,"package"]}
void to_json(nlohmann::json& j, const Tool& t);
void to_json(nlohmann::ordered_json& j, const Tool& t);
void from_json(const nlohmann::json& j, Tool& t);

// The catalogue, in catalogue order.
struct Registry {
  std::vector<Tool> Tools;
  // The first entry whose name equals `name` exactly (case matters).
  std::optional<Tool> Find(std::string_view name) const;
};

// Parses a catalogue document {"tools": [...]}; keys the model does not
// define are ignored. Error: "parse tools registry: <cause>".
Result<std::vector<Tool>> parseRegistry(std::string_view document);
// The built-in catalogue. Error: "parse tools registry: <cause>".
Result<std::vector<Tool>> loadRegistry();
// The built-in catalogue document.
std::string_view builtinRegistryDocument();

// The lowercase hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// Catalogue plus installer. Holds no lock: its catalogue and folders never
// change after New, so every query may run on any thread. Installs of the
// same tool must not overlap (the callers' locks serialise them).
class Manager {
 public:
  // Over the built-in catalogue. sourcesDir may be empty (no offline files).
  static Result<Manager> New(std::string toolsDir, std::string sourcesDir, Logger log = Logger());
  // Over the given catalogue (tests, alternative catalogues).
  // packageStatus: the package status file read by Version.
  Manager(std::string toolsDir, std::string sourcesDir, Registry reg, Logger log,
          std::string packageStatus = std::string(components::kPackageStatusFile));

  std::optional<Tool> Find(std::string_view name) const { return reg_.Find(name); }
  const tools::Registry& Registry() const { return reg_; }
  // The tools folder: the document root of the tools site.
  const std::string& ToolsRoot() const { return toolsDir_; }
  // The tools folder joined with the name.
  std::string Dir(std::string_view name) const;
  // The marker exists in Dir(name).
  bool IsInstalled(const Tool& tool) const;
  // System delivery: the first of systemFiles that is a file.
  std::optional<std::string> systemFile(const Tool& tool) const;
  // System delivery: the installed version of its package; else empty.
  std::string Version(const Tool& tool) const;

  // Creates Dir(name) (0755) for every kind; "external" only gets its
  // marker; a system-delivered "php-file" is copied from the package's
  // file (missing: "<name> is not installed on this system; install it with
  // `apt-get install <package>` (looked for: [files])"); another "php-file" is obtained, its digest checked, stored as
  // index.php (0644) and marked. Errors: "<name> checksum mismatch: got <x>, want <y>" (nothing written), "tool kind
  // \"k\" not supported yet", a refusal of a download that the catalogue carries no digest for, the errors of obtain
  // and the file system's. Nothing is rolled back: without the marker the
  // tool counts as not installed and the next install starts over.
  Status Install(const Context& ctx, const Tool& tool) const;

  struct Obtained {
    std::string bytes;
    std::string sha256;
    bool local = false;  // read from the offline sources folder
  };
  // The offline file when both the sources folder and Source are set and
  // the file reads whole; else a download of URL under a 5-minute limit
  // ("download <url>: HTTP <code>"); else "tool \"x\" has no local source
  // and no URL".
  Result<Obtained> obtain(const Context& ctx, const Tool& tool) const;

 private:
  std::string toolsDir_;
  std::string sourcesDir_;
  tools::Registry reg_;
  Logger log_;
  std::string packageStatus_;
};

}  // namespace qova::tools
