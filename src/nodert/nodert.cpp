/*
 * Finds the node program, installs an app's packages with npm and works out how to start the app's
 * command. EnsureDeps compares a digest of the package files with a stamp, runs npm when they
 * differ, and writes a new stamp after npm succeeds. ResolveLaunch takes the node path as an
 * argument, so ResolveNode's result has to be obtained first. The npm runs and the environment
 * from Env share one search path, built by nodePath, so both look up programs in the same order.
 */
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
  if constexpr (kWindows)
    return std::array<std::string_view, 4>{".cmd", ".exe", ".bat", ""};
  else
    return std::array<std::string_view, 1>{""};
}();

std::string binFolder(const std::string& appDir) {
  return platform::joinPath(platform::joinPath(appDir, "node_modules"), ".bin");
}

std::string lookIn(const std::string& folder, const std::string& name) {
  return appdeps::lookIn(folder, name, kSuffixes);
}

// npm of the managed folder when it has one, else npm from the search path.
std::string npmProgram(const std::string& managedFolder) {
  if (!managedFolder.empty()) {
    if (auto hit = lookIn(managedFolder, "npm"); !hit.empty()) return hit;
  }
  return "npm";
}

Status npmCmd(const Context& ctx, const std::string& managedFolder, const std::string& appDir, const std::string& sub,
              const platform::RunAs& as) {
  std::vector<std::string> words;
  // On Windows npm is a command script, which cmd has to run. The bare name is then found through
  // the PATH passed below, which includes the managed folder.
  if constexpr (kWindows)
    words = {"cmd", "/c", "npm"};
  else
    words = {npmProgram(managedFolder)};
  words.push_back(sub);
  words.push_back("--no-fund");
  words.push_back("--no-audit");
  return appdeps::run(ctx, words, appDir, {"PATH=" + nodePath(appDir, managedFolder)}, as);
}

}  // namespace

Result<std::string> ResolveNode(const std::string& managedFolder) {
  if (!managedFolder.empty()) {
    std::string exe = platform::joinPath(managedFolder, fmt::format("node{}", platform::kExeSuffix));
    if (appdeps::fileExists(exe)) return exe;
  }
  // Reached when no managed folder is given, and also when one is given but holds no node program.
  if (auto found = platform::lookPath("node")) return *found;
  return fail(ErrorKind::NotFound, "{}", kNoInterpreter);
}

Status EnsureDeps(const Context& ctx, const std::string& appDir, const std::string& managedFolder,
                  const std::string& stamp, const platform::RunAs& as) {
  const std::string package = platform::joinPath(appDir, "package.json");
  const std::array<std::string, 1> lock = {platform::joinPath(appDir, "package-lock.json")};
  auto sum = appdeps::digest(package, lock);
  if (!sum) {
    // An app without package.json has nothing to install, which counts as success; other digest
    // errors are passed on.
    if (sum.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(sum.error());
  }
  if (appdeps::stampMatches(stamp, *sum)) return {};

  // A lock file that is empty or cannot be read is treated as absent, because "npm ci" needs a
  // usable one.
  auto lockBytes = readFile(lock[0]);
  if (lockBytes && !lockBytes->empty()) {
    if (auto st = npmCmd(ctx, managedFolder, appDir, "ci", as); !st) {
      // "npm ci" fails when the lock file and package.json disagree, while "install" can bring the
      // lock file up to date. If this fails too, its error is returned and no stamp is written, so
      // the next call tries again.
      if (auto again = npmCmd(ctx, managedFolder, appDir, "install", as); !again) return again;
    }
  } else if (auto st = npmCmd(ctx, managedFolder, appDir, "install", as); !st) {
    return st;
  }
  // npm (re)writes package-lock.json: stamp what it left behind.
  auto after = appdeps::digest(package, lock);
  // The digest is taken anew because sum describes the files before npm ran; stamping that one
  // could trigger another install next time.
  if (!after) return std::unexpected(after.error());
  return appdeps::writeStamp(stamp, *after, true);
}

std::pair<std::string, std::vector<std::string>> ResolveLaunch(const std::string& appDir,
                                                               const std::string& managedFolder,
                                                               const std::string& nodeExe,
                                                               const std::vector<std::string>& command) {
  // Must come first: front() and begin() + 1 are undefined on an empty vector.
  if (command.empty()) return {};
  const std::string& first = command.front();
  std::vector<std::string> rest(command.begin() + 1, command.end());
  if (first == "node" || (kWindows && toLower(first) == "node.exe")) return {nodeExe, rest};

  std::string hit = lookIn(binFolder(appDir), first);
  // The app's own packages are searched before the managed folder, so a tool the app installs
  // takes precedence over one of the same name there.
  if (hit.empty() && !managedFolder.empty()) hit = lookIn(managedFolder, first);
  // A script hit is left for the cmd branch below, since Windows cannot start it as a plain
  // program.
  if (!hit.empty() && !appdeps::isWinScript(hit)) return {hit, rest};
  if constexpr (kWindows) {
    // With a hit on "vite.cmd", the command "vite --port 3000" becomes cmd with "/c", the path of
    // that hit, "--port" and "3000". Without a hit the bare word is passed, and cmd searches for
    // it.
    std::vector<std::string> args = {"/c", hit.empty() ? first : hit};
    args.insert(args.end(), rest.begin(), rest.end());
    return {"cmd", args};
  }
  return {first, rest};
}

std::vector<std::string> Env(const std::string& appDir, const std::string& managedFolder) {
  return {"PATH=" + nodePath(appDir, managedFolder)};
}

// Order decides which program wins: the app's .bin, then the managed folder, then the inherited
// path.
std::string nodePath(const std::string& appDir, const std::string& managedFolder) {
  return appdeps::pathJoin(appdeps::pathJoin(binFolder(appDir), managedFolder), appdeps::inheritedPath());
}

}  // namespace qova::nodert
