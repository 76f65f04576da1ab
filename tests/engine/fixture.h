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
inline std::vector<std::string> debian_module_lines() {
  std::vector<std::string> lines;
  const std::pair<const char*, const char*> plain[] = {
      {"authz_core_module", "mod_authz_core.so"}, {"authn_core_module", "mod_authn_core.so"},
      {"mime_module", "mod_mime.so"},             {"dir_module", "mod_dir.so"},
      {"proxy_module", "mod_proxy.so"},           {"proxy_fcgi_module", "mod_proxy_fcgi.so"}};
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
    lines.push_back(std::string("<IfModule !") + name + ">\n    LoadModule " + name + " \"" + kModulesDir + "/" +
                    file + "\"\n</IfModule>");
  }
  return lines;
}

// A Layout under `root` (runtime, logs, certs folders), PHP 8.2 on php_addr.
inline Layout test_layout(const std::filesystem::path& root, const std::string& php_addr) {
  Layout l;
  l.RuntimeDir = (root / "data" / "runtime").string();
  l.LogDir = (root / "logs").string();
  l.CertsDir = (root / "data" / "certs").string();
  l.NginxConfDir = "/etc/nginx";
  l.ApacheServerRoot = (root / "data" / "runtime" / "apache").string();
  l.ApacheModuleLines = debian_module_lines();
  l.ApachePidFile = l.ApacheServerRoot + "/httpd.pid";
  l.ApacheRuntimeDir = l.ApacheServerRoot + "/run";
  l.ApacheTypesConfig = "/etc/mime.types";
  l.ApacheMPMModule = std::string(kModulesDir) + "/mod_mpm_event.so";
  l.PHPFastCGIAddr = php_addr;
  l.WindowsApacheFCGI = true;
  l.NginxWorkerProcesses = 1;
  l.NginxWorkerConnections = 64;
  l.PHPFPMPools = true;
  l.PHPServers = {{"8.2", php_addr}};
  l.PHPMaxChildren = 4;
  l.PHPStartServers = 2;
  l.PHPMinSpare = 1;
  l.PHPMaxSpare = 3;
  if (::qova::testing::is_root()) {
    l.NginxUser = "www-data";
    l.ApacheUser = "www-data";
    l.ApacheGroup = "www-data";
    l.PHPUser = "www-data";
    l.PHPGroup = "www-data";
  }
  return l;
}

inline config::Site make_site(const std::string& name, const std::string& engine,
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
inline config::Config test_config(int http_port, int https_port, int apache_port) {
  config::Config cfg = config::Default();
  cfg.Server.Listen = "127.0.0.1:" + std::to_string(http_port);
  cfg.Server.HTTPSListen = "127.0.0.1:" + std::to_string(https_port);
  cfg.Server.ApacheLoopbackPort = apache_port;
  return cfg;
}

}  // namespace qova::engine::testing
