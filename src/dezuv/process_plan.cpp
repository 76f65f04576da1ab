// The process plan: which programs a start runs, with which command lines,
// health addresses and limits, in the fixed start order. REQUIRES the
// orchestrator's lock.
#include <filesystem>
#include <system_error>
#include <tuple>

#include "base/file.h"
#include "base/text.h"
#include "components/system.h"
#include "dezuv/dezuv.h"
#include "mailcatch/mailcatch.h"
#include "platform/account.h"
#include "nodert/nodert.h"
#include "platform/platform.h"
#include "pyenv/pyenv.h"
#include "rubyrt/rubyrt.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

namespace {

// Selects the PHP command line in registerSpecs, where Windows gets the address as an argument and
// other platforms get a pool file.
constexpr bool kWindows = platform::kOS == "windows";

// Redis saves its data on SIGTERM before it exits; give that save time
// before the supervisor's hard kill.
constexpr std::chrono::seconds kRedisStopLimit{60};

// Workers are kept alive and have no address to wait for.
supervisor::Spec workerTemplate() {
  supervisor::Spec s;
  s.KeepAlive = true;
  return s;
}

// Site code runs as its account, with that account's entries before its own.
void applyRunAs(supervisor::Spec& s, const platform::RunAs& as) {
  s.User = as.user;
  s.Group = as.group;
  s.Env.insert(s.Env.begin(), as.env.begin(), as.env.end());
}

// An existing folder is no error, so this can run on every start. The mode is set separately
// because folders are created under the process's umask, which could leave them narrower than
// 0755.
Status makeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sysError(fmt::format("mkdir {}", dir), ec.value()));
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

}  // namespace

// A folder listed in madeByChange_ may not exist yet, so the full check would refuse it too early.
// Both sides go through cleanPath, so different spellings of one folder can match. Once the folder
// exists it gets the full check even if it is on the list.
qova::Status Orchestrator::usableFolder(const std::string& dir) const {
  const std::string clean = cleanPath(dir);
  bool willBeMade = false;
  for (const auto& made : madeByChange_) willBeMade = willBeMade || cleanPath(made) == clean;
  std::error_code ec;
  if (!willBeMade || fs::exists(dir, ec)) return platform::checkUsableFolder(dir, runAs_);
  // The change makes it 0755 as this program: the account gets in as far
  // as it gets through the folders above it.
  if (auto st = platform::checkTraversableSoFar(dir, runAs_); !st) {
    // The error kind is carried over, so callers can still tell the causes apart after the text
    // has been rewritten.
    return fail(Error(fmt::format("{} cannot use the folder {}: {}", runAs_, quote(dir), st.error().message()),
                      st.error().kind()));
  }
  return {};
}

// Command must not be empty, because its first element is read unconditionally; checkRunAs and
// registerSpecs both skip sites without a command before they call this. With no account set, the
// name is returned as configured, without a lookup.
Result<std::string> Orchestrator::appProgram(const config::Site& site) const {
  const std::string& program = site.App->Command.front();
  if (runAs_.empty()) return program;
  auto found = platform::lookPathFor(program, runAs_);
  if (!found) return wrap(found.error(), "command {} cannot be run as {}", quote(program), runAs_);
  return found;
}

// Tests up front what the account will need, going through sites, workers and cron jobs in that
// order and stopping at the first failure. Disabled entries are skipped, so a bad folder there
// does not block anything. Without an account there is nothing to test.
qova::Status Orchestrator::checkRunAs() {
  if (runAs_.empty()) return {};
  // An empty folder passes, because there is no configured path to test.
  auto usable = [&](std::string_view what, const std::string& name, const std::string& dir) -> qova::Status {
    if (dir.empty()) return {};
    if (auto st = usableFolder(dir); !st) return wrap(st.error(), "{} {}", what, quote(name));
    return {};
  };
  for (const auto& site : cfg_.Sites) {
    // This is the same condition that registerSpecs uses to pick the sites it launches. Keep the
    // two in step, or a site could be launched without having been tested here.
    if (!site.Enabled || site.Engine != config::kEngineProxy || !site.App || site.App->Command.empty()) continue;
    if (auto st = usable("site", site.Name, appWorkdir(site)); !st) return st;
    const std::string& runtime = site.App->Runtime;
    if (runtime == "node" || runtime == "ruby" || runtime == "python") continue;  // their own interpreters
    if (auto program = appProgram(site); !program) return wrap(program.error(), "site {}", quote(site.Name));
  }
  for (const auto& worker : cfg_.Workers) {
    if (!worker.Enabled || worker.Command.empty()) continue;
    std::string dir = worker.Dir;
    // A worker without a folder of its own is tested against the root of the site it names. If
    // that site is not found, dir stays empty and the worker passes.
    if (dir.empty() && !worker.Site.empty()) {
      if (const config::Site* s = siteByName(worker.Site)) dir = s->Root;
    }
    if (auto st = usable("worker", worker.Name, dir); !st) return st;
  }
  for (const auto& job : cfg_.Cron) {
    if (!job.Enabled || job.Dir.empty()) continue;
    if (auto st = usable("cron job", job.Name, job.Dir); !st) return st;
  }
  return {};
}

// Specs are gathered in plan and handed to the new supervisor only at the end, so an error on the
// way returns before any of them is registered. The order of the push_back calls is the
// registration order: redis, mailpit, PHP, apache, site programs, workers, nginx. Moving a block
// therefore changes the order of the whole stack.
qova::Status Orchestrator::registerSpecs(const engine::Layout& l, const PHPPlan& php) {
  sup_ = supervisor::New(log_, paths_.Log);
  sup_->recordIn(recordDir());
  std::vector<supervisor::Spec> plan;

  // Database servers come first, so they are stopped last: everything
  // after them may hold connections to them.
  for (const auto& engine : cfg_.Database.EnabledEngines()) {
    // Database specs do not go through plan. They keep their place at the front because this loop
    // runs before the Register loop at the end.
    if (auto st = registerDBSpec(engine); !st) return st;
  }

  if (cfg_.Redis.Enabled) {
    auto redis = cm_->Resolve("redis", "");
    if (!redis) return fail("no redis build on {}/{}", platform::kOS, platform::kArch);
    int64_t port = cfg_.Server.RedisPort == 0 ? config::kDefaultRedisPort : cfg_.Server.RedisPort;
    std::string dir = (fs::path(paths_.Data) / "redis").string();
    if (auto st = makeDir(dir); !st) return st;
    if (!runAs_.empty()) {
      // The folder was just prepared by this process, but the server runs as runAs_ and has to
      // write its data there.
      if (auto st = platform::handOver(dir, runAs_, platform::PathKind::Folder); !st) return st;
    }
    supervisor::Spec s;
    s.Name = "redis";
    s.Path = cm_->ExePath(*redis);
    s.Args = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--dir", dir, "--protected-mode", "yes"};
    s.HealthAddr = fmt::format("127.0.0.1:{}", port);
    // Without this, the supervisor's own limit would apply and could cut off a save of a large
    // data set.
    s.StopTimeout = kRedisStopLimit;
    s.User = runAs_;
    s.Group = runAs_;
    plan.push_back(std::move(s));
  }

  if (cfg_.Mail.Enabled) {
    auto mailpit = cm_->Resolve("mailpit", "");
    if (!mailpit) return fail("no mailpit build on {}/{}", platform::kOS, platform::kArch);
    int64_t smtp = cfg_.Server.MailSMTPPort == 0 ? config::kDefaultMailSMTPPort : cfg_.Server.MailSMTPPort;
    int64_t ui = cfg_.Server.MailUIPort == 0 ? config::kDefaultMailUIPort : cfg_.Server.MailUIPort;
    std::string dir = (fs::path(paths_.Data) / "mail").string();
    if (auto st = makeDir(dir); !st) return st;
    if (!runAs_.empty()) {
      if (auto st = platform::handOver(dir, runAs_, platform::PathKind::Folder); !st) return st;
    }
    supervisor::Spec s;
    s.Name = "mailpit";
    s.Path = cm_->ExePath(*mailpit);
    std::string smtpAddr = fmt::format("127.0.0.1:{}", smtp);
    std::string uiAddr = fmt::format("127.0.0.1:{}", ui);
    // The two kinds of build take different arguments: a folder of message files for one, a
    // database file for the other. The health address differs as well, with SMTP for the first and
    // the web interface for the second.
    if (components::isSelfProvided(*mailpit)) {
      // The program's own catcher keeps its messages as files in the folder
      // and opens both listeners before it serves, so SMTP answering means
      // PHP's mail() can be used.
      s.Args = {std::string(mailcatch::kCommand), "serve", "--smtp", smtpAddr, "--listen", uiAddr, "--dir", dir};
      s.HealthAddr = smtpAddr;
    } else {
      s.Args = {"--smtp", smtpAddr, "--listen", uiAddr, "--database", (fs::path(dir) / "mailpit.db").string()};
      s.HealthAddr = uiAddr;
    }
    s.User = runAs_;
    s.Group = runAs_;
    plan.push_back(std::move(s));
  }

  for (const auto& version : php.Versions) {
    // Each entry of Versions needs a key in both buildByVersion and addrByVersion, since at()
    // throws on a missing one. assignPhpAddresses fills the second map, so it has to run after the
    // last change to Versions.
    const auto& build = php.buildByVersion.at(version);
    const std::string& addr = php.addrByVersion.at(version);
    supervisor::Spec s;
    s.Name = "php-" + version;
    s.Path = cm_->ExePath(build);
    // On Windows the same address is passed with -b. Elsewhere it does not appear on the command
    // line, so the pool file must make php-fpm listen on exactly this address or the health check
    // finds nothing.
    s.HealthAddr = addr;
    if (kWindows) {
      s.Args = {"-b", addr, "-c", l.PHPIni()};
      // Zero lifts PHP's limit on requests per process; with a limit, the FastCGI server would
      // exit after serving that many.
      s.Env = {"PHP_FCGI_MAX_REQUESTS=0"};
    } else {
      // php-fpm in the foreground with its own pool file; the master stays
      // root so that the pool's workers can switch to the service account.
      s.Args = {"-F", "-y", l.phpfpmConf(version), "-c", l.PHPIni()};
    }
    plan.push_back(std::move(s));
  }

  if (anyHybrid()) {
    auto apache = apacheArtifact();
    if (!apache) return std::unexpected(apache.error());
    supervisor::Spec s;
    s.Name = "apache";
    s.Path = cm_->ExePath(*apache);
    // FOREGROUND keeps Apache from detaching, so the process that was started stays the one being
    // supervised.
    s.Args = {"-d", apacheServerRoot(*apache), "-f", l.ApacheConf(), "-DFOREGROUND"};
    s.HealthAddr = fmt::format("127.0.0.1:{}", cfg_.Server.ApacheLoopbackPort);
    plan.push_back(std::move(s));
  }

  for (const auto& site : cfg_.Sites) {
    if (!site.Enabled || site.Engine != config::kEngineProxy || !site.App || site.App->Command.empty()) continue;
    const auto& app = *site.App;
    supervisor::Spec s;
    s.Name = "app-" + site.Name;
    s.Dir = appWorkdir(site);
    if (app.Runtime == "node") {
      // The Python field holds the version selector for node and ruby sites too. This call may
      // install the build first, and it returns an empty string when no managed build can be had.
      std::string folder = managedNodeBin(app.Python);
      auto node = nodert::ResolveNode(folder);
      // A failed lookup is passed on as an empty path instead of ending the plan, which leaves the
      // choice of program to ResolveLaunch. The ruby branch does the same.
      std::tie(s.Path, s.Args) = nodert::ResolveLaunch(s.Dir, folder, node.value_or(""), app.Command);
      s.Env = nodert::Env(s.Dir, folder);
    } else if (app.Runtime == "ruby") {
      std::string folder = managedRubyBin(app.Python);
      auto ruby = rubyrt::ResolveRuby(folder);
      std::tie(s.Path, s.Args) =
          rubyrt::ResolveLaunch(s.Dir, folder, ruby.value_or(""), rubyrt::HasGemfile(s.Dir), app.Command);
      s.Env = rubyrt::bundleEnv(s.Dir, gemDir(site.Name), folder);
    } else if (app.Runtime == "python") {
      std::string venv = venvDir(site.Name);
      std::tie(s.Path, s.Args) = pyenv::ResolveCommand(venv, app.Command);
      s.Env = pyenv::Env(venv);
    } else {
      auto program = appProgram(site);
      if (!program) return wrap(program.error(), "site {}", quote(site.Name));
      s.Path = *program;
      // The first element is the program and the rest are its arguments: {"./server", "--port",
      // "3000"} gives Args {"--port", "3000"}.
      s.Args.assign(app.Command.begin() + 1, app.Command.end());
    }
    // The site's own entries go after those of the runtime, and applyRunAs then puts the account's
    // in front. The final order is account, runtime, site.
    s.Env.insert(s.Env.end(), app.Env.begin(), app.Env.end());
    // The program has to listen on the configured port on loopback, because that is where its
    // health is checked.
    s.HealthAddr = fmt::format("127.0.0.1:{}", app.Port);
    applyRunAs(s, appAccount());
    plan.push_back(std::move(s));
  }

  for (const auto& worker : cfg_.Workers) {
    if (!worker.Enabled || worker.Command.empty()) continue;
    Launch l = resolveLaunchLocked(worker.Command, worker.Dir, worker.Env, worker.Runtime, worker.Site);
    supervisor::Spec s = workerTemplate();
    s.Name = "worker-" + worker.Name;
    s.Path = l.Exe;
    // Found as the account it runs as: a hit in root's own folders would
    // only fail with "permission denied".
    if (!l.as.user.empty() && l.Exe.find('/') == std::string::npos) {
      // A miss leaves the resolved name in place and the plan goes on, whereas a site program that
      // cannot be found ends it.
      if (auto program = platform::lookPathFor(l.Exe, l.as.user)) s.Path = *program;
    }
    s.Args = l.Args;
    s.Dir = l.Dir;
    s.Env = l.Env;
    applyRunAs(s, l.as);
    plan.push_back(std::move(s));
  }

  // The web server comes last because it passes requests to the servers above, and by the reverse
  // stop order it is also the first to go.
  auto nginx = nginxArtifact();
  if (!nginx) return std::unexpected(nginx.error());
  supervisor::Spec web;
  web.Name = "nginx";
  web.Path = cm_->ExePath(*nginx);
  web.Args = {"-p", l.NginxPrefix(), "-c", l.NginxConf()};
  web.HealthAddr = healthAddr(cfg_.Server.Listen);
  // The prefix and configuration must match those in Args, since nginx finds the running master
  // through the pid file they lead to. The quit signal lets open requests finish.
  web.StopArgs = {"-p", l.NginxPrefix(), "-c", l.NginxConf(), "-s", "quit"};
  plan.push_back(std::move(web));

  for (const auto& spec : plan) sup_->Register(spec);
  return {};
}

}  // namespace qova::dezuv
