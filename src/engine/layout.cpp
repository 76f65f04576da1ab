/*
 * Derives the paths of the generated tree from RuntimeDir on each call and settles the WAF mode
 * and each site's PHP address. The renderer uses the same methods to name files and to pick the
 * folders it clears, so both follow a change made here.
 */
#include "engine/layout.h"

namespace qova::engine {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // A trailing backslash also counts as a separator and is kept: "C:\run\" and "php" give
  // "C:\run\php".
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

std::string Layout::NginxPrefix() const { return joinPath(RuntimeDir, "nginx"); }
std::string Layout::NginxConf() const { return joinPath(NginxPrefix(), "nginx.conf"); }
std::string Layout::nginxSitesDir() const { return joinPath(NginxPrefix(), "sites"); }
std::string Layout::ApacheConf() const { return joinPath(joinPath(RuntimeDir, "apache"), "httpd.conf"); }
std::string Layout::apacheSitesDir() const { return joinPath(joinPath(RuntimeDir, "apache"), "sites"); }
std::string Layout::phpDir() const { return joinPath(RuntimeDir, "php"); }
std::string Layout::PHPIni() const { return joinPath(phpDir(), "php.ini"); }
std::string Layout::phpfpmConf(const std::string& version) const {
  return joinPath(phpDir(), "php-fpm-" + version + ".conf");
}

bool Layout::wafEnabled() const { return WAF == "detect" || WAF == "block"; }
bool Layout::wafBlock() const { return WAF == "block"; }

std::string Layout::phpAddrFor(const std::string& site) const {
  auto it = SitePHPAddr.find(site);
  // An empty entry counts as absent. The result is still empty when the default address is empty
  // too.
  if (it != SitePHPAddr.end() && !it->second.empty()) return it->second;
  return PHPFastCGIAddr;
}

}  // namespace qova::engine
