/*
 * Builds the folder layout of an installation as plain text, for either separator, so Windows
 * paths can be derived on any platform. Both the layout under a home and the Windows system layout
 * go through one helper that appends the five folder names; the POSIX system layout is fixed. Only
 * absoluteHome consults the working folder, so a relative home has to pass through it before
 * derivePaths.
 */
#include "platform/paths.h"

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "platform/platform.h"
#include "platform/windows_forms.h"

namespace qova::platform {

namespace {

// The five folders under a root, in the order EnsureDirs creates them.
constexpr std::string_view kConfigDir = "config";
constexpr std::string_view kDataDir = "data";
constexpr std::string_view kLogDir = "logs";
constexpr std::string_view kRunDir = "run";
constexpr std::string_view kBinDir = "bin";

// The separator picks the cleaning rules, not the build platform: root "/srv/q/" and name "data"
// join to "/srv/q//data", which is then cleaned to "/srv/q/data".
std::string joinClean(std::string_view root, std::string_view name, char separator) {
  std::string joined = std::string(root) + separator + std::string(name);
  return separator == '\\' ? cleanWindowsPath(joined) : cleanPath(joined);
}

// Leaves Home empty; derivePaths fills it in, while windowsSystemPaths relies on it staying empty.
Paths under(std::string_view root, char separator) {
  Paths p;
  p.Config = joinClean(root, kConfigDir, separator);
  p.Data = joinClean(root, kDataDir, separator);
  p.Log = joinClean(root, kLogDir, separator);
  p.Run = joinClean(root, kRunDir, separator);
  p.Bin = joinClean(root, kBinDir, separator);
  return p;
}

}  // namespace

std::string Paths::ConfigFile() const { return joinPath(Config, "qova.yaml"); }
std::string Paths::DBFile() const { return joinPath(Data, "qova.db"); }
std::string Paths::RuntimeDir() const { return joinPath(Data, "runtime"); }
std::string Paths::CertsDir() const { return joinPath(Data, "certs"); }
std::string Paths::WWWDir() const { return joinPath(Data, "www"); }
std::string Paths::ComponentDir(const std::string& name) const { return joinPath(Bin, name); }

std::string absoluteHome(const std::string& home) {
  std::filesystem::path p(home);
  if (p.is_absolute()) return home;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // A failed lookup is not reported: the caller gets the relative text back.
  return ec ? home : abs.string();
}

Paths derivePaths(std::string_view home, char separator) {
  Paths p = under(home, separator);
  p.Home = std::string(home);
  return p;
}

Paths windowsSystemPaths(std::string_view programData) {
  std::string root = programData.empty() ? std::string("C:\\ProgramData") : std::string(programData);
  return under(root + "\\QOVA", '\\');
}

Paths posixSystemPaths() {
  Paths p;
  p.Config = "/etc/qova";
  p.Data = "/var/lib/qova";
  p.Log = "/var/log/qova";
  p.Run = "/run/qova";
  p.Bin = "/opt/qova/bin";
  return p;
}

}  // namespace qova::platform
