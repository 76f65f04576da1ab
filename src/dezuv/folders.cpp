#include "dezuv/folders.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace qova::dezuv {

namespace fs = std::filesystem;

std::string joined(const std::string& a, std::string_view b) { return (fs::path(a) / std::string(b)).string(); }

Status makeOpenDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sysError(fmt::format("mkdir {}", dir), ec.value()));
  fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return fail(sysError(fmt::format("chmod {}", dir), ec.value()));
  return {};
}

}  // namespace qova::dezuv
