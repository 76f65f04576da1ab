// The data folder's own mode.
#pragma once

namespace qova::platform {

// The data folder holds the secrets (the API token, the state database, the
// database passwords, keys and backups), so other accounts may not list it;
// they keep the search bit because the web and database servers' accounts
// must reach the site roots and database folders inside it. An older
// installation's 0755 folder is left to the security audit and hardening.
inline constexpr unsigned kDataDirMode = 0711;

}  // namespace qova::platform
