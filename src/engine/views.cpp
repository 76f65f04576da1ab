#include "engine/views.h"

#include <algorithm>

#include "base/text.h"
#include "engine/checks.h"

namespace qova::engine {
namespace {

using kainjow::mustache::data;

// A text used both as a value and as a section: an empty text must be a false
// section (the template engine treats any string as true).
data opt(const std::string& s) { return s.empty() ? data(false) : data(s); }
data num(int64_t n) { return data(std::to_string(n)); }
data list_of(const std::vector<std::string>& items) {
  data out{data::type::list};
  for (const auto& item : items) out.push_back(data(item));
  return out;
}

std::string loopback(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// A listener with an empty host (":80", accepted by validation as "every
// address") is written as the port alone: nginx refuses ":80" but reads "80"
// as every IPv4 address.
std::string nginx_listen(const std::string& addr) {
  return addr.starts_with(':') ? addr.substr(1) : addr;
}

// php-fpm's sample figures, for a Layout without sizing.
constexpr int64_t kDefaultMaxChildren = 5, kDefaultStartServers = 2, kDefaultMinSpare = 1,
                  kDefaultMaxSpare = 3;
int64_t or_default(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

NginxMainView nginx_main_view(const config::Config& cfg, const Layout& layout) {
  NginxMainView v;
  v.ErrorLog = slashes(join_path(layout.LogDir, "nginx-error.log"));
  v.AccessLog = slashes(join_path(layout.LogDir, "nginx-access.log"));
  v.PidFile = slashes(join_path(layout.NginxPrefix(), "nginx.pid"));
  v.MimeTypes = slashes(join_path(layout.NginxConfDir, "mime.types"));
  v.TempDir = slashes(join_path(layout.NginxPrefix(), "temp"));
  v.SitesGlob = slashes(join_path(layout.nginxSitesDir(), "*.conf"));
  v.WorkerProcesses = layout.NginxWorkerProcesses <= 0 ? "auto" : std::to_string(layout.NginxWorkerProcesses);
  v.WorkerConnections = layout.NginxWorkerConnections <= 0 ? 1024 : layout.NginxWorkerConnections;
  v.WAFEnabled = layout.wafEnabled();
  v.ModSecModule = slashes(layout.ModSecModule);
  v.ModSecRulesFile = slashes(layout.ModSecRulesFile);
  v.User = layout.NginxUser;
  // Every enabled site's first server listens on server.listen.
  bool any_enabled = std::any_of(cfg.Sites.begin(), cfg.Sites.end(), [](const auto& s) { return s.Enabled; });
  if (!any_enabled) v.CatchAllListen = nginx_listen(cfg.Server.Listen);
  bool any_tls = std::any_of(cfg.Sites.begin(), cfg.Sites.end(),
                             [](const auto& s) { return s.Enabled && s.TLS.Mode != config::TLSOff; });
  if (any_tls) {
    v.CatchAllTLSListen = nginx_listen(cfg.Server.HTTPSListen);
    v.CatchAllCert = slashes(join_path(layout.CertsDir, std::string(kCatchAllCertName) + ".crt"));
    v.CatchAllKey = slashes(join_path(layout.CertsDir, std::string(kCatchAllCertName) + ".key"));
  }
  return v;
}

SiteView site_view(const config::Config& cfg, const Layout& layout, const config::Site& site) {
  SiteView v;
  v.Name = site.Name;
  v.ServerNames = join(site.Domains, " ");
  v.Engine = site.Engine.str();
  v.Root = slashes(site.Root);
  v.ApacheAddr = loopback(cfg.Server.ApacheLoopbackPort);
  if (site.Engine == config::EngineProxy && site.App) v.AppAddr = loopback(site.App->Port);
  v.PHPAddr = layout.phpAddrFor(site.Name);
  v.FastCGIParams = slashes(join_path(layout.NginxConfDir, "fastcgi_params"));
  v.ACMEChallengeDir = slashes(layout.ACMEChallengeDir);
  v.WAFBlock = layout.wafBlock();
  v.Servers.push_back({nginx_listen(cfg.Server.Listen), false, "", ""});
  if (site.TLS.Mode != config::TLSOff) {
    v.Servers.push_back({nginx_listen(cfg.Server.HTTPSListen), true, slashes(join_path(layout.CertsDir, site.Name + ".crt")),
                         slashes(join_path(layout.CertsDir, site.Name + ".key"))});
  }
  return v;
}

SiteView tools_site_view(const Layout& layout) {
  SiteView v;
  v.Name = std::string(kToolsSiteName);
  v.ServerNames = "_";
  v.Engine = std::string(config::EngineLean);
  v.Root = slashes(layout.ToolsRoot);
  v.PHPAddr = layout.PHPFastCGIAddr;
  v.FastCGIParams = slashes(join_path(layout.NginxConfDir, "fastcgi_params"));
  v.Servers.push_back({nginx_listen(layout.ToolsListen), false, "", ""});
  return v;
}

ApacheMainView apache_main_view(const config::Config& cfg, const Layout& layout) {
  ApacheMainView v;
  v.ServerRoot = slashes(layout.ApacheServerRoot);
  v.ApacheListen = loopback(cfg.Server.ApacheLoopbackPort);
  v.MPMModule = slashes(layout.ApacheMPMModule);
  v.ModuleLines = layout.ApacheModuleLines;
  v.ErrorLog = slashes(join_path(layout.LogDir, "apache-error.log"));
  v.AccessLog = slashes(join_path(layout.LogDir, "apache-access.log"));
  v.SitesGlob = slashes(join_path(layout.apacheSitesDir(), "*.conf"));
  v.PidFile = slashes(layout.ApachePidFile);
  v.RuntimeDir = slashes(layout.ApacheRuntimeDir);
  v.User = layout.ApacheUser;
  v.Group = layout.ApacheUser.empty() ? "" : layout.ApacheGroup;
  v.TypesConfig = slashes(layout.ApacheTypesConfig);
  return v;
}

ApacheVhostView apache_vhost_view(const config::Config& cfg, const Layout& layout, const config::Site& site) {
  ApacheVhostView v;
  v.ApacheListen = loopback(cfg.Server.ApacheLoopbackPort);
  if (!site.Domains.empty()) {
    v.ServerName = site.Domains.front();
    v.ServerAliases.assign(site.Domains.begin() + 1, site.Domains.end());
  }
  v.Root = slashes(site.Root);
  v.PHPAddr = layout.phpAddrFor(site.Name);
  v.WindowsFCGI = layout.WindowsApacheFCGI;
  return v;
}

PHPView php_view(const config::Config& cfg, const Layout& layout) {
  PHPView v;
  v.ErrorLog = slashes(join_path(layout.LogDir, "php-error.log"));
  v.PHPAddr = layout.PHPFastCGIAddr;
  v.DisplayErrors = !(cfg.Profile == config::ProfileProd);
  v.MailEnabled = layout.MailEnabled;
  v.MailSMTPHost = layout.MailSMTPHost;
  v.MailSMTPPort = layout.MailSMTPPort;
  v.MailSendmail = slashes(layout.MailSendmailPath);
  return v;
}

FPMView fpm_view(const Layout& layout, const PHPServer& server) {
  FPMView v;
  v.Version = server.Version;
  v.Listen = server.Addr;
  v.PidFile = slashes(join_path(layout.phpDir(), "php-fpm-" + server.Version + ".pid"));
  v.ErrorLog = slashes(join_path(layout.LogDir, "php-fpm-" + server.Version + ".log"));
  v.User = layout.PHPUser;
  v.Group = layout.PHPUser.empty() ? "" : layout.PHPGroup;
  v.MaxChildren = or_default(layout.PHPMaxChildren, kDefaultMaxChildren);
  v.StartServers = or_default(layout.PHPStartServers, kDefaultStartServers);
  v.MinSpare = or_default(layout.PHPMinSpare, kDefaultMinSpare);
  v.MaxSpare = or_default(layout.PHPMaxSpare, kDefaultMaxSpare);
  return v;
}

TemplateData to_data(const NginxMainView& v) {
  data d;
  d.set("ErrorLog", v.ErrorLog);
  d.set("AccessLog", v.AccessLog);
  d.set("PidFile", v.PidFile);
  d.set("MimeTypes", v.MimeTypes);
  d.set("TempDir", v.TempDir);
  d.set("SitesGlob", v.SitesGlob);
  d.set("WorkerProcesses", v.WorkerProcesses);
  d.set("WorkerConnections", num(v.WorkerConnections));
  d.set("WAFEnabled", v.WAFEnabled);
  d.set("ModSecModule", opt(v.ModSecModule));
  d.set("ModSecRulesFile", opt(v.ModSecRulesFile));
  d.set("User", opt(v.User));
  d.set("CatchAllListen", opt(v.CatchAllListen));
  d.set("CatchAllTLSListen", opt(v.CatchAllTLSListen));
  d.set("CatchAllCert", v.CatchAllCert);
  d.set("CatchAllKey", v.CatchAllKey);
  return d;
}

TemplateData to_data(const SiteView& v) {
  data d;
  d.set("Name", v.Name);
  d.set("ServerNames", v.ServerNames);
  d.set("Engine", v.Engine);
  // The template language has no equality test: the engine arrives as flags.
  d.set("IsHybrid", v.Engine == config::EngineHybrid);
  d.set("IsProxy", v.Engine == config::EngineProxy);
  d.set("IsLean", v.Engine != config::EngineHybrid && v.Engine != config::EngineProxy);
  d.set("Root", v.Root);
  d.set("ApacheAddr", v.ApacheAddr);
  d.set("AppAddr", v.AppAddr);
  d.set("PHPAddr", v.PHPAddr);
  d.set("FastCGIParams", v.FastCGIParams);
  d.set("ACMEChallengeDir", opt(v.ACMEChallengeDir));
  d.set("WAFBlock", v.WAFBlock);
  data servers{data::type::list};
  for (const auto& s : v.Servers) {
    data item;
    item.set("Listen", s.Listen);
    item.set("SSL", s.SSL);
    item.set("CertFile", s.CertFile);
    item.set("KeyFile", s.KeyFile);
    servers.push_back(item);
  }
  d.set("Servers", servers);
  return d;
}

TemplateData to_data(const ApacheMainView& v) {
  data d;
  d.set("ServerRoot", v.ServerRoot);
  d.set("ApacheListen", v.ApacheListen);
  d.set("MPMModule", opt(v.MPMModule));
  d.set("ModuleLines", list_of(v.ModuleLines));
  d.set("ErrorLog", v.ErrorLog);
  d.set("AccessLog", v.AccessLog);
  d.set("SitesGlob", v.SitesGlob);
  d.set("PidFile", opt(v.PidFile));
  d.set("RuntimeDir", opt(v.RuntimeDir));
  d.set("User", opt(v.User));
  d.set("Group", v.Group);
  d.set("TypesConfig", opt(v.TypesConfig));
  return d;
}

TemplateData to_data(const ApacheVhostView& v) {
  data d;
  d.set("ApacheListen", v.ApacheListen);
  d.set("ServerName", v.ServerName);
  d.set("ServerAliases", list_of(v.ServerAliases));
  d.set("Root", v.Root);
  d.set("PHPAddr", v.PHPAddr);
  d.set("WindowsFCGI", v.WindowsFCGI);
  return d;
}

TemplateData to_data(const PHPView& v) {
  data d;
  d.set("ErrorLog", v.ErrorLog);
  d.set("PHPAddr", v.PHPAddr);
  d.set("DisplayErrors", v.DisplayErrors);
  d.set("MailEnabled", v.MailEnabled);
  d.set("MailSMTPHost", v.MailSMTPHost);
  d.set("MailSMTPPort", num(v.MailSMTPPort));
  d.set("MailSendmail", opt(v.MailSendmail));
  return d;
}

TemplateData to_data(const FPMView& v) {
  data d;
  d.set("Version", v.Version);
  d.set("Listen", v.Listen);
  d.set("PidFile", v.PidFile);
  d.set("ErrorLog", v.ErrorLog);
  d.set("User", opt(v.User));
  d.set("Group", opt(v.Group));
  d.set("MaxChildren", num(v.MaxChildren));
  d.set("StartServers", num(v.StartServers));
  d.set("MinSpare", num(v.MinSpare));
  d.set("MaxSpare", num(v.MaxSpare));
  return d;
}

}  // namespace qova::engine
