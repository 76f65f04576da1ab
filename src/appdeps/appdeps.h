// What the three app runtimes (pyenv, nodert, rubyrt) have in common: the
// runner of their package tools, the dependency stamps that make an
// unchanged app cost a digest instead of a package-manager run, and the
// probes of a folder for a program. No state; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/runas.h"

namespace qova::appdeps {

// Runs the program to its end in `dir` (empty: the daemon's own) with the
// daemon's environment followed by `env`, as `as`, output captured. Never
// through a shell. Failure text: the words joined by blanks (the program as
// handed over first), the cause, and the trimmed output:
// "npm ci --no-fund: exit status 1: <output>". A cancelled ctx ends the
// program's tree and fails the same way with the context's error.
Status run(const Context& ctx, const std::vector<std::string>& words, const std::string& dir,
           const std::vector<std::string>& env, const platform::RunAs& as);

// The lowercase hexadecimal SHA-256 of the first file's bytes followed by
// the others'. The first file is the dependency declaration: its read
// error is returned (NotFound when missing). The others are lock files:
// one that is absent or unreadable counts as empty. A link in a file's
// own place, or anything but a regular file, is refused as unreadable
// (the app's account can plant either).
Result<std::string> digest(const std::string& declaration, std::span<const std::string> locks = {});

// True when the stamp file holds `digest` (surrounding white space
// ignored). A missing or unreadable stamp never matches.
bool stampMatches(const std::string& stamp, std::string_view digest);

// Writes the digest (no line end, mode 0644), creating the stamp's folder
// (0755) first when `makeFolder` is set. Errors: the folder's or write's.
Status writeStamp(const std::string& stamp, std::string_view digest, bool makeFolder);

// True when `path` exists and is not a folder.
bool fileExists(const std::string& path);

// The first of `folder`/`name` + suffix that exists, trying the suffixes
// in order ("" is the bare name); empty when none does.
std::string lookIn(const std::string& folder, const std::string& name, std::span<const std::string_view> suffixes);

// True when the path's extension (after the last '.' that follows the
// last '\' or '/'), lowercased, is ".bat" or ".cmd": a Windows launcher
// that only the command interpreter can start.
bool isWinScript(std::string_view path);

// The daemon's own PATH at the moment of the call; empty when unset.
std::string inheritedPath();

// `a` followed by the platform's search-path separator and `b`; either
// alone when the other is empty.
std::string pathJoin(std::string_view a, std::string_view b);

}  // namespace qova::appdeps
