/*
 * Builds the text and flags the templates print, in two steps. The view functions read the
 * configuration and the Layout and settle each value: paths joined and put in forward-slash form,
 * listen addresses in nginx's notation, defaults for unset figures. The toData overloads then copy
 * a finished view into template data under the key names the templates use. Nothing is kept
 * between calls, so a view is only as current as the arguments it was built from. Settings that
 * two servers must agree on, such as Apache's loopback address, are derived by the same helper in
 * each view.
 */
#include "engine/views.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"
#include "engine/checks.h"
#include "platform/address.h"

namespace qova::engine {
namespace {

using kainjow::mustache::data;

// A text used both as a value and as a section: an empty text must be a false
// section (the template engine treats any string as true).
data opt(const std::string& s) { return s.empty() ? data(false) : data(s); }
// The template engine's data has no number type, so figures travel as decimal text. A zero becomes
// "0", which is a true section, unlike an empty text passed through opt.
data num(int64_t n) { return data(std::to_string(n)); }
// An empty vector gives an empty list, and a section over an empty list prints nothing, so callers
// need no separate flag for it.
data listOf(const std::vector<std::string>& items) {
  data out{data::type::list};
  for (const auto& item : items) out.push_back(data(item));
  return out;
}

// Backends are addressed over IPv4 loopback only, so nginx reaches them on the same machine and
// other hosts do not.
std::string loopback(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// A listener with an empty host (":80", accepted by validation as "every
// address") is written as the port alone: nginx refuses ":80" but reads "80"
// as every IPv4 address.
std::string nginxListen(const std::string& addr) { return addr.starts_with(':') ? addr.substr(1) : addr; }

// Whether a listen address binds loopback only ("localhost" included); a
// wildcard, a bare port or another host is not.
bool onLoopback(const std::string& addr) {
  // An address that does not split into host and port counts as not loopback, as does a bare port,
  // whose host is empty and which listens on every address.
  auto parts = platform::splitHostPort(addr);
  if (!parts || parts->host.empty()) return false;
  if (equalFold(parts->host, "localhost")) return true;
  // When the check gives no answer for the host, the listener is treated as reachable from
  // outside.
  return platform::ipIsLoopback(parts->host).value_or(false);
}

// php-fpm's sample figures, for a Layout without sizing.
constexpr int64_t kDefaultMaxChildren = 5, kDefaultStartServers = 2, kDefaultMinSpare = 1, kDefaultMaxSpare = 3;
// Zero and negative both mean unset, and each figure falls back on its own: a Layout that sets
// only 20 children gets 20, 2, 1 and 3.
int64_t orDefault(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

NginxMainView nginxMainView(const config::Config& cfg, const Layout& layout) {
  NginxMainView v;
  v.ErrorLog = slashes(joinPath(layout.LogDir, "nginx-error.log"));
  v.AccessLog = slashes(joinPath(layout.LogDir, "nginx-access.log"));
  v.PidFile = slashes(joinPath(layout.NginxPrefix(), "nginx.pid"));
  v.MimeTypes = slashes(joinPath(layout.NginxConfDir, "mime.types"));
  v.TempDir = slashes(joinPath(layout.NginxPrefix(), "temp"));
  // Only names ending in ".conf" are picked up, the same ending that clearing the sites folder
  // deletes, so a stale site file cannot stay included.
  v.SitesGlob = slashes(joinPath(layout.nginxSitesDir(), "*.conf"));
  v.WorkerProcesses = layout.NginxWorkerProcesses <= 0 ? "auto" : std::to_string(layout.NginxWorkerProcesses);
  v.WorkerConnections = layout.NginxWorkerConnections <= 0 ? 1024 : layout.NginxWorkerConnections;
  v.WAFEnabled = layout.wafEnabled();
  v.ModSecModule = slashes(layout.ModSecModule);
  v.ModSecRulesFile = slashes(layout.ModSecRulesFile);
  v.User = layout.nginxUser;
  // The catch-all takes the sites' own public address, in the same notation as in siteView,
  // because nginx chooses by name only among servers sharing a listener.
  v.catchAllListen = nginxListen(cfg.Server.Listen);
  std::vector<std::string> names;
  // Names of disabled sites are left out, so they neither lengthen the buckets nor enlarge the
  // table.
  for (const auto& site : cfg.Sites) {
    if (!site.Enabled) continue;
    names.insert(names.end(), site.Domains.begin(), site.Domains.end());
  }
  // The pair comes as bucket size first, then maximum table size; swapping the two would still
  // compile.
  std::tie(v.serverNamesHashBucketSize, v.serverNamesHashMaxSize) = serverNamesHashSizes(names);
  // Without an enabled TLS site the three TLS fields stay empty, and toData turns the empty
  // listener into a false section, so no certificate is named that nothing needs.
  bool anyTls = std::any_of(cfg.Sites.begin(), cfg.Sites.end(),
                            [](const auto& s) { return s.Enabled && s.TLS.Mode != config::kTlsOff; });
  if (anyTls) {
    v.catchAllTlsListen = nginxListen(cfg.Server.HTTPSListen);
    v.catchAllCert = slashes(joinPath(layout.CertsDir, std::string(kCatchAllCertName) + ".crt"));
    v.catchAllKey = slashes(joinPath(layout.CertsDir, std::string(kCatchAllCertName) + ".key"));
  }
  return v;
}

// An empty list is valid: it needs 48 bytes and gives the minimums, 64 and 512.
std::pair<int64_t, int64_t> serverNamesHashSizes(const std::vector<std::string>& names) {
  // nginx keeps each name with a pointer and a length, rounded to pointer
  // size, and ends every bucket with a null pointer: 8 + (len + 2 rounded
  // up to 8) + 8 bytes for one name. Twice that leaves room for a second
  // name sharing the bucket.
  size_t longest = 0;
  for (const auto& n : names) longest = std::max(longest, n.size());
  // Adding 7 before the integer division rounds up to a multiple of 8. A longest name of 20
  // characters gives 24, then 2 * (8 + 24 + 8) = 80, so the bucket becomes 128; names of up to 14
  // characters stay at 64.
  int64_t need = 2 * (8 + static_cast<int64_t>((longest + 2 + 7) / 8 * 8) + 8);
  int64_t bucket = 64;
  while (bucket < need) bucket *= 2;
  // Doubling from 512 keeps a power of two: 200 names ask for 800 slots and get 1024.
  int64_t maxSize = 512;
  while (maxSize < 4 * static_cast<int64_t>(names.size())) maxSize *= 2;
  return {bucket, maxSize};
}

// Backend addresses are filled in without regard to the engine, except AppAddr; the engine flags
// set in toData tell the template which one applies.
SiteView siteView(const config::Config& cfg, const Layout& layout, const config::Site& site) {
  SiteView v;
  v.Name = site.Name;
  v.ServerNames = join(site.Domains, " ");
  v.Engine = site.Engine.str();
  v.Root = slashes(site.Root);
  v.ApacheAddr = loopback(cfg.Server.ApacheLoopbackPort);
  // App is optional, so it is tested before its port is read. AppAddr stays empty for a proxy site
  // without one and for the other engines.
  if (site.Engine == config::kEngineProxy && site.App) v.AppAddr = loopback(site.App->Port);
  v.PHPAddr = layout.phpAddrFor(site.Name);
  v.FastCGIParams = slashes(joinPath(layout.NginxConfDir, "fastcgi_params"));
  v.ACMEChallengeDir = slashes(layout.ACMEChallengeDir);
  v.WAFBlock = layout.wafBlock();
  // The plain listener is present in every TLS mode; a TLS site gets a second entry and keeps this
  // one first.
  v.Servers.push_back({nginxListen(cfg.Server.Listen), false, "", ""});
  if (site.TLS.Mode != config::kTlsOff) {
    // The certificate pair is found by the site's name, not its domain, so whatever places the
    // files in CertsDir must use that name.
    v.Servers.push_back({nginxListen(cfg.Server.HTTPSListen), true,
                         slashes(joinPath(layout.CertsDir, site.Name + ".crt")),
                         slashes(joinPath(layout.CertsDir, site.Name + ".key"))});
  }
  return v;
}

// The tools pages are treated as one more site, with no configuration entry behind them. The
// Apache, application and ACME fields stay empty and the WAF flag stays false.
SiteView toolsSiteView(const config::Config& cfg, const Layout& layout) {
  SiteView v;
  v.Name = std::string(kToolsSiteName);
  // nginx's customary placeholder, which matches no real host name; it is replaced below when the
  // listener is loopback only.
  v.ServerNames = "_";
  if (onLoopback(layout.ToolsListen)) {
    v.ServerNames = std::string(kLoopbackServerNames);
    // On a public listener the catch-all already refuses unknown names, and
    // a second default block there would not load.
    std::string listen = nginxListen(layout.ToolsListen);
    if (listen != nginxListen(cfg.Server.Listen) && listen != nginxListen(cfg.Server.HTTPSListen)) {
      v.refuseOtherNamesListen = listen;
    }
  }
  v.Engine = std::string(config::kEngineLean);
  v.Root = slashes(layout.ToolsRoot);
  v.PHPAddr = layout.PHPFastCGIAddr;
  v.FastCGIParams = slashes(joinPath(layout.NginxConfDir, "fastcgi_params"));
  v.Servers.push_back({nginxListen(layout.ToolsListen), false, "", ""});
  return v;
}

ApacheMainView apacheMainView(const config::Config& cfg, const Layout& layout) {
  ApacheMainView v;
  v.ServerRoot = slashes(layout.ApacheServerRoot);
  // Must equal ApacheAddr in siteView and ApacheListen in apacheVhostView, or nginx would forward
  // to a port where Apache does not answer.
  v.ApacheListen = loopback(cfg.Server.ApacheLoopbackPort);
  v.mpmModule = slashes(layout.apacheMpmModule);
  v.ModuleLines = layout.ApacheModuleLines;
  v.ErrorLog = slashes(joinPath(layout.LogDir, "apache-error.log"));
  v.AccessLog = slashes(joinPath(layout.LogDir, "apache-access.log"));
  v.SitesGlob = slashes(joinPath(layout.apacheSitesDir(), "*.conf"));
  v.PidFile = slashes(layout.ApachePidFile);
  v.RuntimeDir = slashes(layout.ApacheRuntimeDir);
  v.User = layout.ApacheUser;
  // A group is passed on only together with a user; alone it is dropped.
  v.Group = layout.ApacheUser.empty() ? "" : layout.ApacheGroup;
  v.TypesConfig = slashes(layout.ApacheTypesConfig);
  return v;
}

ApacheVhostView apacheVhostView(const config::Config& cfg, const Layout& layout, const config::Site& site) {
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

PHPView phpView(const config::Config& cfg, const Layout& layout) {
  PHPView v;
  v.ErrorLog = slashes(joinPath(layout.LogDir, "php-error.log"));
  v.PHPAddr = layout.PHPFastCGIAddr;
  // Every profile other than prod shows errors, so a newly added profile does too until it is
  // named here.
  v.DisplayErrors = !(cfg.Profile == config::kProfileProd);
  v.MailEnabled = layout.MailEnabled;
  v.MailSMTPHost = layout.MailSMTPHost;
  v.MailSMTPPort = layout.MailSMTPPort;
  v.MailSendmail = slashes(layout.MailSendmailPath);
  return v;
}

// The version is part of the PID and log file names, so servers of different PHP versions do not
// overwrite each other's files.
FPMView fpmView(const Layout& layout, const PHPServer& server) {
  FPMView v;
  v.Version = server.Version;
  v.Listen = server.addr;
  v.PidFile = slashes(joinPath(layout.phpDir(), "php-fpm-" + server.Version + ".pid"));
  v.ErrorLog = slashes(joinPath(layout.LogDir, "php-fpm-" + server.Version + ".log"));
  v.User = layout.phpUser;
  v.Group = layout.phpUser.empty() ? "" : layout.phpGroup;
  v.maxChildren = orDefault(layout.PHPMaxChildren, kDefaultMaxChildren);
  v.startServers = orDefault(layout.PHPStartServers, kDefaultStartServers);
  v.minSpare = orDefault(layout.PHPMinSpare, kDefaultMinSpare);
  v.maxSpare = orDefault(layout.PHPMaxSpare, kDefaultMaxSpare);
  return v;
}

// The keys are the contract with the templates and are matched by exact text. A misspelt or
// missing key raises no error here and prints as nothing, so a rename must be made on both sides.
TemplateData toData(const NginxMainView& v) {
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
  d.set("CatchAllListen", opt(v.catchAllListen));
  d.set("ServerNamesHashBucketSize", num(v.serverNamesHashBucketSize));
  d.set("ServerNamesHashMaxSize", num(v.serverNamesHashMaxSize));
  d.set("CatchAllTLSListen", opt(v.catchAllTlsListen));
  // The pair is passed without opt, so it means something only inside the CatchAllTLSListen
  // section.
  d.set("CatchAllCert", v.catchAllCert);
  d.set("CatchAllKey", v.catchAllKey);
  return d;
}

TemplateData toData(const SiteView& v) {
  data d;
  d.set("Name", v.Name);
  d.set("ServerNames", v.ServerNames);
  d.set("Engine", v.Engine);
  // The template language has no equality test: the engine arrives as flags.
  d.set("IsHybrid", v.Engine == config::kEngineHybrid);
  d.set("IsProxy", v.Engine == config::kEngineProxy);
  // Lean is what remains, so exactly one of the three flags is true, and an engine name unknown
  // here renders as lean.
  d.set("IsLean", v.Engine != config::kEngineHybrid && v.Engine != config::kEngineProxy);
  d.set("Root", v.Root);
  d.set("ApacheAddr", v.ApacheAddr);
  d.set("AppAddr", v.AppAddr);
  d.set("PHPAddr", v.PHPAddr);
  d.set("FastCGIParams", v.FastCGIParams);
  d.set("ACMEChallengeDir", opt(v.ACMEChallengeDir));
  d.set("WAFBlock", v.WAFBlock);
  d.set("RefuseOtherNamesListen", opt(v.refuseOtherNamesListen));
  // Each listener is an object of its own, and its keys are visible only inside the Servers
  // section. The certificate fields are empty on a plain listener, so SSL is the key to test.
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

TemplateData toData(const ApacheMainView& v) {
  data d;
  d.set("ServerRoot", v.ServerRoot);
  d.set("ApacheListen", v.ApacheListen);
  d.set("MPMModule", opt(v.mpmModule));
  d.set("ModuleLines", listOf(v.ModuleLines));
  d.set("ErrorLog", v.ErrorLog);
  d.set("AccessLog", v.AccessLog);
  d.set("SitesGlob", v.SitesGlob);
  d.set("PidFile", opt(v.PidFile));
  d.set("RuntimeDir", opt(v.RuntimeDir));
  d.set("User", opt(v.User));
  // Passed without opt, so an empty group would still be a true section; User is the key that
  // tells whether an account is set.
  d.set("Group", v.Group);
  d.set("TypesConfig", opt(v.TypesConfig));
  return d;
}

TemplateData toData(const ApacheVhostView& v) {
  data d;
  d.set("ApacheListen", v.ApacheListen);
  d.set("ServerName", v.ServerName);
  d.set("ServerAliases", listOf(v.ServerAliases));
  d.set("Root", v.Root);
  d.set("PHPAddr", v.PHPAddr);
  d.set("WindowsFCGI", v.WindowsFCGI);
  return d;
}

TemplateData toData(const PHPView& v) {
  data d;
  d.set("ErrorLog", v.ErrorLog);
  d.set("PHPAddr", v.PHPAddr);
  d.set("DisplayErrors", v.DisplayErrors);
  d.set("MailEnabled", v.MailEnabled);
  d.set("MailSMTPHost", v.MailSMTPHost);
  // An unset port arrives as "0" and is still a true section; MailEnabled is the switch.
  d.set("MailSMTPPort", num(v.MailSMTPPort));
  d.set("MailSendmail", opt(v.MailSendmail));
  return d;
}

TemplateData toData(const FPMView& v) {
  data d;
  d.set("Version", v.Version);
  d.set("Listen", v.Listen);
  d.set("PidFile", v.PidFile);
  d.set("ErrorLog", v.ErrorLog);
  d.set("User", opt(v.User));
  // Unlike Apache's group, this one goes through opt and can be tested by itself.
  d.set("Group", opt(v.Group));
  d.set("MaxChildren", num(v.maxChildren));
  d.set("StartServers", num(v.startServers));
  d.set("MinSpare", num(v.minSpare));
  d.set("MaxSpare", num(v.maxSpare));
  return d;
}

}  // namespace qova::engine
