#include "config/names.h"

#include <filesystem>

#include "base/text.h"

namespace qova::config {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that would let a root break out of a quoted or unquoted value
// in nginx, Apache or PHP configuration, or be expanded by a shell.
bool forbidden_in_root(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '"': case '\'': case '`': case ';': case '{': case '}': case '$':
      return true;
    default:
      return false;
  }
}

}  // namespace

Status CheckName(std::string_view name) {
  bool ok = !name.empty() && ascii_alnum(name.front());
  for (char c : name) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') ok = false;
  }
  if (!ok) {
    return fail(ErrorKind::Invalid,
                "invalid name {} (want letters, digits, '.', '_' or '-', starting with a letter or digit)",
                quote(name));
  }
  return {};
}

Status CheckDomain(std::string_view domain) {
  std::string_view rest = domain;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  bool ok = !rest.empty();
  size_t label = 0;  // length of the label being read
  for (char c : rest) {
    if (c == '.') {
      ok = ok && label > 0;
      label = 0;
    } else {
      ok = ok && (ascii_alnum(c) || c == '-');
      ++label;
    }
  }
  ok = ok && label > 0;
  if (!ok) {
    return fail(ErrorKind::Invalid,
                "invalid domain {} (want a host name: an optional leading \"*.\" then labels of letters, digits and '-')",
                quote(domain));
  }
  return {};
}

Status CheckRoot(std::string_view root) {
  bool ok = std::filesystem::path(root).is_absolute();
  for (char c : root) {
    if (forbidden_in_root(static_cast<unsigned char>(c))) ok = false;
  }
  if (!ok) {
    return fail(ErrorKind::Invalid,
                "invalid root {} (want an absolute path without control characters, quotes, ';', '{{', '}}' or '$')",
                quote(root));
  }
  return {};
}

}  // namespace qova::config
