#include "config/names.h"

#include <array>
#include <filesystem>

#include "base/file.h"
#include "base/text.h"

namespace qova::config {

namespace {

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters that would let a root break out of a quoted or unquoted value
// in nginx, Apache or PHP configuration, or be expanded by a shell.
bool forbiddenInRoot(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case ';':
    case '{':
    case '}':
    case '$':
      return true;
    default:
      return false;
  }
}

// The system's own folders: no site's files may be written or served there.
constexpr std::array<std::string_view, 9> kSystemFolders = {"/etc", "/usr",  "/bin", "/sbin", "/boot",
                                                            "/dev", "/proc", "/sys", "/run"};

// `path` is `dir` or lies below it; both cleaned.
bool within(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

Status placementError(std::string_view root, std::string_view what, std::string_view dir, std::string_view hint) {
  return fail(ErrorKind::Invalid, "root {} lies in {} {} ({})", quote(root), what, quote(dir), hint);
}

constexpr std::string_view kOwnFolderHint = "choose a folder of its own, such as one under /srv";

}  // namespace

Status checkName(std::string_view name) {
  bool ok = !name.empty() && asciiAlnum(name.front());
  for (char c : name) {
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != '-') ok = false;
  }
  if (!ok) {
    return fail(ErrorKind::Invalid,
                "invalid name {} (want letters, digits, '.', '_' or '-', starting with a letter or digit)",
                quote(name));
  }
  return {};
}

Status checkJobName(std::string_view name) {
  if (auto st = checkName(name); !st) return st;
  if (name.find("..") != std::string_view::npos) {
    return fail(ErrorKind::Invalid, "invalid name {} (\"..\" is not allowed in a worker or cron job name)",
                quote(name));
  }
  return {};
}

Status checkDomain(std::string_view domain) {
  std::string_view rest = domain;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  bool ok = !rest.empty();
  size_t label = 0;  // length of the label being read
  for (char c : rest) {
    if (c == '.') {
      ok = ok && label > 0;
      label = 0;
    } else {
      ok = ok && (asciiAlnum(c) || c == '-');
      ++label;
    }
  }
  ok = ok && label > 0 && domain.size() <= kMaxDomainLength;
  if (ok) {
    for (const auto& part : split(rest, ".")) ok = ok && part.size() <= kMaxLabelLength;
  }
  if (!ok) {
    return fail(ErrorKind::Invalid,
                "invalid domain {} (want a host name of at most {} characters: an optional leading \"*.\" then "
                "labels of at most {} letters, digits and '-')",
                quote(domain), kMaxDomainLength, kMaxLabelLength);
  }
  return {};
}

Status checkRoot(std::string_view root) {
  bool ok = std::filesystem::path(root).is_absolute();
  for (char c : root) {
    if (forbiddenInRoot(static_cast<unsigned char>(c))) ok = false;
  }
  if (!ok) {
    return fail(ErrorKind::Invalid,
                "invalid root {} (want an absolute path without control characters, quotes, ';', '{{', '}}' or '$')",
                quote(root));
  }
  const std::string clean = cleanPath(root);
  if (clean == "/") return placementError(root, "the system folder", "/", kOwnFolderHint);
  for (std::string_view dir : kSystemFolders) {
    if (within(clean, dir)) return placementError(root, "the system folder", dir, kOwnFolderHint);
  }
  // /lib, /lib32, /lib64, /libx32 ...
  if (clean.starts_with("/lib")) {
    const std::string top = clean.substr(0, clean.find('/', 1));
    return placementError(root, "the system folder", top, kOwnFolderHint);
  }
  return {};
}

Status checkRootPlacement(std::string_view root, const InstallFolders& folders) {
  const std::string clean = cleanPath(root);
  const std::string www = folders.www.empty() ? std::string() : cleanPath(folders.www);
  if (!www.empty() && within(clean, www)) return {};
  constexpr std::string_view kWWWHint = "use its www folder or a folder of its own";
  const std::pair<std::string_view, const std::string*> own[] = {
      {"the installation's configuration folder", &folders.Config},
      {"the installation's log folder", &folders.Log},
      {"the installation's data folder", &folders.Data},
  };
  for (const auto& [what, dir] : own) {
    if (dir->empty()) continue;
    const std::string d = cleanPath(*dir);
    if (within(clean, d)) return placementError(root, what, d, kWWWHint);
  }
  if (within(clean, "/var/lib")) return placementError(root, "the system folder", "/var/lib", kOwnFolderHint);
  return {};
}

}  // namespace qova::config
