// The renderer turns one configuration and one Layout into the generated
// server configuration (nginx, Apache, php.ini, php-fpm pools) and writes it
// into the runtime folder, replacing what an earlier run left there. It owns
// the embedded templates; it never chooses a component, port or mode itself
// and never touches files outside Layout::RuntimeDir.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "base/error.h"
#include "config/config.h"
#include "engine/layout.h"
#include "engine/views.h"

namespace qova::engine {

// Template names of the set.
inline constexpr std::string_view kNginxMainTemplate = "nginx.conf.tmpl";
inline constexpr std::string_view kNginxSiteTemplate = "nginx_site.conf.tmpl";
inline constexpr std::string_view kApacheMainTemplate = "apache_httpd.conf.tmpl";
inline constexpr std::string_view kApacheVhostTemplate = "apache_vhost.conf.tmpl";
inline constexpr std::string_view kPHPIniTemplate = "php.ini.tmpl";
inline constexpr std::string_view kPHPFPMTemplate = "php-fpm.conf.tmpl";

// Generated file path -> file text.
using RenderedFiles = std::map<std::string, std::string>;

class Renderer {
 public:
  // Parses the embedded template set. Error: "parse templates: <cause>".
  static Result<Renderer> New();

  // Renders every file of the tree in memory; writes nothing. Refuses
  // (ErrorKind::Invalid) any value that would break the quoting of a
  // directive: site names, domains and roots, listen and backend addresses,
  // Layout paths and account names. Errors: "render <template>: <cause>",
  // "site \"x\" nginx: <cause>", "site \"x\" apache: <cause>", or the
  // refusal's own text ("site \"x\": invalid domain ...").
  Result<RenderedFiles> Render(const config::Config& cfg, const Layout& layout) const;

  // Render, then replace the tree: the ".conf" files of nginx/sites,
  // apache/sites and php are deleted, every rendered file written atomically
  // (mode 0600, no fsync: the tree is regenerated on every start). A failed
  // render leaves the disk untouched; a failure while clearing or writing
  // ("write <path>: <cause>") can leave a partly replaced tree.
  Status Apply(const config::Config& cfg, const Layout& layout) const;

  // Runs one template with one view. Error: "render <name>: <cause>".
  Result<std::string> exec(std::string_view name, const TemplateData& view) const;

 private:
  using Parsed = std::map<std::string, kainjow::mustache::mustache, std::less<>>;
  // exec with the templates `parsed` holds, parsing and adding those it lacks.
  Result<std::string> execWith(Parsed& parsed, std::string_view name, const TemplateData& view) const;

  // The embedded template texts by name, each known to parse.
  std::map<std::string, std::string_view, std::less<>> templates_;
};

// Creates dir (with parents, 0755) and deletes every entry in it that is not
// a directory and whose name ends in ".conf". Failures are returned as the
// system reports them.
Status clearConfDir(const std::string& dir);

}  // namespace qova::engine
