// Components that the operating system supplies: found by their executable
// patterns, never downloaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/manifest.h"

namespace qova::components {

// Orders texts with runs of digits compared as numbers ("9.6" < "15"), the
// rest byte by byte; texts equal that way fall back to plain order.
bool versionLess(std::string_view a, std::string_view b);

// The system executable of an entry: for each SystemBins pattern in order,
// the matches that exist and are not folders; the first pattern with any
// match gives its highest (by versionLess) match. A malformed pattern
// counts as no match. Nothing when no pattern matches.
std::optional<std::string> resolveSystem(const Artifact& entry);

// The upstream version of the operating-system package that holds `exe`
// ("1.22.1" for nginx 1.22.1-9+deb12u1): the package manager's own record,
// without epoch and packaging revision. Asked once per executable for the
// life of the process (the answer, or its absence, is kept); nothing when
// the package manager does not know the file.
std::optional<std::string> systemPackageVersion(const std::string& exe);

}  // namespace qova::components
