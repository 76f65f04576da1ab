// Guards for values written into generated nginx, Apache and PHP files, which
// run as root. Validation refuses bad values first; these checks run again at
// render time so a value that slipped past it still cannot change what a
// directive does (end it early, open a block, expand a variable).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qova::engine {

// Name, domains and root of a site (the config package's rules) and that it
// has at least one domain. Errors (ErrorKind::Invalid) name the site:
// "site \"x\": invalid domain ...".
Status checkSite(const config::Site& site);

// A file-system path written inside double quotes: no control character, no
// quote ('"', '\'', '`') and none of ';', '{', '}', '$'. Empty passes (the
// directive is then left out or the caller refuses it).
// Error: "invalid path \"p\" for <what> (...)".
Status checkPath(std::string_view what, std::string_view path);

// A listen or backend address written bare: host:port made of letters,
// digits and ".:[]*_-". Error: "invalid address \"a\" for <what>".
Status checkAddress(std::string_view what, std::string_view addr);

// An account name or version written bare or in a file name: letters,
// digits, '.', '_', '-'; not "." or "..". Empty passes.
// Error: "invalid value \"v\" for <what>".
Status checkWord(std::string_view what, std::string_view word);

// Backslashes become forward slashes, the form every generated file uses.
std::string slashes(std::string_view path);

}  // namespace qova::engine
