/*
 * Chooses the Windows layout from the given home or the ProgramData variable, and creates its
 * folders in order, stopping at the first failure.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/windows_util.h"

namespace qova::platform {

Paths Resolve(const std::string& home) {
  if (!home.empty()) {
    Paths p = derivePaths(absoluteHome(home), '\\');
    // Replaces the absolute form derivePaths stored with the text as given.
    p.Home = home;
    return p;
  }
  const char* pd = std::getenv("ProgramData");
  // A string_view must not be built from null, so an unset variable becomes empty and selects the
  // default root.
  return windowsSystemPaths(pd != nullptr ? pd : "");
}

Status Paths::EnsureDirs() const {
  for (const std::string* dir : {&Config, &Data, &Log, &Run, &Bin}) {
    if (dir->empty()) continue;
    std::error_code ec;
    std::filesystem::path p(win::widen(*dir));
    std::filesystem::create_directories(p, ec);
    if (!ec && !std::filesystem::is_directory(p, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      return fail(
          ec == std::errc::not_a_directory || ec == std::errc::file_exists ? ErrorKind::NotFound : ErrorKind::Other,
          "mkdir {}: {}", *dir, ec.message());
    }
  }
  return {};
}

}  // namespace qova::platform
