// The starter files of a new document root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::sites {

// Static front pages: the web servers try index.php first, so a starter
// index.php would hide one of these.
inline constexpr std::string_view kStaticIndexes[] = {"index.html", "index.htm"};

// `dir` holds a file (or link) named as one of kStaticIndexes.
bool holdsStaticIndex(const std::string& dir);

// Creates `dir` (with missing parents, 0755) and writes the starter
// index.php, plus info.php when `dev` is set, each with mode 0644 and only
// when no file (or link) of that name is there: existing content is never
// touched, and a folder that already has a static front page
// (kStaticIndexes) gets no starter file at all. info.php shows PHP's whole
// environment, so it is written only for development installations, and
// index.php links to it only then.
// Errors: the folder or file step's error unchanged.
Status scaffold(const std::string& dir, bool dev);

}  // namespace qova::sites
