// Accounts and ownership on Windows: the stack runs every process as the
// service's own account, so there is no account to switch to, no search bit
// to check and no owner to hand a file to. Only the path is made.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/text.h"
#include "platform/account.h"
#include "platform/process.h"

namespace qova::platform {

namespace fs = std::filesystem;

Result<Account> lookupAccount(const std::string& name) { return fail(unknownAccount(name)); }

Status checkTraversable(const std::string& /*dir*/, const std::string& /*account*/) { return {}; }
Status checkTraversableSoFar(const std::string& /*dir*/, const std::string& /*account*/) { return {}; }

Result<std::string> lookPathFor(const std::string& name, const std::string& /*account*/) { return lookPath(name); }

Status handOver(const std::string& path, const std::string& /*account*/, PathKind kind) {
  std::error_code ec;
  if (kind == PathKind::Folder) {
    fs::create_directories(path, ec);
    if (ec) return fail(sysError(fmt::format("mkdir {}", path), ec.value()));
    return {};
  }
  if (fs::exists(path, ec)) return {};
  std::ofstream out(fs::path(path), std::ios::app | std::ios::binary);
  if (!out) return fail(Error(fmt::format("create {}: cannot open the file", path)));
  return {};
}

Status giveGroup(const std::string& /*path*/, const std::string& /*account*/) { return {}; }

Result<std::string> ownerAccount(const std::string& path) {
  return fail(ErrorKind::NotFound, "owner of {} has no account to run as", path);
}

// File ACLs are not modes: the daemon's audit uses its Windows form there.
Result<std::optional<PathFacts>> pathFacts(const std::string& path) {
  return fail(ErrorKind::Invalid, "stat {}: file modes are not inspected on Windows", path);
}

int64_t currentUserId() { return 0; }

std::string userName(int64_t uid) { return std::to_string(uid); }
std::optional<std::string> groupName(int64_t) { return std::nullopt; }
std::optional<std::string> accountName(int64_t) { return std::nullopt; }
std::optional<int64_t> groupId(const std::string&) { return std::nullopt; }

Status setMode(const std::string& path, uint32_t /*mode*/) {
  return fail(ErrorKind::Invalid, "chmod {}: file modes are not set on Windows", path);
}

}  // namespace qova::platform
