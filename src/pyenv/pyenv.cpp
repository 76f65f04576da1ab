/*
 * Prepares a Python virtual environment and works out how to run commands in it. The steps build
 * on each other: an interpreter is found, EnsureVenv creates the environment with it, and
 * EnsureRequirements then uses the environment's own python. Files on disk, pyvenv.cfg and the
 * stamp, record what is done, so repeated calls are cheap.
 */
#include "pyenv/pyenv.h"

#include <filesystem>
#include <system_error>

#include "appdeps/appdeps.h"
#include "base/text.h"
#include "platform/platform.h"

namespace qova::pyenv {

namespace fs = std::filesystem;

namespace {
constexpr bool kWindows = platform::kOS == "windows";
constexpr std::string_view kBin = kWindows ? "Scripts" : "bin";
}  // namespace

Result<std::string> ResolveInterpreter(const std::string& managed) {
  if (!managed.empty() && appdeps::fileExists(managed)) return managed;
  for (const char* name : {"python3", "python"}) {
    if (auto found = platform::lookPath(name)) return *found;
  }
  return fail(ErrorKind::NotFound, "{}", kNoInterpreter);
}

std::string BinDir(const std::string& venv) { return platform::joinPath(venv, kBin); }

std::string venvPython(const std::string& venv) {
  return platform::joinPath(BinDir(venv), fmt::format("python{}", platform::kExeSuffix));
}

Status EnsureVenv(const Context& ctx, const std::string& interpreter, const std::string& venv,
                  const platform::RunAs& as) {
  if (appdeps::fileExists(platform::joinPath(venv, "pyvenv.cfg"))) return {};
  std::error_code ec;
  fs::path parent = fs::path(venv).parent_path();
  // This runs as the current process, not as the account in `as`; only the venv command gets that.
  // Folders that already exist are no error.
  fs::create_directories(parent, ec);
  if (ec) return fail(sysError(fmt::format("mkdir {}", parent.string()), ec.value()));
  return appdeps::run(ctx, {interpreter, "-m", "venv", venv}, "", {}, as);
}

Status EnsureRequirements(const Context& ctx, const std::string& venv, const std::string& requirements,
                          const platform::RunAs& as) {
  if (requirements.empty()) return {};
  auto sum = appdeps::digest(requirements);
  if (!sum) {
    if (sum.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(sum.error());
  }
  // The stamp lives inside the environment, so removing that folder also forgets the install and
  // the next call repeats it.
  std::string stamp = platform::joinPath(venv, kStampFile);
  if (appdeps::stampMatches(stamp, *sum)) return {};
  if (auto st = appdeps::run(
          ctx, {venvPython(venv), "-m", "pip", "install", "--disable-pip-version-check", "-r", requirements}, "", {},
          as);
      !st) {
    return st;
  }
  // Writes the digest taken before the install: if the file was edited meanwhile, the stamp
  // differs and the next call installs again.
  return appdeps::writeStamp(stamp, *sum, false);
}

std::pair<std::string, std::vector<std::string>> ResolveCommand(const std::string& venv,
                                                                const std::vector<std::string>& command) {
  if (command.empty()) return {};
  std::vector<std::string> args(command.begin() + 1, command.end());
  const std::string& first = command.front();
  std::string candidate = platform::joinPath(BinDir(venv), first);
  if constexpr (kWindows) {
    // Programs there carry ".exe", so "flask" is looked up as "flask.exe"; a word already ending
    // so is left to the check below.
    if (!toLower(first).ends_with(".exe") && appdeps::fileExists(candidate + ".exe")) return {candidate + ".exe", args};
  }
  // A word with a folder in it names its own program, not one of the
  // environment's.
  if (first.find('/') == std::string::npos && appdeps::fileExists(candidate)) return {candidate, args};
  return {first, args};
}

std::vector<std::string> Env(const std::string& venv) {
  // The program folder comes first on PATH, so child processes find the environment's python
  // before the system's.
  return {"VIRTUAL_ENV=" + venv, "PATH=" + appdeps::pathJoin(BinDir(venv), appdeps::inheritedPath())};
}

}  // namespace qova::pyenv
