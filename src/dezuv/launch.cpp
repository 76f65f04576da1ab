// Launch resolution: what a worker, cron job or PHP command really starts.
// The bare names "php", "python", "python3", "node" and "ruby" become the
// managed (or search-path) interpreters, and a command attached to an app
// site runs in that app's virtual environment, npm folders or bundle.
#include <array>
#include <filesystem>
#include <tuple>

#include "base/text.h"
#include "dezuv/dezuv.h"
#include "nodert/nodert.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "pyenv/pyenv.h"
#include "rubyrt/rubyrt.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

namespace {

// The extensions a Windows PHP command loads, in this order.
constexpr std::array<std::string_view, 15> kPHPExtensions = {
    "openssl", "mbstring", "curl",      "zip",   "fileinfo",  "gd",      "exif",      "intl",
    "sodium",  "mysqli",   "pdo_mysql", "pgsql", "pdo_pgsql", "sqlite3", "pdo_sqlite"};

// Entries of `then` land after those of `first`, and a name present in both stays twice. `first`
// is a copy, so the caller's list is untouched.
std::vector<std::string> joinedEnv(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

// Compares just the last path part, in lower case, with or without ".exe", and accepts both
// separators on every platform: "C:\PHP\PHP.EXE" becomes "php.exe" and matches "php", while
// "php8.2" does not. The names passed in must be lower case.
bool isCmd(std::string_view word, std::initializer_list<std::string_view> names) {
  size_t slash = word.find_last_of("\\/");
  std::string base = toLower(slash == std::string_view::npos ? word : word.substr(slash + 1));
  for (auto name : names) {
    if (base == name || base == std::string(name) + ".exe") return true;
  }
  return false;
}

// No platform test is made here: without an `ext` folder beside the executable the list is empty
// and the PHP command gets no extra arguments.
std::vector<std::string> phpWinExtArgs(const std::string& phpExe) {
  fs::path ext = fs::path(phpExe).parent_path() / "ext";
  std::error_code ec;
  if (!fs::is_directory(ext, ec)) return {};
  std::vector<std::string> args = {"-d", "extension_dir=" + ext.string()};
  for (auto name : kPHPExtensions) {
    // An extension whose DLL is absent is left out, as PHP would warn about it on startup. With
    // just php_curl.dll and php_gd.dll present, the list ends in -d extension=curl -d
    // extension=gd.
    if (fs::exists(ext / fmt::format("php_{}.dll", name), ec)) {
      args.push_back("-d");
      args.push_back(fmt::format("extension={}", name));
    }
  }
  return args;
}

// Tries the installed managed PHP, then the search path, then falls back to the bare name, so a
// missing PHP shows up when the command is started and not here.
std::string Orchestrator::phpCLI() const {
  if (auto php = cm_->Resolve("php", cfg_.Server.DefaultPHPVersion); php && cm_->IsInstalled(*php)) {
    fs::path candidate = fs::path(cm_->ExePath(*php)).parent_path() / fmt::format("php{}", platform::kExeSuffix);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  if (auto found = platform::lookPath("php")) return *found;
  return "php";
}

Launch Orchestrator::ResolveLaunch(const std::vector<std::string>& command, const std::string& dir,
                                   const std::vector<std::string>& env, const std::string& runtime,
                                   const std::string& site) {
  std::lock_guard lock(mu_);
  return resolveLaunchLocked(command, dir, env, runtime, site);
}

// The caller holds mu_. The result starts as the command was given and a branch below replaces
// just what it resolves, so "make" under "node" without a site passes through unchanged.
Launch Orchestrator::resolveLaunchLocked(const std::vector<std::string>& command, const std::string& dir,
                                         const std::vector<std::string>& env, const std::string& runtime,
                                         const std::string& site) {
  Launch out{.Dir = dir, .Env = env};
  // Must come before front() and begin() + 1, which are undefined on an empty vector.
  if (command.empty()) return out;
  out.Exe = command.front();
  out.Args.assign(command.begin() + 1, command.end());

  std::string rt = runtime;
  const config::Site* s = site.empty() ? nullptr : siteByName(site);
  if (s) {
    if (out.Dir.empty()) out.Dir = s->Root;
    // The site decides the runtime: its app's for a proxy site, PHP for
    // every other engine.
    rt = s->Engine == config::kEngineProxy ? (s->App ? s->App->Runtime : "") : "php";
  }

  if (rt == "php") {
    if (isCmd(out.Exe, {"php"})) {
      out.Exe = phpCLI();
      auto args = phpWinExtArgs(out.Exe);
      // PHP stops reading its own options at the script name, so the -d pairs have to precede the
      // command's arguments.
      args.insert(args.end(), command.begin() + 1, command.end());
      out.Args = std::move(args);
    }
  } else if (rt == "python") {
    // With a site the resolver gets the whole command and decides both program and arguments.
    // Without one just the interpreter is swapped, even when given with a path, such as
    // "/usr/bin/python3".
    if (s) {
      std::string venv = venvDir(s->Name);
      std::tie(out.Exe, out.Args) = pyenv::ResolveCommand(venv, command);
      out.Env = joinedEnv(pyenv::Env(venv), env);
    } else if (auto interp = pyenv::ResolveInterpreter(managedPythonExe(""));
               interp && isCmd(out.Exe, {"python", "python3"})) {
      out.Exe = *interp;
    }
  } else if (rt == "node") {
    std::string folder = managedNodeBin("");
    auto node = nodert::ResolveNode(folder);
    if (s) {
      // A node that was not found is passed as an empty string, so the site's command still
      // reaches the resolver.
      std::tie(out.Exe, out.Args) = nodert::ResolveLaunch(out.Dir, folder, node.value_or(""), command);
      out.Env = joinedEnv(nodert::Env(out.Dir, folder), env);
    } else if (node && isCmd(out.Exe, {"node"})) {
      out.Exe = *node;
    }
  } else if (rt == "ruby") {
    std::string folder = managedRubyBin("");
    auto ruby = rubyrt::ResolveRuby(folder);
    if (s) {
      std::tie(out.Exe, out.Args) =
          rubyrt::ResolveLaunch(out.Dir, folder, ruby.value_or(""), rubyrt::HasGemfile(out.Dir), command);
      out.Env = joinedEnv(rubyrt::Env(out.Dir, gemDir(s->Name), folder), env);
    } else if (ruby && isCmd(out.Exe, {"ruby"})) {
      out.Exe = *ruby;
    }
  }
  out.as = appAccount();
  return out;
}

}  // namespace qova::dezuv
