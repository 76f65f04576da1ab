// The static file server of the control panel page and the page's security
// headers.
#include "web/web.h"

#include <map>
#include <memory>
#include <vector>

#include <openssl/sha.h>

#include "base/base64.h"
#include "web/static.h"

namespace qova::web {
namespace {

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Content types by file suffix; anything else is served as bytes.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".html", kHTMLType},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
};

// The match is case-sensitive: "logo.svg" gives image/svg+xml, while "LOGO.SVG" falls through to
// plain bytes.
std::string_view contentType(std::string_view name) {
  for (const auto& [suffix, type] : kTypes) {
    if (name.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

// "'sha256-<base64>'" for each text between `open` and `close`.
std::vector<std::string> digests(std::string_view page, std::string_view open, std::string_view close) {
  std::vector<std::string> out;
  // Hashes the exact bytes between the tags, whitespace included, because the browser compares the
  // digest with the element's unaltered text. The search then resumes after the closing tag; an
  // opening tag that is never closed ends it.
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    size_t start = at + open.size();
    size_t end = page.find(close, start);
    if (end == std::string_view::npos) break;
    std::string_view text = page.substr(start, end - start);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    out.push_back("'sha256-" + encodeBase64(std::string_view(reinterpret_cast<const char*>(md), sizeof md)) + "'");
    at = end + close.size();
  }
  return out;
}

// Each item brings its own leading space, so the result can directly follow a directive name such
// as "script-src".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += " " + item;
  return out;
}

// Filled once by Handler and only read afterwards. The views in files point at the embedded texts,
// which live for the whole run, so nothing is copied until a reply is built. std::less<> lets find
// take a string_view without building a string.
struct Site {
  std::map<std::string, std::string_view, std::less<>> files;
  std::vector<std::pair<std::string, std::string>> headers;
};

void setHeaders(const Site& site, api::Response& res) {
  for (const auto& [name, value] : site.headers) res.setHeader(name, value);
}

void answerText(const Site& site, api::Response& res, int status, std::string_view text) {
  res.status = status;
  res.body = std::string(text);
  res.setHeader("Content-Type", std::string(kTextType));
  setHeaders(site, res);
}

}  // namespace

Result<std::string> contentSecurityPolicy(std::string_view page) {
  auto scripts = digests(page, "<script>", "</script>");
  if (scripts.empty()) return fail("page has no inline script");
  auto styles = digests(page, "<style>", "</style>");
  if (styles.empty()) return fail("page has no inline style sheet");
  return "default-src 'none'; script-src" + joined(scripts) + "; style-src" + joined(styles) +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// The page lookup and the policy are done once, up front, so a bad page fails here and not on a
// request. The returned handler captures the shared_ptr, which keeps the files and headers alive
// after this function returns.
Result<api::Handler> Handler() {
  auto site = std::make_shared<Site>();
  for (const EmbeddedFile& f : embeddedFiles()) site->files.emplace(std::string(f.name), f.bytes);
  auto page = site->files.find(kIndexFile);
  if (page == site->files.end()) return fail("open embedded page: no {} in the embedded folder", kIndexFile);
  auto policy = contentSecurityPolicy(page->second);
  if (!policy) return fail(Error::wrap("open embedded page", policy.error()));
  site->headers = {
      {"Content-Security-Policy", *policy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  };

  return api::Handler([site](api::Request& req, api::Response& res) {
    // Decided before the method is looked at, so a POST to "/index.html" is redirected as well.
    if (req.path == "/" + std::string(kIndexFile)) {
      res.status = 301;
      res.body.clear();
      res.setHeader("Location", "/");
      return setHeaders(*site, res);
    }
    auto file = site->files.end();
    if (req.path == "/") {
      file = site->files.find(kIndexFile);
    } else if (req.path.starts_with("/")) {
      // Drops the slash and looks for the exact name: "/app.js" searches for "app.js". Nothing is
      // normalised and no path on disk is opened.
      file = site->files.find(std::string_view(req.path).substr(1));
    }
    // Must come before the method check, and before file is dereferenced below: a POST to an
    // unknown path gets 404, and 405 is left for names that exist.
    if (file == site->files.end()) return answerText(*site, res, 404, api::kNotFoundText);
    if (req.method != "GET" && req.method != "HEAD") {
      res.setHeader("Allow", "GET, HEAD");
      return answerText(*site, res, 405, "405 method not allowed\n");
    }
    res.status = 200;
    res.body = std::string(file->second);
    res.setHeader("Content-Type", std::string(contentType(file->first)));
    setHeaders(*site, res);
  });
}

}  // namespace qova::web
