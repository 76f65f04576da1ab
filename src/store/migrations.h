// The schema scripts, for tests that build files at an older version.
#pragma once

#include <string_view>

namespace qova::store {

// The script that brings a file from version-1 to `version`
// (REQUIRES: 1 <= version <= kSchemaVersion).
std::string_view migrationScript(int version);

}  // namespace qova::store
