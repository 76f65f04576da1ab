// The starter files of a new document root.
#pragma once

#include <string>

#include "base/error.h"

namespace qova::sites {

// Creates `dir` (with missing parents, 0755) and writes the starter
// index.php, plus info.php when `dev` is set, each with mode 0644 and only
// when no file (or link) of that name is there: existing content is never
// touched. info.php shows PHP's whole environment, so it is written only for
// development installations, and index.php links to it only then.
// Errors: the folder or file step's error unchanged.
Status scaffold(const std::string& dir, bool dev);

}  // namespace qova::sites
