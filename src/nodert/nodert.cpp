#include "nodert/nodert.h"

#include <array>

#include "appdeps/appdeps.h"
#include "base/file.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::nodert {

namespace {

constexpr bool kWindows = platform::kOS == "windows";

// Launchers first on Windows, where npm installs ".cmd" shims; here a
// program is its plain name (scripts run by their #! line).
constexpr auto kSuffixes = [] {
  if constexpr (kWindows) return std::array<std::string_view, 4>{".cmd", ".exe", ".bat", ""};
  else return std::array<std::string_view, 1>{""};
}();

std::string binFolder(const std::string& app_dir) {
  return platform::join_path(platform::join_path(app_dir, "node_modules"), ".bin");
}

std::string lookIn(const std::string& folder, const std::string& name) {
  return appdeps::lookIn(folder, name, kSuffixes);
}

// npm of the managed folder when it has one, else npm from the search path.
std::string npmProgram(const std::string& managed_folder) {
  if (!managed_folder.empty()) {
    if (auto hit = lookIn(managed_folder, "npm"); !hit.empty()) return hit;
  }
  return "npm";
}

Status npmCmd(const Context& ctx, const std::string& managed_folder, const std::string& app_dir,
              const std::string& sub, const platform::RunAs& as) {
  std::vector<std::string> words;
  if constexpr (kWindows) words = {"cmd", "/c", "npm"};
  else words = {npmProgram(managed_folder)};
  words.push_back(sub);
  words.push_back("--no-fund");
  words.push_back("--no-audit");
  return appdeps::run(ctx, words, app_dir, {"PATH=" + nodePath(app_dir, managed_folder)}, as);
}

}  // namespace

Result<std::string> ResolveNode(const std::string& managed_folder) {
  if (!managed_folder.empty()) {
    std::string exe = platform::join_path(managed_folder, fmt::format("node{}", platform::kExeSuffix));
    if (appdeps::fileExists(exe)) return exe;
  }
  if (auto found = platform::look_path("node")) return *found;
  return fail(ErrorKind::NotFound, "{}", kNoInterpreter);
}

Status EnsureDeps(const Context& ctx, const std::string& app_dir, const std::string& managed_folder,
                  const std::string& stamp, const platform::RunAs& as) {
  const std::string package = platform::join_path(app_dir, "package.json");
  const std::array<std::string, 1> lock = {platform::join_path(app_dir, "package-lock.json")};
  auto sum = appdeps::digest(package, lock);
  if (!sum) {
    if (sum.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(sum.error());
  }
  if (appdeps::stampMatches(stamp, *sum)) return {};

  auto lock_bytes = read_file(lock[0]);
  if (lock_bytes && !lock_bytes->empty()) {
    if (auto st = npmCmd(ctx, managed_folder, app_dir, "ci", as); !st) {
      if (auto again = npmCmd(ctx, managed_folder, app_dir, "install", as); !again) return again;
    }
  } else if (auto st = npmCmd(ctx, managed_folder, app_dir, "install", as); !st) {
    return st;
  }
  // npm (re)writes package-lock.json: stamp what it left behind.
  auto after = appdeps::digest(package, lock);
  if (!after) return std::unexpected(after.error());
  return appdeps::writeStamp(stamp, *after, true);
}

std::pair<std::string, std::vector<std::string>> ResolveLaunch(const std::string& app_dir,
                                                               const std::string& managed_folder,
                                                               const std::string& node_exe,
                                                               const std::vector<std::string>& command) {
  if (command.empty()) return {};
  const std::string& first = command.front();
  std::vector<std::string> rest(command.begin() + 1, command.end());
  if (first == "node" || (kWindows && to_lower(first) == "node.exe")) return {node_exe, rest};

  std::string hit = lookIn(binFolder(app_dir), first);
  if (hit.empty() && !managed_folder.empty()) hit = lookIn(managed_folder, first);
  if (!hit.empty() && !appdeps::isWinScript(hit)) return {hit, rest};
  if constexpr (kWindows) {
    std::vector<std::string> args = {"/c", hit.empty() ? first : hit};
    args.insert(args.end(), rest.begin(), rest.end());
    return {"cmd", args};
  }
  return {first, rest};
}

std::vector<std::string> Env(const std::string& app_dir, const std::string& managed_folder) {
  return {"PATH=" + nodePath(app_dir, managed_folder)};
}

std::string nodePath(const std::string& app_dir, const std::string& managed_folder) {
  return appdeps::pathJoin(appdeps::pathJoin(binFolder(app_dir), managed_folder), appdeps::inheritedPath());
}

}  // namespace qova::nodert
