/*
 * Checks a command before a child is started, builds the errors for failed lookups, and defines
 * how a process handle moves and ends. checkCommand returns the first fault it meets, going
 * through program, arguments, environment and standard input in that order. It neither looks the
 * program up nor opens a file, so a command that passes can still fail to start.
 */
#include "platform/process_common.h"

#include <utility>

#include "base/text.h"
#include "platform/env.h"

namespace qova::platform {

namespace {

Status checkNoNul(std::string_view what, const std::string& s) {
  // The system reads these as C strings, so text after a NUL would be silently lost.
  if (s.find('\0') != std::string::npos) {
    return fail(ErrorKind::Invalid, "invalid {} {}: holds a NUL byte", what, quote(s));
  }
  return {};
}

}  // namespace

Error execError(std::string_view name, std::string_view why, ErrorKind kind) {
  return Error(fmt::format("exec: {}: {}", quote(name), why), kind);
}

Error notInPath(std::string_view name) {
#ifdef _WIN32
  constexpr std::string_view kWhy = "executable file not found in %PATH%";
#else
  constexpr std::string_view kWhy = "executable file not found in $PATH";
#endif
  return execError(name, kWhy, ErrorKind::NotFound);
}

Status checkCommand(const Command& cmd) {
  if (cmd.program.empty()) return std::unexpected(notInPath(""));
  if (auto st = checkNoNul("program", cmd.program); !st) return st;
  for (const auto& a : cmd.args) {
    if (auto st = checkNoNul("argument", a); !st) return st;
  }
  for (const auto& e : cmd.env) {
    if (auto st = checkNoNul("environment entry", e); !st) return st;
    if (envName(e).empty()) return fail(ErrorKind::Invalid, "invalid environment entry {}: want NAME=VALUE", quote(e));
  }
  if (!cmd.stdinFile.empty() && cmd.stdinText) {
    return fail(ErrorKind::Invalid, "both a standard input file and a standard input text were given");
  }
  return {};
}

// A process handle only owns its shared state, which each system's runner
// fills in; moving and dropping it is the same everywhere.
Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), state_(std::move(o.state_)) {}

Process& Process::operator=(Process&& o) noexcept {
  // The source is left with id -1 and no state, like a Process that was never started.
  pid_ = std::exchange(o.pid_, -1);
  state_ = std::move(o.state_);
  return *this;
}

// Drops this handle's share of the state without signalling the child, which keeps running.
Process::~Process() = default;

}  // namespace qova::platform
