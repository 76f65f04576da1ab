// Checks for configuration values that become file names, process names or
// text inside generated server configuration (run as root). `Validate` uses
// them with the field path in front; the renderer calls them again so that a
// value which got past validation still cannot change what a file says.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qova::config {

// A site, worker, cron job or tool name: letters, digits, '.', '_' or '-',
// starting with a letter or digit ("." and ".." are therefore refused).
// Error (ErrorKind::Invalid): "invalid name \"x\" (want letters, digits, '.',
// '_' or '-', starting with a letter or digit)".
Status CheckName(std::string_view name);

// A host name: an optional leading "*." then one or more dot-separated,
// non-empty labels of ASCII letters, digits and '-'.
// Error (ErrorKind::Invalid): "invalid domain \"x\" (want a host name ...)".
Status CheckDomain(std::string_view domain);

// A document root: an absolute path holding no control character, no quote
// ('"', '\'' or '`'), and none of ';', '{', '}', '$'.
// Error (ErrorKind::Invalid): "invalid root \"x\" (want an absolute path ...)".
Status CheckRoot(std::string_view root);

}  // namespace qova::config
