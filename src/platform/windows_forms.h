// Pure helpers for the forms the Windows build speaks: command lines,
// path cleaning, the process-tree kill and the script launcher. They touch
// no system and are compiled and tested on every platform, so the Windows
// implementation stays small.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::platform {

// taskkill's arguments that end a whole tree at once: "/T", "/F", "/PID", pid.
std::vector<std::string> taskkillArgs(int pid);

// True for a Windows script launcher: a ".cmd" or ".bat" file (any case).
bool isScriptLauncher(std::string_view program);

// The program and arguments that run `program` with `args` on Windows:
// script launchers go through "cmd" "/c" <program> <args...>; anything else
// is returned unchanged (program first).
std::vector<std::string> windowsLaunch(const std::string& program, const std::vector<std::string>& args);

// One argument quoted for CreateProcess so that the C runtime's parser
// gives it back unchanged (quotes escaped, backslashes doubled before a
// quote); arguments without blanks or quotes stay as they are.
std::string windowsQuoteArg(std::string_view arg);
// The whole command line: each argument quoted and joined with one blank.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// Lexical cleaning of a Windows path: "/" becomes "\", doubled separators,
// "." and ".." parts go, the volume ("C:" or "\\host\share") is kept;
// "" gives ".".
std::string cleanWindowsPath(std::string_view path);

// The hosts file under a SystemRoot folder ("C:\Windows" when empty).
std::string windowsHostsFile(std::string_view systemRoot);

}  // namespace qova::platform
