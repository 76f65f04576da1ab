// Components that the operating system supplies: found by their executable
// patterns, never downloaded.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/manifest.h"

namespace qova::components {

// Orders texts with runs of digits compared as numbers ("9.6" < "15"), the
// rest byte by byte; texts equal that way fall back to plain order.
bool versionLess(std::string_view a, std::string_view b);

// A SystemBins pattern that stands for the running program itself: a
// component the program provides on its own (the mail catcher on Linux).
inline constexpr std::string_view kSelfExecutable = "@self";

// The Debian package that supplies a system-delivered component ("nginx",
// "apache2", "php8.2-fpm", "postgresql", "mariadb-server", "redis-server",
// "python3", "nodejs", "ruby"); empty for a name it does not know.
std::string systemPackage(std::string_view component);
// What a refusal of a missing system component adds so that it says what
// to do: "; on Debian: `apt-get install <package>`", or empty.
std::string installHint(std::string_view component);

// True when the entry's program is the running program itself.
bool isSelfProvided(const Artifact& entry);

// The system executable of an entry (kSelfExecutable: the running program): for each SystemBins pattern in order,
// the matches that exist and are not folders; the first pattern with any
// match gives its highest (by versionLess) match. A malformed pattern
// counts as no match. Nothing when no pattern matches.
std::optional<std::string> resolveSystem(const Artifact& entry);

// Where the package manager records the installed packages and versions,
// and the folder of each package's file list.
inline constexpr std::string_view kPackageStatusFile = "/var/lib/dpkg/status";
inline constexpr std::string_view kPackageInfoFolder = "/var/lib/dpkg/info";

// The version of an installed package in a package status document (the
// format of kPackageStatusFile), read to its end at most; empty when it is
// not installed.
std::string packageVersion(std::istream& status, std::string_view package);

// The upstream version of the operating-system package that holds `exe`
// ("1.22.1" for nginx 1.22.1-9+deb12u1): the package manager's own record,
// without epoch and packaging revision. Asked once per executable for the
// life of the process (the answer, or its absence, is kept); nothing when
// the package manager does not know the file.
std::optional<std::string> systemPackageVersion(const std::string& exe);
// systemPackageVersion without waiting (reading the package manager's file
// lists takes a few tens of milliseconds): the kept answer once there is one; before that
// nothing, while a single lookup for the file runs in the background.
std::optional<std::string> knownPackageVersion(const std::string& exe);

}  // namespace qova::components
