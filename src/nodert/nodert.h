// Package nodert prepares and launches Node apps: the node lookup, npm's
// install of the app's packages (again only when package.json or
// package-lock.json changed), and the program, arguments and search path an
// app command runs with. It holds no state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/runas.h"

namespace qova::nodert {

// The stamp in the site's runtime-state folder.
inline constexpr std::string_view kStampFile = "node-deps.sha";
inline constexpr std::string_view kNoInterpreter =
    "no node interpreter found (install a managed node component or put node on PATH)";

// node in the managed folder when the folder is given and holds it; else
// "node" on the daemon's search path; else kNoInterpreter (NotFound).
Result<std::string> ResolveNode(const std::string& managedFolder);

// Runs npm in the app folder when the digest of package.json followed by
// package-lock.json differs from the stamp: "ci" when the lock file has
// content (then once more with "install" when "ci" fails), else "install",
// with "--no-fund --no-audit" and PATH set to nodePath. The stamp is taken
// from the files as npm left them (npm writes the lock file), so an
// unchanged app does not install again. No package.json: nothing (no
// stamp). Runs as `as`.
Status EnsureDeps(const Context& ctx, const std::string& appDir, const std::string& managedFolder,
                  const std::string& stamp, const platform::RunAs& as = {});

// The program and arguments of an app command: the first word "node" is
// the given node executable (empty when none was found); else the first
// program of that name in node_modules/.bin, then in the managed folder;
// else the first word unchanged. Empty command: empty.
std::pair<std::string, std::vector<std::string>> ResolveLaunch(const std::string& appDir,
                                                               const std::string& managedFolder,
                                                               const std::string& nodeExe,
                                                               const std::vector<std::string>& command);

// One entry: "PATH=" + nodePath(appDir, managedFolder).
std::vector<std::string> Env(const std::string& appDir, const std::string& managedFolder);

// The app's node_modules/.bin, the managed folder when given, then the
// daemon's own PATH, joined with the search-path separator.
std::string nodePath(const std::string& appDir, const std::string& managedFolder);

}  // namespace qova::nodert
