// The per-template records ("views"), built fresh for every rendering from
// the configuration and the Layout, and their conversion into the template
// engine's data. Views hold text exactly as it is written into the files
// (paths already in forward-slash form).
#pragma once

#include <cstdint>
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
  std::string User;             // workers' account; empty: no directive
  // Public listener of the 404 catch-all server, set only when no enabled
  // site listens there (nginx would otherwise listen on nothing at all).
  std::string CatchAllListen;
  // TLS listener of the 404 catch-all, set when an enabled site serves TLS;
  // its self-signed pair is CatchAllCertName in CertsDir.
  std::string CatchAllTLSListen, CatchAllCert, CatchAllKey;
};

struct ServerListen {
  std::string Listen;
  bool SSL = false;
  std::string CertFile, KeyFile;
};

struct SiteView {
  std::string Name, ServerNames, Engine, Root, ApacheAddr, AppAddr, PHPAddr, FastCGIParams,
      ACMEChallengeDir;
  bool WAFBlock = false;
  std::vector<ServerListen> Servers;
};

struct ApacheMainView {
  std::string ServerRoot, ApacheListen;
  std::string MPMModule;  // loaded before ModuleLines; empty: none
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
  int64_t MaxChildren = 0, StartServers = 0, MinSpare = 0, MaxSpare = 0;
};

// The name and engine of the tools pseudo-site.
inline constexpr std::string_view kToolsSiteName = "__qova_tools";

NginxMainView nginx_main_view(const config::Config& cfg, const Layout& layout);
SiteView site_view(const config::Config& cfg, const Layout& layout, const config::Site& site);
SiteView tools_site_view(const Layout& layout);
ApacheMainView apache_main_view(const config::Config& cfg, const Layout& layout);
ApacheVhostView apache_vhost_view(const config::Config& cfg, const Layout& layout, const config::Site& site);
PHPView php_view(const config::Config& cfg, const Layout& layout);
FPMView fpm_view(const Layout& layout, const PHPServer& server);

TemplateData to_data(const NginxMainView& v);
TemplateData to_data(const SiteView& v);
TemplateData to_data(const ApacheMainView& v);
TemplateData to_data(const ApacheVhostView& v);
TemplateData to_data(const PHPView& v);
TemplateData to_data(const FPMView& v);

}  // namespace qova::engine
