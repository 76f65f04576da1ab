/*
 * Finds ruby, installs an app's gems through bundler and works out the words that launch an app
 * command. EnsureDeps compares a digest of the gem files with a stamp and runs bundler only when
 * they differ. The install and the launched app share bundleEnv, so both see the same Gemfile and
 * gem folder. ResolveLaunch decides between bundler, the given ruby, a managed program and the
 * plain word, in that order.
 */
#include "rubyrt/rubyrt.h"

#include <array>

#include "appdeps/appdeps.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::rubyrt {

namespace {

constexpr bool kWindows = platform::kOS == "windows";

// RubyInstaller puts ".bat" launchers beside the programs; here a program
// is its plain name.
constexpr auto kSuffixes = [] {
  if constexpr (kWindows)
    return std::array<std::string_view, 4>{".cmd", ".bat", ".exe", ""};
  else
    return std::array<std::string_view, 1>{""};
}();

std::string lookIn(const std::string& folder, const std::string& name) {
  return appdeps::lookIn(folder, name, kSuffixes);
}

// The words that start bundler: through the command interpreter on
// Windows; here the managed folder's bundle, else bundle from the search
// path.
std::vector<std::string> bundleWords(const std::string& managedFolder) {
  // No folder is looked up here: cmd finds the launcher itself through PATH, where bundleEnv puts
  // the managed folder first.
  if constexpr (kWindows) return {"cmd", "/c", "bundle"};
  if (!managedFolder.empty()) {
    if (auto hit = lookIn(managedFolder, "bundle"); !hit.empty()) return {hit};
  }
  return {"bundle"};
}

Status bundleCmd(const Context& ctx, const std::string& appDir, const std::string& bundlePath,
                 const std::string& managedFolder, const std::vector<std::string>& args, const platform::RunAs& as) {
  std::vector<std::string> words = bundleWords(managedFolder);
  words.insert(words.end(), args.begin(), args.end());
  return appdeps::run(ctx, words, appDir, bundleEnv(appDir, bundlePath, managedFolder), as);
}

}  // namespace

Result<std::string> ResolveRuby(const std::string& managedFolder) {
  if (!managedFolder.empty()) {
    std::string exe = platform::joinPath(managedFolder, fmt::format("ruby{}", platform::kExeSuffix));
    if (appdeps::fileExists(exe)) return exe;
  }
  if (auto found = platform::lookPath("ruby")) return *found;
  return fail(ErrorKind::NotFound, "{}", kNoInterpreter);
}

bool HasGemfile(const std::string& appDir) { return appdeps::fileExists(platform::joinPath(appDir, "Gemfile")); }

Status EnsureDeps(const Context& ctx, const std::string& appDir, const std::string& bundlePath,
                  const std::string& managedFolder, const std::string& stamp, const platform::RunAs& as) {
  const std::string gemfile = platform::joinPath(appDir, "Gemfile");
  const std::array<std::string, 1> lock = {platform::joinPath(appDir, "Gemfile.lock")};
  auto sum = appdeps::digest(gemfile, lock);
  if (!sum) {
    // Without a Gemfile there is nothing to install, which counts as success.
    if (sum.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(sum.error());
  }
  if (appdeps::stampMatches(stamp, *sum)) return {};
  // A failed install returns before the stamp is written, so the next call tries again.
  if (auto st = bundleCmd(ctx, appDir, bundlePath, managedFolder, {"install"}, as); !st) return st;
  // bundler writes Gemfile.lock on its first install: stamp what it left.
  auto after = appdeps::digest(gemfile, lock);
  // The digest from before the install would not cover a new Gemfile.lock, and the next call would
  // install once more for nothing. The Gemfile was there a moment ago, so here even NotFound is an
  // error.
  if (!after) return std::unexpected(after.error());
  return appdeps::writeStamp(stamp, *after, true);
}

std::pair<std::string, std::vector<std::string>> ResolveLaunch(const std::string& /*app_dir*/,
                                                               const std::string& managedFolder,
                                                               const std::string& rubyExe, bool useBundler,
                                                               const std::vector<std::string>& command) {
  if (command.empty()) return {};
  const std::string& first = command.front();
  std::vector<std::string> rest(command.begin() + 1, command.end());
  // Bundler comes before the check for "ruby", so rubyExe is not used in this case. With no
  // managed folder, {"puma", "-p", "3000"} becomes "bundle" with "exec", "puma", "-p", "3000"; on
  // Windows the program is "cmd" and "/c", "bundle" lead the arguments.
  if (useBundler) {
    std::vector<std::string> words = bundleWords(managedFolder);
    words.push_back("exec");
    words.insert(words.end(), command.begin(), command.end());
    return {words.front(), std::vector<std::string>(words.begin() + 1, words.end())};
  }
  if (first == "ruby" || (kWindows && toLower(first) == "ruby.exe")) return {rubyExe, rest};
  if (!managedFolder.empty()) {
    if (std::string hit = lookIn(managedFolder, first); !hit.empty()) {
      // A script launcher is not a program image, so it is handed to cmd with its full path; other
      // hits start directly.
      if (!kWindows || !appdeps::isWinScript(hit)) return {hit, rest};
      std::vector<std::string> args = {"/c", hit};
      args.insert(args.end(), rest.begin(), rest.end());
      return {"cmd", args};
    }
  }
  // The word may name a ".bat" launcher on PATH, which cmd can find and run by its plain name.
  if constexpr (kWindows) {
    std::vector<std::string> args = {"/c", first};
    args.insert(args.end(), rest.begin(), rest.end());
    return {"cmd", args};
  }
  return {first, rest};
}

std::vector<std::string> Env(const std::string& appDir, const std::string& bundlePath,
                             const std::string& managedFolder) {
  return bundleEnv(appDir, bundlePath, managedFolder);
}

// BUNDLE_GEMFILE names the file outright, so bundler does not search parent folders for one. The
// managed folder leads PATH, so its ruby is found before an inherited one.
std::vector<std::string> bundleEnv(const std::string& appDir, const std::string& bundlePath,
                                   const std::string& managedFolder) {
  return {"BUNDLE_PATH=" + bundlePath, "BUNDLE_GEMFILE=" + platform::joinPath(appDir, "Gemfile"),
          "PATH=" + appdeps::pathJoin(managedFolder, appdeps::inheritedPath())};
}

}  // namespace qova::rubyrt
