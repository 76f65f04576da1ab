// The pure pieces of the plans: addresses, module lines and the runner.
#include "dezuv/plan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::dezuv {

namespace fs = std::filesystem;

// The port follows from the position in Versions, so with base 0 the list {"8.1", "8.3"} gives
// 9000 and 9001. Putting "8.0" in front would move both up by one, which is why a reload takes its
// addresses from the running plan through reusePhpPlan. Only addrByVersion is rebuilt; addrBySite
// and defaultAddr stay as they were.
void assignPhpAddresses(PHPPlan& plan, int64_t base) {
  if (base == 0) base = kDefaultPHPPort;
  plan.addrByVersion.clear();
  for (size_t i = 0; i < plan.Versions.size(); ++i) {
    plan.addrByVersion[plan.Versions[i]] = fmt::format("127.0.0.1:{}", base + static_cast<int64_t>(i));
  }
}

std::string healthAddr(const std::string& listen, bool v6OnlyAny) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return listen;
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  // The brackets come off so that the wildcard tests below can compare the plain host; they are
  // put back at the end for a host that still contains a colon.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return listen;  // bare IPv6 without brackets: no port to split
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = v6OnlyAny ? "::1" : "127.0.0.1";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string healthAddr(const std::string& listen) { return healthAddr(listen, platform::kOS != "windows"); }

namespace {

struct ModuleEntry {
  std::string_view name;
  std::string_view file;
  // The order of the entries in kModules is the order of the output, and this field only decides
  // whether and how a line is written.
  enum { Always, Installed, Guarded } when;
};

// Load order of Apache's modules. "Installed": only for a build the program
// installed; "Guarded": loaded only when not compiled in already.
constexpr ModuleEntry kModules[] = {
    {"authz_core_module", "mod_authz_core.so", ModuleEntry::Always},
    {"authn_core_module", "mod_authn_core.so", ModuleEntry::Always},
    {"mime_module", "mod_mime.so", ModuleEntry::Always},
    {"dir_module", "mod_dir.so", ModuleEntry::Always},
    {"log_config_module", "mod_log_config.so", ModuleEntry::Installed},
    {"proxy_module", "mod_proxy.so", ModuleEntry::Always},
    {"proxy_fcgi_module", "mod_proxy_fcgi.so", ModuleEntry::Always},
    {"remoteip_module", "mod_remoteip.so", ModuleEntry::Guarded},
    {"setenvif_module", "mod_setenvif.so", ModuleEntry::Guarded},
    {"rewrite_module", "mod_rewrite.so", ModuleEntry::Guarded},
    {"headers_module", "mod_headers.so", ModuleEntry::Guarded},
    {"env_module", "mod_env.so", ModuleEntry::Guarded},
    {"expires_module", "mod_expires.so", ModuleEntry::Guarded},
    {"alias_module", "mod_alias.so", ModuleEntry::Guarded},
    {"filter_module", "mod_filter.so", ModuleEntry::Guarded},
    {"deflate_module", "mod_deflate.so", ModuleEntry::Guarded},
};

}  // namespace

std::vector<std::string> apacheModuleLines(const std::string& /*target_os*/, const std::string& modulesDir,
                                           bool systemBuild) {
  // A folder such as "C:\Apache\modules\" becomes "C:/Apache/modules", so that joining it with the
  // file name below gives a single slash.
  std::string dir = replaceAll(modulesDir, "\\", "/");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::vector<std::string> lines;
  for (const auto& m : kModules) {
    if (m.when == ModuleEntry::Installed && systemBuild) continue;
    std::string load = fmt::format("LoadModule {} \"{}/{}\"", m.name, dir, m.file);
    if (m.when == ModuleEntry::Guarded) {
      // Apache evaluates IfModule while it reads the file, so a module that is already present
      // skips its LoadModule line.
      lines.push_back(fmt::format("<IfModule !{}>\n    {}\n</IfModule>", m.name, load));
    } else {
      lines.push_back(load);
    }
  }
  return lines;
}

std::string firstExistingFile(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // The status call follows symbolic links, so a link to a file counts and a link to a folder
    // does not. A path that cannot be examined is passed over and the search goes on.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return p;
  }
  return "";
}

RunOutcome run(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  Context ctx = Context::background().withTimeout(limit);
  auto res = platform::run(ctx, platform::Command{.program = exe, .args = args, .capture = true});
  ctx.cancel();
  // No result means that the program gave no exit status. The time limit gets its own text with
  // the limit in it, and other errors are passed on unchanged.
  if (!res) {
    if (res.error().is(ErrorKind::Timeout)) {
      return {"", fail(ErrorKind::Timeout, "timed out after {}", durationText(limit))};
    }
    return {"", std::unexpected(res.error())};
  }
  if (!res->status.success()) {
    // The captured output goes back beside the failure, because a program's own messages usually
    // explain its exit status.
    return {std::move(res->output), fail(ErrorKind::Unavailable, "{}", platform::exitText(res->status))};
  }
  return {std::move(res->output), {}};
}

}  // namespace qova::dezuv

namespace qova::dezuv {

Result<PHPPlan> reusePhpPlan(const PHPPlan& running, const PHPPlan& fresh) {
  // Starting from a copy keeps the running Versions, builds and addresses. The per-site maps are
  // emptied first, so a site that is gone from the fresh plan does not linger.
  PHPPlan out = running;
  out.addrBySite.clear();
  out.versionBySite.clear();
  auto served = [&](const std::string& version) { return running.addrByVersion.contains(version); };
  if (!served(fresh.defaultVersion)) {
    return fail(ErrorKind::Invalid, "the default PHP version {} is not served by the running stack; {}",
                fresh.defaultVersion, kRestartHint);
  }
  out.defaultVersion = fresh.defaultVersion;
  // The lookup cannot throw, since served has just confirmed the key. The address comes from the
  // running plan because the same version may have another position, and so another port, in the
  // fresh one.
  out.defaultAddr = running.addrByVersion.at(fresh.defaultVersion);
  for (const auto& [site, version] : fresh.versionBySite) {
    if (!served(version)) {
      return fail(ErrorKind::Invalid, "site {} uses PHP {}, which the running stack does not serve; {}", quote(site),
                  version, kRestartHint);
    }
    out.versionBySite[site] = version;
    out.addrBySite[site] = running.addrByVersion.at(version);
  }
  return out;
}

}  // namespace qova::dezuv
