// Package pyenv prepares and launches Python apps: the interpreter lookup,
// the app's virtual environment with its requirements (installed again
// only when the requirements file changed), and the command and
// environment that run inside that virtual environment. It holds no state
// and never deletes a virtual environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/runas.h"

namespace qova::pyenv {

// The requirements stamp inside the virtual environment's folder.
inline constexpr std::string_view kStampFile = ".qova-reqs-sha";
inline constexpr std::string_view kNoInterpreter =
    "no python interpreter found (install a managed python component or put python on PATH)";

// The managed interpreter when given and present; else "python3", then
// "python" on the daemon's search path; else kNoInterpreter (NotFound).
Result<std::string> ResolveInterpreter(const std::string& managed);

// The virtual environment's program folder ("bin"; "Scripts" on Windows)
// and its interpreter in there.
std::string BinDir(const std::string& venv);
std::string venvPython(const std::string& venv);

// Creates the virtual environment ("<interpreter> -m venv <venv>") unless
// the folder already holds pyvenv.cfg (then nothing is compared or done).
// The folder's parent is created first. Runs as `as`, whose account must
// be able to write the folder. Errors: the command failure
// "<words>: <cause>: <output>".
Status EnsureVenv(const Context& ctx, const std::string& interpreter, const std::string& venv,
                  const platform::RunAs& as = {});

// Installs the requirements file with the environment's pip when its digest
// differs from the stamp, then writes the stamp. An empty name or a file
// that does not exist is no work (and no stamp). A failed install keeps the
// old stamp, so the next start tries again.
Status EnsureRequirements(const Context& ctx, const std::string& venv, const std::string& requirements,
                          const platform::RunAs& as = {});

// The program of a command run in the environment: the first word as a
// program of the environment's program folder when it is one there, else
// unchanged; the other words are the arguments. Empty command: empty.
std::pair<std::string, std::vector<std::string>> ResolveCommand(const std::string& venv,
                                                                const std::vector<std::string>& command);

// "VIRTUAL_ENV=<venv>" and "PATH=<program folder><sep><inherited PATH>".
std::vector<std::string> Env(const std::string& venv);

}  // namespace qova::pyenv
