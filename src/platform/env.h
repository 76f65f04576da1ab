// Environment blocks of child processes and the program search on a path
// list, as pure functions: the POSIX and Windows runners differ only in the
// rules they pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qova::platform {

// The name of a NAME=VALUE entry: the text before the first '=' that is not
// the first character (Windows keeps entries such as "=C:=C:\x").
// Empty when the entry has no such '='.
std::string_view envName(std::string_view entry);

// `base` followed by `extra`, one entry per name: the later entry's value
// wins, kept at the place where the name first occurred. Names compare with
// case on POSIX and without (ASCII) case on Windows; entries without a
// name are dropped.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                  bool caseInsensitive);

// The environment of this process as NAME=VALUE entries.
std::vector<std::string> currentEnv();

struct SearchRules {
  char listSeparator;       // between entries of PATH
  char pathSeparator;       // between a folder and the name
  std::string_view suffix;  // appended to a name that lacks it ("" for none)
};
inline constexpr SearchRules kPosixSearch{':', '/', ""};
inline constexpr SearchRules kWindowsSearch{';', '\\', ".exe"};

// The files to try, in order, for a bare program name on a path list. An
// empty entry stands for the working folder ("."). With a suffix, a name
// without it (compared without case) is tried with it first, and as given
// only when it has an extension of its own ("npm.cmd").
std::vector<std::string> searchCandidates(std::string_view name, std::string_view pathList, const SearchRules& rules);

// The first candidate that `usable` accepts, or nothing.
std::optional<std::string> searchPath(std::string_view name, std::string_view pathList, const SearchRules& rules,
                                      const std::function<bool(const std::string&)>& usable);

}  // namespace qova::platform
