#include "engine/checks.h"

#include <algorithm>

#include "base/text.h"
#include "config/names.h"

namespace qova::engine {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_of(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return is_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

// Characters that end a directive, open a block, quote or expand a variable
// in one of the generated formats.
constexpr std::string_view kPathForbidden = "\"'`;{}$";

}  // namespace

Status check_site(const config::Site& site) {
  auto refuse = [&](const Error& cause) {
    return fail(Error::wrap(fmt::format("site {}", quote(site.Name)), cause, ErrorKind::Invalid));
  };
  if (auto st = config::CheckName(site.Name); !st) return refuse(st.error());
  if (site.Domains.empty()) return refuse(Error("no domains", ErrorKind::Invalid));
  for (const auto& domain : site.Domains) {
    if (auto st = config::CheckDomain(domain); !st) return refuse(st.error());
  }
  if (auto st = config::CheckRoot(site.Root); !st) return refuse(st.error());
  return {};
}

Status check_path(std::string_view what, std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || kPathForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return fail(ErrorKind::Invalid,
                  "invalid path {} for {} (no control characters, quotes, ';', '{{', '}}' or '$')",
                  quote(path), what);
    }
  }
  return {};
}

Status check_address(std::string_view what, std::string_view addr) {
  if (addr.empty() || !all_of(addr, ".:[]*_-")) {
    return fail(ErrorKind::Invalid, "invalid address {} for {}", quote(addr), what);
  }
  return {};
}

Status check_word(std::string_view what, std::string_view word) {
  if (word == "." || word == ".." || !all_of(word, "._-")) {
    return fail(ErrorKind::Invalid, "invalid value {} for {}", quote(word), what);
  }
  return {};
}

std::string slashes(std::string_view path) { return replace_all(std::string(path), "\\", "/"); }

}  // namespace qova::engine
