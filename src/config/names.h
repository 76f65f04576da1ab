// Checks for configuration values that become file names, process names or
// text inside generated server configuration (run as root). `Validate` uses
// them with the field path in front; the renderer calls them again so that a
// value which got past validation still cannot change what a file says.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::config {

// A site, worker, cron job or tool name: letters, digits, '.', '_' or '-',
// starting with a letter or digit ("." and ".." are therefore refused).
// Error (ErrorKind::Invalid): "invalid name \"x\" (want letters, digits, '.',
// '_' or '-', starting with a letter or digit)".
Status checkName(std::string_view name);

// A worker or cron job name: a CheckName name holding no "..", since it
// becomes part of a log file's name. Error (ErrorKind::Invalid): CheckName's,
// or "invalid name \"a..b\" (\"..\" is not allowed in a worker or cron job
// name)".
Status checkJobName(std::string_view name);

// A host name: an optional leading "*." then one or more dot-separated,
// non-empty labels of ASCII letters, digits and '-'.
// Error (ErrorKind::Invalid): "invalid domain \"x\" (want a host name ...)".
Status checkDomain(std::string_view domain);

// Host names a site may not take on this machine, each with the reason
// it is refused (lower case, without a trailing dot).
struct ReservedHosts {
  std::map<std::string, std::string> names;  // name -> why
  // Records `name` (any case; trailing dots dropped) with `why`; a blank
  // name, or one already recorded, keeps what is there.
  void add(std::string_view name, std::string why);
};

// The names this machine answers to besides "localhost": the host of
// `panelListen` (nothing for an empty or wildcard host: the names an
// operator types for such a panel are unknown), the machine's host name and
// fully qualified name, and the names the hosts file maps to a loopback
// address outside the managed block ("ip6-localhost", ...). Errors: the
// hosts file's read.
Result<ReservedHosts> reservedHosts(std::string_view panelListen);

// A domain a site may answer for: not "localhost" itself, no IP address (a
// last label that browsers read as a number, "127.1" and "0x7f.1"
// included, or any IPv6 form), and no reserved name. A wildcard "*.x" is
// refused when a reserved name lies under x. Browsers scope cookies by host
// alone, not by port, so a site on such a host would receive the panel's
// session cookie; that cookie is host-only, so subdomains of "localhost"
// ("demo.localhost") never receive it and pass. The message suggests a name
// that passes, made from `siteName` when that is a plain label.
// Error (ErrorKind::Invalid): "domain \"x\" is refused for a site: ...".
Status checkSiteHost(std::string_view domain, const ReservedHosts& reserved, std::string_view siteName = {});

// A host name is at most this long, and each of its labels at most
// kMaxLabelLength (the DNS limits).
inline constexpr size_t kMaxDomainLength = 253;
inline constexpr size_t kMaxLabelLength = 63;

// A document root: an absolute path holding no control character, no quote
// ('"', '\'' or '`'), and none of ';', '{', '}', '$'.
// Error (ErrorKind::Invalid): "invalid root \"x\" (want an absolute path ...)".
// Then, compared after lexical cleaning, a root that is "/" or lies in one
// of the system's own folders (/etc, /usr, /bin, /sbin, /lib*, /boot, /dev,
// /proc, /sys, /run) is refused: the daemon runs as root, writes starter
// pages into the root and has the web server publish it.
// Error (ErrorKind::Invalid): "root \"x\" lies in the system folder \"/etc\"
// (choose a folder of its own, such as one under /srv)".
Status checkRoot(std::string_view root);

// The installation's folders that a document root must stay out of.
struct InstallFolders {
  std::string Config, Data, Log;
  std::string www;  // inside Data; the one place there that roots may use
};

// A root checked against one installation (after CheckRoot): not in its
// configuration, log or data folder unless inside its www folder, and not
// in /var/lib unless inside that www folder. Paths are compared after
// lexical cleaning; the folders are expected to be absolute.
// Error (ErrorKind::Invalid): "root \"x\" lies in the installation's data
// folder \"/var/lib/qova\" (use its www folder or a folder of its own)" and
// the like for "configuration", "log" and the system folder "/var/lib".
Status checkRootPlacement(std::string_view root, const InstallFolders& folders);

}  // namespace qova::config
