/*
 * Decides whether names, domains and document roots from the configuration may be used, and says
 * why not. checkName, checkDomain and checkRoot look at the text alone; checkSiteHost and
 * checkRootPlacement compare a value with facts about this machine or installation that the caller
 * passes in. For hosts, reservedHosts collects the names, refusal finds the reason, and suggestion
 * tries replacements against that same refusal. Paths are cleaned before they are compared with
 * folders, while messages quote the value as it was given.
 */
#include "config/names.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "hostsfile/hostsfile.h"
#include "platform/hostname.h"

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
  // The test below looks for a '/' right after dir, which fails for "/" itself: in "/srv" index 1
  // is 's'.
  if (dir == "/") return true;
  // The '/' test keeps siblings apart: "/etcetera" starts with "/etc", but index 4 is 'e', so it
  // is not within.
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
      // A dot must close a label of at least one character, which refuses "a..b" and ".a".
      ok = ok && label > 0;
      label = 0;
    } else {
      ok = ok && (asciiAlnum(c) || c == '-');
      ++label;
    }
  }
  // The last label has no dot after it, so it is tested here; "a.com." ends with length 0 and is
  // refused. The total length counts a leading "*." too.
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

namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A label that a browser's URL parser reads as a number: decimal, or "0x"
// followed by hex digits (octal is decimal digits too).
bool numericLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(), hexDigit);
  }
  // all_of is true for an empty range, so an empty label needs its own test; a bare "0x" above
  // does count as a number.
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host name as compared here: lower case, without trailing dots.
std::string hostForm(std::string_view name) {
  std::string host = toLower(name);
  while (host.ends_with('.')) host.pop_back();
  return host;
}

// The host of a "host:port" address, without brackets.
std::string listenHost(std::string_view listen) {
  std::string_view host = listen;
  if (host.starts_with('[')) {
    // For "[::1]:9444" the ']' is at 4, so 3 characters from index 1 give "::1". Without a ']' the
    // rest of the text is taken.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.npos : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != host.npos) {
    host = host.substr(0, colon);
  }
  return hostForm(host);
}

bool wildcardAddress(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::" || host == "*"; }

// Why `host` (in hostForm, a wildcard's "*." removed) may not be a site's
// name; empty when it may.
std::string refusal(std::string_view host, bool wildcard, const ReservedHosts& reserved) {
  if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos) {
    return "it is an IP address";
  }
  auto last = host.rfind('.');
  if (numericLabel(last == std::string_view::npos ? host : host.substr(last + 1))) return "it is an IP address";
  if (!wildcard) {
    if (host == "localhost") return "it names this machine";
    if (auto it = reserved.names.find(std::string(host)); it != reserved.names.end()) return it->second;
    return {};
  }
  // "*.x" answers for every name under x, never for x itself.
  for (const auto& [name, why] : reserved.names) {
    // With host "example.com" (11) and name "panel.example.com" (17), index 17 - 11 - 1 = 5 is the
    // dot. Without the dot test "myexample.com" would count as lying under it. The strict size
    // test leaves x itself out and keeps the index from wrapping.
    if (name.size() > host.size() && name.ends_with(host) && name[name.size() - host.size() - 1] == '.') {
      return fmt::format("it covers {}: {}", quote(name), why);
    }
  }
  return {};
}

// A label a host name may start with: letters, digits and '-', not at
// either end, not a number.
bool plainLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!asciiAlnum(c) && c != '-') return false;
  }
  return !numericLabel(label);
}

// A name under ".test" (kept for testing, never delegated) that passes.
std::string suggestion(std::string_view host, std::string_view siteName, const ReservedHosts& reserved) {
  // Candidates in order of preference: the site's name, the first label of the refused host, then
  // "site". For site "Shop" the first try is "shop.test"; a name such as "my_shop" is no plain
  // label and is passed over.
  std::vector<std::string> labels;
  if (std::string name = toLower(siteName); plainLabel(name)) labels.push_back(name);
  if (std::string first(host.substr(0, host.find('.'))); plainLabel(first) && first != "localhost") {
    labels.push_back(first);
  }
  labels.emplace_back("site");
  for (const auto& label : labels) {
    std::string candidate = label + ".test";
    // The candidate goes through the same test, so a reserved "shop.test" is not offered. When
    // every candidate is reserved the result is empty and checkSiteHost leaves the hint out.
    if (refusal(candidate, false, reserved).empty()) return candidate;
  }
  return {};
}

}  // namespace

void ReservedHosts::add(std::string_view name, std::string why) {
  std::string host = hostForm(trimSpace(name));
  // emplace keeps the first reason for a name, so the order of the calls in reservedHosts decides
  // which one is reported.
  if (!host.empty()) names.emplace(std::move(host), std::move(why));
}

Result<ReservedHosts> reservedHosts(std::string_view panelListen) {
  ReservedHosts out;
  if (std::string panel = listenHost(panelListen); !wildcardAddress(panel))
    out.add(panel, "it is the panel's own host");
  for (const auto& name : platform::machineNames()) out.add(name, "it names this machine");
  auto loopback = hostsfile::loopbackNames();
  if (!loopback) return wrap(loopback.error(), "names of this machine in the hosts file");
  for (const auto& name : *loopback) out.add(name, "the hosts file maps it to a loopback address");
  return out;
}

Status checkSiteHost(std::string_view domain, const ReservedHosts& reserved, std::string_view siteName) {
  // Same form as the recorded names, or the lookups in refusal would miss: "Panel.Example.COM."
  // becomes "panel.example.com".
  std::string host = hostForm(trimSpace(domain));
  const bool wildcard = host.starts_with("*.");
  if (wildcard) host.erase(0, 2);
  std::string why = refusal(host, wildcard, reserved);
  if (why.empty()) return {};
  std::string instead = suggestion(host, siteName, reserved);
  return fail(ErrorKind::Invalid,
              "domain {} is refused for a site: {}; browsers send the panel's session cookie to every port of a "
              "host, so give the site a name of its own{}",
              quote(domain), why, instead.empty() ? std::string() : ", such as " + quote(instead));
}

Status checkRoot(std::string_view root) {
  bool ok = std::filesystem::path(root).is_absolute();
  for (char c : root) {
    // Through unsigned char, since a signed char makes UTF-8 bytes negative and they would count
    // as below 0x20.
    if (forbiddenInRoot(static_cast<unsigned char>(c))) ok = false;
  }
  if (!ok) {
    return fail(ErrorKind::Invalid,
                "invalid root {} (want an absolute path without control characters, quotes, ';', '{{', '}}' or '$')",
                quote(root));
  }
  // Placement is judged on the cleaned path, so "/srv/../etc/www" is seen as "/etc/www".
  const std::string clean = cleanPath(root);
  if (clean == "/") return placementError(root, "the system folder", "/", kOwnFolderHint);
  for (std::string_view dir : kSystemFolders) {
    if (within(clean, dir)) return placementError(root, "the system folder", dir, kOwnFolderHint);
  }
  // /lib, /lib32, /lib64, /libx32 ...
  if (clean.starts_with("/lib")) {
    // The search starts at 1 to skip the leading '/': "/lib64/x" gives "/lib64", and "/lib"
    // without a second '/' gives itself.
    const std::string top = clean.substr(0, clean.find('/', 1));
    return placementError(root, "the system folder", top, kOwnFolderHint);
  }
  return {};
}

Status checkRootPlacement(std::string_view root, const InstallFolders& folders) {
  const std::string clean = cleanPath(root);
  const std::string www = folders.www.empty() ? std::string() : cleanPath(folders.www);
  // Must come before the refusals: www lies inside the data folder, and that may lie in /var/lib,
  // so the later tests would refuse a valid root.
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
  // Comes last so that a root in a data folder under /var/lib is reported with that folder, the
  // more specific reason.
  if (within(clean, "/var/lib")) return placementError(root, "the system folder", "/var/lib", kOwnFolderHint);
  return {};
}

}  // namespace qova::config
