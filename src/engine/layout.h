// `Layout`: everything the generated server configuration needs besides the
// `Config` — folders, FastCGI addresses, Apache's root and module lines, the
// tools listener, the ACME challenge folder, mail capture, nginx sizing and
// the effective WAF mode. The render plan fills it; the renderer only reads it
// and decides nothing by itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qova::engine {

// Name stem of the self-signed pair in CertsDir that the TLS catch-all
// server uses; no site can be named so (site names begin with a letter or
// digit).
inline constexpr std::string_view kCatchAllCertName = "__qova_default";

// One PHP FastCGI server of the PHP plan: a resolved version and the
// loopback address it listens on.
struct PHPServer {
  std::string Version;  // names the pool file; letters, digits, '.', '_', '-'
  std::string addr;     // host:port
  bool operator==(const PHPServer&) const = default;
};

struct Layout {
  std::string RuntimeDir;                      // root of the generated tree
  std::string LogDir;                          // web-server and PHP log files
  std::string CertsDir;                        // <site>.crt and <site>.key
  std::string NginxConfDir;                    // supplies mime.types and fastcgi_params
  std::string ApacheServerRoot;                // Apache's server root
  std::vector<std::string> ApacheModuleLines;  // complete module-loading lines, in order
  std::string ApachePidFile;                   // empty: no directive
  std::string ApacheRuntimeDir;                // empty: no directive
  std::string ApacheUser;                      // empty: no directive
  std::string ApacheGroup;                     // written only together with ApacheUser
  std::string ApacheTypesConfig;               // empty: no directive
  std::string PHPFastCGIAddr;                  // host:port of the default PHP server
  bool MailEnabled = false;                    // PHP mail captured by the local catcher
  std::string MailSMTPHost;
  int64_t MailSMTPPort = 0;
  std::string MailSendmailPath;                    // sendmail-compatible catcher program
  std::map<std::string, std::string> SitePHPAddr;  // site name -> host:port
  bool WindowsApacheFCGI = false;                  // Apache's PHP handler with the trailing "/" form
  std::string ToolsListen;                         // empty: no tools site
  std::string ToolsRoot;                           // empty: no tools site
  std::string ACMEChallengeDir;                    // empty: no challenge location
  int64_t NginxWorkerProcesses = 0;                // <= 0: "auto"
  int64_t NginxWorkerConnections = 0;              // <= 0: 1024
  std::string WAF;                                 // "detect", "block", anything else off
  std::string ModSecModule;                        // empty: no load_module
  std::string ModSecRulesFile;                     // empty: no modsecurity lines

  // --- POSIX hosting (empty/false on Windows, where none of it applies) ---
  // Account of nginx's workers ("user" directive); empty: no directive.
  std::string nginxUser;
  // Path of the Apache MPM module, loaded before every other module (Debian's
  // apache2 has none compiled in); empty: no line.
  std::string apacheMpmModule;
  // Render one php-fpm pool file per entry of PHPServers (php-fpm serves
  // FastCGI on this platform; elsewhere php-cgi needs no file).
  bool phpfpmPools = false;
  std::vector<PHPServer> phpServers;  // the PHP plan's versions, in plan order
  std::string phpUser;                // pool user; empty: php-fpm's own
  std::string phpGroup;               // written only together with PHPUser
  // Process-manager figures of the sizing; a figure <= 0 takes php-fpm's
  // sample default (5 / 2 / 1 / 3).
  int64_t PHPMaxChildren = 0;
  int64_t PHPStartServers = 0;
  int64_t PHPMinSpare = 0;
  int64_t PHPMaxSpare = 0;

  // Derived names, joined with '/'.
  std::string NginxPrefix() const;     // RuntimeDir/nginx (nginx -p)
  std::string NginxConf() const;       // RuntimeDir/nginx/nginx.conf
  std::string nginxSitesDir() const;   // RuntimeDir/nginx/sites
  std::string ApacheConf() const;      // RuntimeDir/apache/httpd.conf
  std::string apacheSitesDir() const;  // RuntimeDir/apache/sites
  std::string phpDir() const;          // RuntimeDir/php
  std::string PHPIni() const;          // RuntimeDir/php/php.ini
  // RuntimeDir/php/php-fpm-<version>.conf: the pool file of one PHP server.
  std::string phpfpmConf(const std::string& version) const;
  bool wafEnabled() const;  // WAF is "detect" or "block"
  bool wafBlock() const;    // WAF is "block"
  // SitePHPAddr[site] when present and non-empty, else PHPFastCGIAddr.
  std::string phpAddrFor(const std::string& site) const;
};

// `dir` and `name` joined with exactly one '/'.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace qova::engine
