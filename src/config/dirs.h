// Folder creation shared by this package and the site editor.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace qova::config {

// Creates `dir` and every missing parent with `mode` (before the process's
// mask). An existing folder is fine; an existing non-folder on the way is an
// error. Errors read "mkdir <path>: <cause>" with the failing component.
Status make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

}  // namespace qova::config
