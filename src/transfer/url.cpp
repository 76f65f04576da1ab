/*
 * Splits a URL into scheme, host and port by handing the text to libcurl's URL parser and copying
 * out each part; a text it rejects, or one without a host, gives nothing.
 */
#include "transfer/url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace qova::transfer {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part, or nothing when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  // libcurl allocates this text for the caller, who must release it with curl_free, so it is
  // copied first.
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(handle.get(), CURLUPART_SCHEME, 0);
  auto host = part(handle.get(), CURLUPART_HOST, 0);
  auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts{.scheme = *scheme, .host = *host};
  // An IPv6 host arrives in brackets: "[::1]" becomes "::1".
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (port) parts.port = std::atoi(port->c_str());
  return parts;
}

}  // namespace qova::transfer
