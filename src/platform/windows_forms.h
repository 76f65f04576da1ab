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
std::vector<std::string> taskkill_args(int pid);

// True for a Windows script launcher: a ".cmd" or ".bat" file (any case).
bool is_script_launcher(std::string_view program);

// The program and arguments that run `program` with `args` on Windows:
// script launchers go through "cmd" "/c" <program> <args...>; anything else
// is returned unchanged (program first).
std::vector<std::string> windows_launch(const std::string& program, const std::vector<std::string>& args);

// One argument quoted for CreateProcess so that the C runtime's parser
// gives it back unchanged (quotes escaped, backslashes doubled before a
// quote); arguments without blanks or quotes stay as they are.
std::string windows_quote_arg(std::string_view arg);
// The whole command line: each argument quoted and joined with one blank.
std::string windows_command_line(const std::vector<std::string>& argv);

// Lexical cleaning of a Windows path: "/" becomes "\", doubled separators,
// "." and ".." parts go, the volume ("C:" or "\\host\share") is kept;
// "" gives ".".
std::string clean_windows_path(std::string_view path);

// The hosts file under a SystemRoot folder ("C:\Windows" when empty).
std::string windows_hosts_file(std::string_view system_root);

}  // namespace qova::platform
