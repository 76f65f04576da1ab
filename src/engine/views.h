// The per-template records ("views"), built fresh for every rendering from
// the configuration and the Layout, and their conversion into the template
// engine's data. Views hold text exactly as it is written into the files
// (paths already in forward-slash form).
#pragma once

#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include <kainjow/mustache.hpp>

#include "config/config.h"
#include "engine/layout.h"

namespace qova::engine {

using TemplateData = kainjow::mustache::data;

struct NginxMainView {
  std::string ErrorLog, AccessLog, PidFile, MimeTypes, TempDir, SitesGlob;
  std::string WorkerProcesses;  // "auto" or a number
  int64_t WorkerConnections = 1024;
  bool WAFEnabled = false;
  std::string ModSecModule, ModSecRulesFile;
  std::string User;  // workers' account; empty: no directive
  // Public listener of the 404 catch-all server. Always set: a request for
  // a name no site claims (a removed site's, a bare address) must never be
  // answered by whichever site nginx happens to read first.
  std::string catchAllListen;
  // Sized from the longest configured name, so that every name validation
  // accepts also fits nginx's server-name hash.
  int64_t serverNamesHashBucketSize = 64;
  int64_t serverNamesHashMaxSize = 512;
  // TLS listener of the 404 catch-all, set when an enabled site serves TLS;
  // its self-signed pair is CatchAllCertName in CertsDir.
  std::string catchAllTlsListen, catchAllCert, catchAllKey;
};

// The server-name hash figures for these names: the bucket holds the longest
// name with nginx's per-entry overhead (a power of two, at least 64), and the
// table may grow to four slots per name (a power of two, at least 512).
std::pair<int64_t, int64_t> serverNamesHashSizes(const std::vector<std::string>& names);

struct ServerListen {
  std::string Listen;
  bool SSL = false;
  std::string CertFile, KeyFile;
};

struct SiteView {
  std::string Name, ServerNames, Engine, Root, ApacheAddr, AppAddr, PHPAddr, FastCGIParams, ACMEChallengeDir;
  bool WAFBlock = false;
  std::vector<ServerListen> Servers;
  // A listener whose default block refuses every name the site does not
  // claim (421); empty: none. Set for the tools site on loopback, so that a
  // page a browser loaded under another name (DNS rebinding) never reaches it.
  std::string refuseOtherNamesListen;
};

// The only names a loopback-only page answers: what a browser on this
// machine, or through an SSH tunnel, sends for it.
inline constexpr std::string_view kLoopbackServerNames = "localhost 127.0.0.1 [::1]";

struct ApacheMainView {
  std::string ServerRoot, ApacheListen;
  std::string mpmModule;  // loaded before ModuleLines; empty: none
  std::vector<std::string> ModuleLines;
  std::string ErrorLog, AccessLog, SitesGlob, PidFile, RuntimeDir, User, Group, TypesConfig;
};

struct ApacheVhostView {
  std::string ApacheListen, ServerName;
  std::vector<std::string> ServerAliases;
  std::string Root, PHPAddr;
  bool WindowsFCGI = false;
};

struct PHPView {
  std::string ErrorLog, PHPAddr;
  bool DisplayErrors = true;
  bool MailEnabled = false;
  std::string MailSMTPHost;
  int64_t MailSMTPPort = 0;
  std::string MailSendmail;
};

// One php-fpm pool file.
struct FPMView {
  std::string Version, Listen, PidFile, ErrorLog, User, Group;
  int64_t maxChildren = 0, startServers = 0, minSpare = 0, maxSpare = 0;
};

// The name and engine of the tools pseudo-site.
inline constexpr std::string_view kToolsSiteName = "__qova_tools";

NginxMainView nginxMainView(const config::Config& cfg, const Layout& layout);
SiteView siteView(const config::Config& cfg, const Layout& layout, const config::Site& site);
SiteView toolsSiteView(const config::Config& cfg, const Layout& layout);
ApacheMainView apacheMainView(const config::Config& cfg, const Layout& layout);
ApacheVhostView apacheVhostView(const config::Config& cfg, const Layout& layout, const config::Site& site);
PHPView phpView(const config::Config& cfg, const Layout& layout);
FPMView fpmView(const Layout& layout, const PHPServer& server);

TemplateData toData(const NginxMainView& v);
TemplateData toData(const SiteView& v);
TemplateData toData(const ApacheMainView& v);
TemplateData toData(const ApacheVhostView& v);
TemplateData toData(const PHPView& v);
TemplateData toData(const FPMView& v);

}  // namespace qova::engine
