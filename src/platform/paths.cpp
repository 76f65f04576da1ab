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

std::string join_clean(std::string_view root, std::string_view name, char separator) {
  std::string joined = std::string(root) + separator + std::string(name);
  return separator == '\\' ? clean_windows_path(joined) : clean_path(joined);
}

Paths under(std::string_view root, char separator) {
  Paths p;
  p.Config = join_clean(root, kConfigDir, separator);
  p.Data = join_clean(root, kDataDir, separator);
  p.Log = join_clean(root, kLogDir, separator);
  p.Run = join_clean(root, kRunDir, separator);
  p.Bin = join_clean(root, kBinDir, separator);
  return p;
}

}  // namespace

std::string Paths::ConfigFile() const { return join_path(Config, "qova.yaml"); }
std::string Paths::DBFile() const { return join_path(Data, "qova.db"); }
std::string Paths::RuntimeDir() const { return join_path(Data, "runtime"); }
std::string Paths::CertsDir() const { return join_path(Data, "certs"); }
std::string Paths::WWWDir() const { return join_path(Data, "www"); }
std::string Paths::ComponentDir(const std::string& name) const { return join_path(Bin, name); }

std::string absolute_home(const std::string& home) {
  std::filesystem::path p(home);
  if (p.is_absolute()) return home;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? home : abs.string();
}

Paths derive_paths(std::string_view home, char separator) {
  Paths p = under(home, separator);
  p.Home = std::string(home);
  return p;
}

Paths windows_system_paths(std::string_view program_data) {
  std::string root = program_data.empty() ? std::string("C:\\ProgramData") : std::string(program_data);
  return under(root + "\\QOVA", '\\');
}

Paths posix_system_paths() {
  Paths p;
  p.Config = "/etc/qova";
  p.Data = "/var/lib/qova";
  p.Log = "/var/log/qova";
  p.Run = "/run/qova";
  p.Bin = "/opt/qova/bin";
  return p;
}

}  // namespace qova::platform
