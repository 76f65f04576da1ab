// Unpacking component archives (zip, gzip-compressed tar) into a folder.
// Entry names come from outside: every name is cleaned and must stay inside
// the target, whatever separators the archive used; links are never created
// and files are opened without following links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "components/manifest.h"

namespace qova::components {

// The name of an entry relative to the strip prefix, or nothing when the
// entry is to be skipped. Backslashes in the name and the prefix count as
// "/"; a name that does not start with a non-empty prefix (as plain text) is
// skipped; one leading "/" is removed; an empty remainder is skipped.
std::optional<std::string> relUnder(std::string_view name, std::string_view stripPrefix);

// target joined with rel and cleaned. Error (ErrorKind::Invalid)
// "archive entry escapes target dir: <quoted rel>" unless the result is the
// target itself or lies below it.
Result<std::string> safeJoin(std::string_view target, std::string_view rel);

// Unpacks by the entry's archive kind ("zip" or "tgz") with its strip
// prefix. REQUIRES: target exists. Error for another kind:
// "unsupported archive format <quoted kind>". The first failure ends the
// unpack and is returned without a prefix; whatever was written stays.
Status unpack(const std::string& archivePath, const std::string& target, const Artifact& entry);

// Zip: directories (by attribute or a name ending in a separator) are
// created (0755); every other entry is written as a regular file with the
// low nine bits of its mode, or 0644 when that is zero.
Status extractZip(const std::string& archivePath, const std::string& target, std::string_view stripPrefix);

// Gzip-compressed tar: regular files and directories only; symbolic links,
// hard links and every other kind are skipped.
Status extractTarGz(const std::string& archivePath, const std::string& target, std::string_view stripPrefix);

}  // namespace qova::components
