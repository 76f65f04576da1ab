// Addresses read the way libcurl reads them when it connects. A check on a
// URL's host ("plain http only to this machine") must see the host that the
// request will reach: text matching misreads user info ("http://a:1@b/"),
// brackets and the other corners of the grammar.
#pragma once

#include <optional>
#include <string>

namespace qova::transfer {

struct UrlParts {
  std::string scheme;  // lower case: "http", "https", ...
  std::string host;    // without brackets; IPv4 numbers in dotted form
  int port = 0;        // the scheme's default when none is written
};

// The URL's parts as libcurl's URL parser gives them; nothing when it does
// not parse (or libcurl is missing), when it has no scheme or no host.
std::optional<UrlParts> parseUrl(const std::string& url);

}  // namespace qova::transfer
