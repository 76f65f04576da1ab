// What the POSIX file-system implementations share: listing an open folder
// and the facts of a stat. Internal.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace qova::platform::fs {

// The names in an open folder, without "." and "..", in byte order; the
// folder descriptor stays open (the listing uses its own duplicate).
// Errors: "open <path>: ...", "read <path>: ...".
Result<std::vector<std::string>> sortedNames(int dirfd, const std::string& path);

// Copies size, permission bits, owner, group and modification time of `st`
// into `meta`; nothing when meta is null.
void fillMeta(const struct stat& st, FileMeta* meta);

}  // namespace qova::platform::fs
