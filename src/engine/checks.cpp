/*
 * Refuses values that could change the meaning of a generated configuration file, returning the
 * first offence as an Invalid error. A site goes through the config package's own rules; paths are
 * tested against forbidden characters, addresses and words against allowed ones. The checks keep
 * no state, so they can run in any order.
 */
#include "engine/checks.h"

#include <algorithm>

#include "base/text.h"
#include "config/names.h"

namespace qova::engine {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty string gives true, so a caller that needs a value must test for empty itself.
bool allOf(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return isAlnum(c) || extra.find(c) != std::string_view::npos; });
}

// Characters that end a directive, open a block, quote or expand a variable
// in one of the generated formats.
constexpr std::string_view kPathForbidden = "\"'`;{}$";

}  // namespace

Status checkSite(const config::Site& site) {
  auto refuse = [&](const Error& cause) {
    return fail(Error::wrap(fmt::format("site {}", quote(site.Name)), cause, ErrorKind::Invalid));
  };
  if (auto st = config::checkName(site.Name); !st) return refuse(st.error());
  if (site.Domains.empty()) return refuse(Error("no domains", ErrorKind::Invalid));
  for (const auto& domain : site.Domains) {
    if (auto st = config::checkDomain(domain); !st) return refuse(st.error());
  }
  if (auto st = config::checkRoot(site.Root); !st) return refuse(st.error());
  return {};
}

Status checkPath(std::string_view what, std::string_view path) {
  // Read as unsigned, UTF-8 bytes such as 0xC3 pass; as negative signed chars they would fall
  // below 0x20 and be refused.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || kPathForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return fail(ErrorKind::Invalid, "invalid path {} for {} (no control characters, quotes, ';', '{{', '}}' or '$')",
                  quote(path), what);
    }
  }
  return {};
}

Status checkAddress(std::string_view what, std::string_view addr) {
  if (addr.empty() || !allOf(addr, ".:[]*_-")) {
    return fail(ErrorKind::Invalid, "invalid address {} for {}", quote(addr), what);
  }
  return {};
}

Status checkWord(std::string_view what, std::string_view word) {
  // Both dot names consist of allowed characters, so they need their own test.
  if (word == "." || word == ".." || !allOf(word, "._-")) {
    return fail(ErrorKind::Invalid, "invalid value {} for {}", quote(word), what);
  }
  return {};
}

std::string slashes(std::string_view path) { return replaceAll(std::string(path), "\\", "/"); }

}  // namespace qova::engine
