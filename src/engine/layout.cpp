#include "engine/layout.h"

namespace qova::engine {

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

std::string Layout::NginxPrefix() const { return join_path(RuntimeDir, "nginx"); }
std::string Layout::NginxConf() const { return join_path(NginxPrefix(), "nginx.conf"); }
std::string Layout::nginxSitesDir() const { return join_path(NginxPrefix(), "sites"); }
std::string Layout::ApacheConf() const { return join_path(join_path(RuntimeDir, "apache"), "httpd.conf"); }
std::string Layout::apacheSitesDir() const { return join_path(join_path(RuntimeDir, "apache"), "sites"); }
std::string Layout::phpDir() const { return join_path(RuntimeDir, "php"); }
std::string Layout::PHPIni() const { return join_path(phpDir(), "php.ini"); }
std::string Layout::PHPFPMConf(const std::string& version) const {
  return join_path(phpDir(), "php-fpm-" + version + ".conf");
}

bool Layout::wafEnabled() const { return WAF == "detect" || WAF == "block"; }
bool Layout::wafBlock() const { return WAF == "block"; }

std::string Layout::phpAddrFor(const std::string& site) const {
  auto it = SitePHPAddr.find(site);
  if (it != SitePHPAddr.end() && !it->second.empty()) return it->second;
  return PHPFastCGIAddr;
}

}  // namespace qova::engine
