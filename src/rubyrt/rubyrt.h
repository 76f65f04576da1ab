// Package rubyrt prepares and launches Ruby apps: the ruby lookup,
// bundler's install of the app's gems into the site's own bundle path
// (again only when Gemfile or Gemfile.lock changed), and the program,
// arguments and bundler environment an app command runs with. It holds no
// state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/runas.h"

namespace qova::rubyrt {

// The stamp in the site's runtime-state folder.
inline constexpr std::string_view kStampFile = "ruby-deps.sha";
inline constexpr std::string_view kNoInterpreter =
    "no ruby interpreter found (install a managed ruby component or put ruby on PATH)";

// ruby in the managed folder when the folder is given and holds it; else
// "ruby" on the daemon's search path; else kNoInterpreter (NotFound).
Result<std::string> ResolveRuby(const std::string& managedFolder);

// True when the app folder holds a file named Gemfile.
bool HasGemfile(const std::string& appDir);

// Runs "bundle install" in the app folder with bundleEnv when the digest of
// Gemfile followed by Gemfile.lock differs from the stamp. The stamp is
// taken from the files as bundler left them (it writes Gemfile.lock), so
// an unchanged app does not install again. No Gemfile: nothing (no
// stamp). Runs as `as`.
Status EnsureDeps(const Context& ctx, const std::string& appDir, const std::string& bundlePath,
                  const std::string& managedFolder, const std::string& stamp, const platform::RunAs& as = {});

// The program and arguments of an app command: with `useBundler`, bundle
// with "exec" and every word; else the first word "ruby" is the given ruby
// executable; else a program of that name in the managed folder; else the
// first word unchanged. The app folder plays no part. Empty command: empty.
std::pair<std::string, std::vector<std::string>> ResolveLaunch(const std::string& appDir,
                                                               const std::string& managedFolder,
                                                               const std::string& rubyExe, bool useBundler,
                                                               const std::vector<std::string>& command);

// The same list as bundleEnv.
std::vector<std::string> Env(const std::string& appDir, const std::string& bundlePath,
                             const std::string& managedFolder);

// "BUNDLE_PATH=<bundle path>", "BUNDLE_GEMFILE=<app>/Gemfile" and
// "PATH=<managed folder><sep><inherited PATH>" (the inherited PATH alone
// without a managed folder).
std::vector<std::string> bundleEnv(const std::string& appDir, const std::string& bundlePath,
                                   const std::string& managedFolder);

}  // namespace qova::rubyrt
