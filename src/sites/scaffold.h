// The starter files of a new document root.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qova::sites {

// Static front pages: the web servers try index.php first, so a starter
// index.php would hide one of these.
inline constexpr std::string_view kStaticIndexes[] = {"index.html", "index.htm"};

// Opens `dir` once as a root folder (creating it and missing parents,
// 0755; a link on the way only where root alone can change it) and writes,
// beneath that descriptor with no link followed, the starter
// index.php, plus info.php when `dev` is set, each with mode 0644 and only
// when no file (or link) of that name is there: existing content is never
// touched, and a folder that already has a static front page
// (kStaticIndexes) gets no starter file at all. info.php shows PHP's whole
// environment, so it is written only for development installations, and
// index.php links to it only then.
// Errors: the folder or file step's error unchanged.
Status scaffold(const std::string& dir, bool dev);

}  // namespace qova::sites
