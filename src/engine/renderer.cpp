/*
 * Turns a configuration and its layout into the text of the nginx, Apache and PHP files, and
 * writes them to disk. New proves that the templates parse and that the required ones exist;
 * Render checks values, fills the templates and collects the results in memory by path; Apply runs
 * Render, empties the generated folders of old .conf files and writes the new set. Checks come
 * before the template that writes the value, because the templates do no escaping of their own.
 * Rendering changes nothing in the Renderer: parsed templates live in a cache that belongs to the
 * call.
 */
#include "engine/renderer.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "engine/checks.h"
#include "engine/templates.h"

namespace qova::engine {
namespace fs = std::filesystem;
namespace {

// Render names site files with this suffix and clearConfDir deletes by it. The two must agree, or
// files of removed sites would stay behind.
constexpr std::string_view kConfSuffix = ".conf";

// Configuration values are checked before they reach a template, so the
// templates write them as they are (no HTML escaping).
std::string passThrough(const std::string& s) { return s; }

// An empty section leaves a blank line behind; generated files keep at most
// one blank line in a row and none just before a closing brace.
std::string tidy(const std::string& text) {
  // Blank lines are only remembered, and written once a later line proves to need one. "a", two
  // blank lines and "b" keep one blank line; with "}" in place of "b" they keep none. Blank lines
  // at the start and end vanish, and a last line without a newline gains one.
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  bool atStart = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    pos = next;
    if (isBlank(line)) {
      pendingBlank = !atStart;
      continue;
    }
    std::string_view body = trimSpace(line);
    // Covers nginx's closing brace alone on its line and Apache's closing section tags.
    bool closes = body == "}" || body.starts_with("</");
    if (pendingBlank && !closes) out += '\n';
    pendingBlank = false;
    atStart = false;
    out.append(line);
    out += '\n';
  }
  return out;
}

Status stdError(const std::error_code& ec, std::string_view what, const std::string& path) {
  return fail(sysError(fmt::format("{} {}", what, path), ec.value()));
}

Status ensureDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder already exists.
  if (ec) return stdError(ec, "mkdir", dir);
  return {};
}

// Every value of the Layout that reaches a generated file.
Status checkLayout(const Layout& l) {
  // Each value is paired with its field name so that the error says which one was refused.
  // Optional paths may be empty, since checkPath accepts that.
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"RuntimeDir", &l.RuntimeDir},
      {"LogDir", &l.LogDir},
      {"CertsDir", &l.CertsDir},
      {"NginxConfDir", &l.NginxConfDir},
      {"ApacheServerRoot", &l.ApacheServerRoot},
      {"ApachePidFile", &l.ApachePidFile},
      {"ApacheRuntimeDir", &l.ApacheRuntimeDir},
      {"ApacheTypesConfig", &l.ApacheTypesConfig},
      {"ApacheMPMModule", &l.apacheMpmModule},
      {"MailSendmailPath", &l.MailSendmailPath},
      {"ToolsRoot", &l.ToolsRoot},
      {"ACMEChallengeDir", &l.ACMEChallengeDir},
      {"ModSecModule", &l.ModSecModule},
      {"ModSecRulesFile", &l.ModSecRulesFile},
  };
  for (const auto& [what, value] : paths) {
    if (auto st = checkPath(what, *value); !st) return st;
  }
  const std::pair<std::string_view, const std::string*> words[] = {
      {"NginxUser", &l.nginxUser}, {"ApacheUser", &l.ApacheUser}, {"ApacheGroup", &l.ApacheGroup},
      {"PHPUser", &l.phpUser},     {"PHPGroup", &l.phpGroup},
  };
  for (const auto& [what, value] : words) {
    if (auto st = checkWord(what, *value); !st) return st;
  }
  // checkAddress refuses an empty address, but a layout may lack a default one. Whether it is
  // needed is decided later, per site and for the tools site.
  if (!l.PHPFastCGIAddr.empty()) {
    if (auto st = checkAddress("PHPFastCGIAddr", l.PHPFastCGIAddr); !st) return st;
  }
  for (const auto& [site, addr] : l.SitePHPAddr) {
    // phpAddrFor falls back to the default address for an empty entry.
    if (addr.empty()) continue;
    if (auto st = checkAddress(fmt::format("the PHP address of site {}", quote(site)), addr); !st) return st;
  }
  if (l.MailEnabled) {
    if (auto st = checkAddress("MailSMTPHost", l.MailSMTPHost); !st) return st;
  }
  if (l.phpfpmPools) {
    for (const auto& server : l.phpServers) {
      // checkWord lets an empty word pass, which here would name the pool file "php-fpm-.conf".
      if (server.Version.empty()) return fail(ErrorKind::Invalid, "empty PHP version in the PHP plan");
      if (auto st = checkWord("PHP version", server.Version); !st) return st;
      if (auto st = checkAddress(fmt::format("PHP {}", server.Version), server.addr); !st) return st;
    }
  }
  return {};
}

// What a site's server blocks write bare besides the checked site fields.
Status checkSiteRender(const config::Config& cfg, const Layout& layout, const config::Site& site) {
  if (auto st = checkSite(site); !st) return st;
  auto refuse = [&](std::string_view text) { return fail(ErrorKind::Invalid, "site {}: {}", quote(site.Name), text); };
  // The HTTPS address matters only to sites with TLS, so a configuration without them may leave it
  // empty.
  if (site.TLS.Mode != config::kTlsOff) {
    if (auto st = checkAddress("server.https_listen", cfg.Server.HTTPSListen); !st) return st;
  }
  // A proxy site needs its app's port and no PHP address; for the other engines it is the reverse.
  if (site.Engine == config::kEngineProxy) {
    if (!site.App || site.App->Port < 1 || site.App->Port > 65535) {
      return refuse("engine proxy requires app.port (1-65535)");
    }
  } else if (layout.phpAddrFor(site.Name).empty()) {
    return refuse("no PHP FastCGI address");
  }
  return {};
}

// Called for hybrid sites only, so a setup without Apache is not refused over an unused port.
Status checkApachePort(const config::Config& cfg) {
  int64_t port = cfg.Server.ApacheLoopbackPort;
  if (port < 1 || port > 65535) {
    return fail(ErrorKind::Invalid, "server.apache_loopback_port: invalid port {}", port);
  }
  return {};
}

}  // namespace

Result<Renderer> Renderer::New() {
  Renderer r;
  // Every template is parsed here so that a broken one fails the start,
  // but only the texts are kept: held parsed, the set would cost about half
  // a megabyte for as long as the daemon runs. A rendering parses the
  // templates it uses again, once each.
  for (const auto& tmpl : embeddedTemplates()) {
    kainjow::mustache::mustache parsed{std::string(tmpl.text)};
    if (!parsed.is_valid()) {
      return fail("parse templates: {}: {}", tmpl.name, parsed.error_message());
    }
    r.templates_.emplace(std::string(tmpl.name), tmpl.text);
  }
  // A missing template is thus reported at start rather than at the first rendering that needs it.
  for (std::string_view name : {kNginxMainTemplate, kNginxSiteTemplate, kApacheMainTemplate, kApacheVhostTemplate,
                                kPHPIniTemplate, kPHPFPMTemplate}) {
    if (!r.templates_.contains(name)) return fail("parse templates: template {} is missing", quote(name));
  }
  return r;
}

// Serves a single rendering: its cache dies with the call, so the template is parsed each time.
// Render shares one cache across its files instead.
Result<std::string> Renderer::exec(std::string_view name, const TemplateData& view) const {
  Parsed parsed;
  return execWith(parsed, name, view);
}

// Looks the template up in the caller's cache and parses it from the kept text on a miss. The
// cache must not be shared between threads without a lock, as a miss inserts into it.
Result<std::string> Renderer::execWith(Parsed& parsed, std::string_view name, const TemplateData& view) const {
  auto it = parsed.find(name);
  if (it == parsed.end()) {
    auto text = templates_.find(name);
    if (text == templates_.end()) return fail("render {}: no such template", name);
    kainjow::mustache::mustache tmpl{std::string(text->second)};
    // The library's default would turn "/srv/a&b" into "/srv/a&amp;b". Set before the template is
    // cached, so every copy made below carries it.
    tmpl.set_custom_escape(passThrough);
    it = parsed.emplace(std::string(name), std::move(tmpl)).first;
  }
  // Rendering records errors inside the template object: work on a copy so
  // the parsed one serves the next file unchanged.
  kainjow::mustache::mustache tmpl = it->second;
  std::string text = tmpl.render(view);
  if (!tmpl.is_valid()) return fail("render {}: {}", name, tmpl.error_message());
  return tidy(text);
}

// Touches no file on disk. The first refused value or failed template ends the call with an error,
// so a caller gets the complete set or nothing.
Result<RenderedFiles> Renderer::Render(const config::Config& cfg, const Layout& layout) const {
  if (auto st = checkLayout(layout); !st) return std::unexpected(st.error());
  if (auto st = checkAddress("server.listen", cfg.Server.Listen); !st) return std::unexpected(st.error());

  RenderedFiles files;
  // Each template is parsed at its first use in this rendering only.
  Parsed parsed;
  auto exec = [&](std::string_view name, const TemplateData& view) { return execWith(parsed, name, view); };
  auto main = exec(kNginxMainTemplate, toData(nginxMainView(cfg, layout)));
  if (!main) return std::unexpected(main.error());
  files[layout.NginxConf()] = std::move(*main);

  bool anyHybrid = false;
  for (const auto& site : cfg.Sites) {
    // Skipped before its checks: an invalid site that is disabled does not block the others.
    if (!site.Enabled) continue;
    if (auto st = checkSiteRender(cfg, layout, site); !st) return std::unexpected(st.error());
    auto text = exec(kNginxSiteTemplate, toData(siteView(cfg, layout, site)));
    if (!text) return wrap(text.error(), "site {} nginx", quote(site.Name));
    files[joinPath(layout.nginxSitesDir(), site.Name + std::string(kConfSuffix))] = std::move(*text);
    // A hybrid site gets two files, its nginx server and an Apache virtual host.
    if (site.Engine == config::kEngineHybrid) {
      if (auto st = checkApachePort(cfg); !st) return std::unexpected(st.error());
      auto vhost = exec(kApacheVhostTemplate, toData(apacheVhostView(cfg, layout, site)));
      if (!vhost) return wrap(vhost.error(), "site {} apache", quote(site.Name));
      files[joinPath(layout.apacheSitesDir(), site.Name + std::string(kConfSuffix))] = std::move(*vhost);
      anyHybrid = true;
    }
  }

  // Without an enabled hybrid site the result holds no Apache file at all.
  if (anyHybrid) {
    auto text = exec(kApacheMainTemplate, toData(apacheMainView(cfg, layout)));
    if (!text) return std::unexpected(text.error());
    files[layout.ApacheConf()] = std::move(*text);
  }

  auto ini = exec(kPHPIniTemplate, toData(phpView(cfg, layout)));
  if (!ini) return std::unexpected(ini.error());
  files[layout.PHPIni()] = std::move(*ini);

  // Both values are needed; with either one empty the tools site is left out without an error.
  if (!layout.ToolsListen.empty() && !layout.ToolsRoot.empty()) {
    if (auto st = checkAddress("the tools listener", layout.ToolsListen); !st) return std::unexpected(st.error());
    if (layout.PHPFastCGIAddr.empty()) return fail(ErrorKind::Invalid, "tools site: no PHP FastCGI address");
    auto text = exec(kNginxSiteTemplate, toData(toolsSiteView(cfg, layout)));
    if (!text) return std::unexpected(text.error());
    files[joinPath(layout.nginxSitesDir(), std::string(kToolsSiteName) + std::string(kConfSuffix))] = std::move(*text);
  }

  if (layout.phpfpmPools) {
    // Versions and addresses passed checkLayout, so a version such as "8.3" can go straight into
    // the file name. Files are keyed by path, so a repeated version would replace the earlier
    // pool.
    for (const auto& server : layout.phpServers) {
      auto text = exec(kPHPFPMTemplate, toData(fpmView(layout, server)));
      if (!text) return std::unexpected(text.error());
      files[layout.phpfpmConf(server.Version)] = std::move(*text);
    }
  }
  return files;
}

// Creates the folder if needed and deletes the .conf files directly inside it. Subfolders and
// other files, such as php.ini, stay.
Status clearConfDir(const std::string& dir) {
  if (auto st = ensureDir(dir); !st) return st;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return stdError(ec, "list", dir);
  // A failed increment makes the iterator the end iterator and sets the code, so the loop stops
  // and the test after it reports the failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    if (entry.is_directory(ec) || !entry.path().filename().string().ends_with(kConfSuffix)) continue;
    // A file that has vanished meanwhile is no error: remove then returns false and leaves the
    // code clear.
    fs::remove(entry.path(), ec);
    if (ec) return stdError(ec, "remove", entry.path().string());
  }
  if (ec) return stdError(ec, "list", dir);
  return {};
}

Status Renderer::Apply(const config::Config& cfg, const Layout& layout) const {
  // Rendering comes before any deletion, so a refused configuration leaves the files on disk as
  // they were. A failure after this point returns at once, with the folders possibly cleared or
  // partly rewritten.
  auto files = Render(cfg, layout);
  if (!files) return std::unexpected(files.error());
  // Clearing drops the files of sites and PHP versions that are gone. nginx.conf and httpd.conf
  // lie outside these folders and are only overwritten.
  for (const std::string& dir : {layout.nginxSitesDir(), layout.apacheSitesDir(), layout.phpDir()}) {
    if (auto st = clearConfDir(dir); !st) return st;
  }
  for (const auto& [path, text] : *files) {
    auto st = ensureDir(fs::path(path).parent_path().string());
    // Runs only if the folder exists; either failure is reported below under the file's path. Mode
    // 0600 gives access to the owner alone.
    if (st) st = writeFileAtomic(path, text, {.mode = 0600, .durable = false});
    if (!st) return wrap(st.error(), "write {}", path);
  }
  return {};
}

}  // namespace qova::engine
