// Small fixtures shared by the engine tests: a configuration with one site
// per engine and a Layout laid out inside a temporary folder the way the
// render plan lays it out on Debian.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/layout.h"
#include "testsupport.h"

namespace qova::engine::testing {

inline constexpr const char* kModulesDir = "/usr/lib/apache2/modules";

// Module lines as the render plan writes them for Debian's apache2 (which
// has log_config compiled in): plain lines, then guarded entries.
inline std::vector<std::string> debianModuleLines() {
  std::vector<std::string> lines;
  const std::pair<const char*, const char*> plain[] = {{"authz_core_module", "mod_authz_core.so"},
                                                       {"authn_core_module", "mod_authn_core.so"},
                                                       {"mime_module", "mod_mime.so"},
                                                       {"dir_module", "mod_dir.so"},
                                                       {"proxy_module", "mod_proxy.so"},
                                                       {"proxy_fcgi_module", "mod_proxy_fcgi.so"}};
  for (const auto& [name, file] : plain) {
    lines.push_back(std::string("LoadModule ") + name + " \"" + kModulesDir + "/" + file + "\"");
  }
  const std::pair<const char*, const char*> guarded[] = {
      {"remoteip_module", "mod_remoteip.so"}, {"setenvif_module", "mod_setenvif.so"},
      {"rewrite_module", "mod_rewrite.so"},   {"headers_module", "mod_headers.so"},
      {"env_module", "mod_env.so"},           {"expires_module", "mod_expires.so"},
      {"alias_module", "mod_alias.so"},       {"filter_module", "mod_filter.so"},
      {"deflate_module", "mod_deflate.so"}};
  for (const auto& [name, file] : guarded) {
    lines.push_back(std::string("<IfModule !") + name + ">\n    LoadModule " + name + " \"" + kModulesDir + "/" + file +
                    "\"\n</IfModule>");
  }
  return lines;
}

// A Layout under `root` (runtime, logs, certs folders), PHP 8.2 on phpAddr.
inline Layout testLayout(const std::filesystem::path& root, const std::string& phpAddr) {
  Layout l;
  l.RuntimeDir = (root / "data" / "runtime").string();
  l.LogDir = (root / "logs").string();
  l.CertsDir = (root / "data" / "certs").string();
  l.NginxConfDir = "/etc/nginx";
  l.ApacheServerRoot = (root / "data" / "runtime" / "apache").string();
  l.ApacheModuleLines = debianModuleLines();
  l.ApachePidFile = l.ApacheServerRoot + "/httpd.pid";
  l.ApacheRuntimeDir = l.ApacheServerRoot + "/run";
  l.ApacheTypesConfig = "/etc/mime.types";
  l.apacheMpmModule = std::string(kModulesDir) + "/mod_mpm_event.so";
  l.PHPFastCGIAddr = phpAddr;
  l.WindowsApacheFCGI = true;
  l.NginxWorkerProcesses = 1;
  l.NginxWorkerConnections = 64;
  l.phpfpmPools = true;
  l.phpServers = {{"8.2", phpAddr}};
  l.PHPMaxChildren = 4;
  l.PHPStartServers = 2;
  l.PHPMinSpare = 1;
  l.PHPMaxSpare = 3;
  if (::qova::testing::isRoot()) {
    l.nginxUser = "www-data";
    l.ApacheUser = "www-data";
    l.ApacheGroup = "www-data";
    l.phpUser = "www-data";
    l.phpGroup = "www-data";
  }
  return l;
}

inline config::Site makeSite(const std::string& name, const std::string& engine,
                             const std::vector<std::string>& domains, const std::string& root,
                             const std::string& tls = "off") {
  config::Site s;
  s.Name = name;
  s.Domains = domains;
  s.Root = root;
  s.Engine = engine;
  s.TLS.Mode = tls;
  s.Enabled = true;
  if (engine == "proxy") {
    s.App = config::AppSpec{};
    s.App->Command = {"/bin/true"};
    s.App->Port = 3000;
  }
  return s;
}

// The built-in default with the listeners moved to the given ports.
inline config::Config testConfig(int httpPort, int httpsPort, int apachePort) {
  config::Config cfg = config::Default();
  cfg.Server.Listen = "127.0.0.1:" + std::to_string(httpPort);
  cfg.Server.HTTPSListen = "127.0.0.1:" + std::to_string(httpsPort);
  cfg.Server.ApacheLoopbackPort = apachePort;
  return cfg;
}

}  // namespace qova::engine::testing
