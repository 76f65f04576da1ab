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

// Removes the first site named `name` exactly, keeping the others' order.
// Its files stay on disk. Error: "site \"x\" not found" (ErrorKind::NotFound).
Status Remove(config::Config& cfg, std::string_view name);

}  // namespace qova::sites
