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
  if constexpr (kWindows) return std::array<std::string_view, 4>{".cmd", ".bat", ".exe", ""};
  else return std::array<std::string_view, 1>{""};
}();

std::string lookIn(const std::string& folder, const std::string& name) {
  return appdeps::lookIn(folder, name, kSuffixes);
}

// The words that start bundler: through the command interpreter on
// Windows; here the managed folder's bundle, else bundle from the search
// path.
std::vector<std::string> bundleWords(const std::string& managed_folder) {
  if constexpr (kWindows) return {"cmd", "/c", "bundle"};
  if (!managed_folder.empty()) {
    if (auto hit = lookIn(managed_folder, "bundle"); !hit.empty()) return {hit};
  }
  return {"bundle"};
}

Status bundleCmd(const Context& ctx, const std::string& app_dir, const std::string& bundle_path,
                 const std::string& managed_folder, const std::vector<std::string>& args, const platform::RunAs& as) {
  std::vector<std::string> words = bundleWords(managed_folder);
  words.insert(words.end(), args.begin(), args.end());
  return appdeps::run(ctx, words, app_dir, bundleEnv(app_dir, bundle_path, managed_folder), as);
}

}  // namespace

Result<std::string> ResolveRuby(const std::string& managed_folder) {
  if (!managed_folder.empty()) {
    std::string exe = platform::join_path(managed_folder, fmt::format("ruby{}", platform::kExeSuffix));
    if (appdeps::fileExists(exe)) return exe;
  }
  if (auto found = platform::look_path("ruby")) return *found;
  return fail(ErrorKind::NotFound, "{}", kNoInterpreter);
}

bool HasGemfile(const std::string& app_dir) { return appdeps::fileExists(platform::join_path(app_dir, "Gemfile")); }

Status EnsureDeps(const Context& ctx, const std::string& app_dir, const std::string& bundle_path,
                  const std::string& managed_folder, const std::string& stamp, const platform::RunAs& as) {
  const std::string gemfile = platform::join_path(app_dir, "Gemfile");
  const std::array<std::string, 1> lock = {platform::join_path(app_dir, "Gemfile.lock")};
  auto sum = appdeps::digest(gemfile, lock);
  if (!sum) {
    if (sum.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(sum.error());
  }
  if (appdeps::stampMatches(stamp, *sum)) return {};
  if (auto st = bundleCmd(ctx, app_dir, bundle_path, managed_folder, {"install"}, as); !st) return st;
  // bundler writes Gemfile.lock on its first install: stamp what it left.
  auto after = appdeps::digest(gemfile, lock);
  if (!after) return std::unexpected(after.error());
  return appdeps::writeStamp(stamp, *after, true);
}

std::pair<std::string, std::vector<std::string>> ResolveLaunch(const std::string& /*app_dir*/,
                                                               const std::string& managed_folder,
                                                               const std::string& ruby_exe, bool use_bundler,
                                                               const std::vector<std::string>& command) {
  if (command.empty()) return {};
  const std::string& first = command.front();
  std::vector<std::string> rest(command.begin() + 1, command.end());
  if (use_bundler) {
    std::vector<std::string> words = bundleWords(managed_folder);
    words.push_back("exec");
    words.insert(words.end(), command.begin(), command.end());
    return {words.front(), std::vector<std::string>(words.begin() + 1, words.end())};
  }
  if (first == "ruby" || (kWindows && to_lower(first) == "ruby.exe")) return {ruby_exe, rest};
  if (!managed_folder.empty()) {
    if (std::string hit = lookIn(managed_folder, first); !hit.empty()) {
      if (!kWindows || !appdeps::isWinScript(hit)) return {hit, rest};
      std::vector<std::string> args = {"/c", hit};
      args.insert(args.end(), rest.begin(), rest.end());
      return {"cmd", args};
    }
  }
  if constexpr (kWindows) {
    std::vector<std::string> args = {"/c", first};
    args.insert(args.end(), rest.begin(), rest.end());
    return {"cmd", args};
  }
  return {first, rest};
}

std::vector<std::string> Env(const std::string& app_dir, const std::string& bundle_path,
                             const std::string& managed_folder) {
  return bundleEnv(app_dir, bundle_path, managed_folder);
}

std::vector<std::string> bundleEnv(const std::string& app_dir, const std::string& bundle_path,
                                   const std::string& managed_folder) {
  return {"BUNDLE_PATH=" + bundle_path, "BUNDLE_GEMFILE=" + platform::join_path(app_dir, "Gemfile"),
          "PATH=" + appdeps::pathJoin(managed_folder, appdeps::inheritedPath())};
}

}  // namespace qova::rubyrt
