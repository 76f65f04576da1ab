// Site list editing: adds a site (with defaults, the whole-model check and an
// optional scaffolded document root) to an in-memory configuration, and
// removes one. Never saves qova.yaml, renders server configuration or
// restarts anything: the caller does that, holding the lock that guards the
// configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/names.h"
#include "wire/sites.h"

namespace qova::sites {

// The options of a new site: the add-site request itself, so a site crosses
// one record from the command line to the configuration.
using wire::AddOptions;

// The first site whose name equals `name` exactly, or nullptr. The pointer
// is valid until the configuration's site list changes.
const config::Site* Get(const config::Config& cfg, std::string_view name);

// Builds the site from `opts` with defaults (root made absolute and cleaned),
// runs Validate on the configuration with the site appended, scaffolds the
// root when asked, then appends the site to `cfg` and returns it.
// Scaffolding a proxy site creates only its root folder; other engines get
// the starter index.php, and info.php (PHP's full environment report) only
// while the profile is "dev" (or empty). Existing files are never touched.
// Errors: "site name is required", "site \"x\" already exists", the check's
// message unchanged, "create app dir: <cause>", "scaffold docroot: <cause>".
// On failure `cfg` is unchanged; nothing is scaffolded before the check
// passes (a failed scaffold may leave folders or files behind).
Result<config::Site> Add(config::Config& cfg, const std::string& wwwDir, const AddOptions& opts);

// Writes a site's starter content, as Add does with Scaffold: a proxy
// site's root folder only, another site's root with the starter files
// (info.php only while the profile of `cfg` is "dev" or empty). Call it
// only once the site is accepted: its root passed checkRootForWrite and the
// configuration holding it was saved. Errors: "create app dir: <cause>",
// "scaffold docroot: <cause>".
Status scaffoldSite(const config::Config& cfg, const config::Site& site);

// Whether the daemon, running as root, may write a site's files into
// `root`: what Validate asks of a root (checkRoot), not the administrator's
// home folder /root, not the installation's own folders
// (checkRootPlacement), the same for the folder the path leads to once its
// links are followed, and, when `account` is given (the web account of a
// root daemon), every existing folder on the way passable by that account,
// which serves the files. Missing folders are fine: they are created 0755.
// Errors (Invalid, or Permission for a folder the account cannot pass):
// "root \"/root/x\" lies in the administrator's home folder \"/root\" (...)",
// "root \"/srv/x\" leads to \"/etc/x\": <placement error>",
// "root \"/srv/x\": folder \"/srv\" is not traversable by www-data (mode 0700)",
// and checkRoot's and checkRootPlacement's own.
Status checkRootForWrite(const std::string& root, const config::InstallFolders& folders, const std::string& account);

// Removes the first site named `name` exactly, keeping the others' order.
// Its files stay on disk. Error: "site \"x\" not found" (ErrorKind::NotFound).
Status Remove(config::Config& cfg, std::string_view name);

}  // namespace qova::sites
