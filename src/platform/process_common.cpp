#include "platform/process_common.h"

#include "base/text.h"
#include "platform/env.h"

namespace qova::platform {

namespace {

Status check_no_nul(std::string_view what, const std::string& s) {
  if (s.find('\0') != std::string::npos) {
    return fail(ErrorKind::Invalid, "invalid {} {}: holds a NUL byte", what, quote(s));
  }
  return {};
}

}  // namespace

Error exec_error(std::string_view name, std::string_view why, ErrorKind kind) {
  return Error(fmt::format("exec: {}: {}", quote(name), why), kind);
}

Error not_in_path(std::string_view name) {
#ifdef _WIN32
  constexpr std::string_view kWhy = "executable file not found in %PATH%";
#else
  constexpr std::string_view kWhy = "executable file not found in $PATH";
#endif
  return exec_error(name, kWhy, ErrorKind::NotFound);
}

Status check_command(const Command& cmd) {
  if (cmd.program.empty()) return std::unexpected(not_in_path(""));
  if (auto st = check_no_nul("program", cmd.program); !st) return st;
  for (const auto& a : cmd.args) {
    if (auto st = check_no_nul("argument", a); !st) return st;
  }
  for (const auto& e : cmd.env) {
    if (auto st = check_no_nul("environment entry", e); !st) return st;
    if (env_name(e).empty()) return fail(ErrorKind::Invalid, "invalid environment entry {}: want NAME=VALUE", quote(e));
  }
  if (!cmd.stdin_file.empty() && cmd.stdin_text) {
    return fail(ErrorKind::Invalid, "both a standard input file and a standard input text were given");
  }
  return {};
}

}  // namespace qova::platform
