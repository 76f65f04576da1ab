// Small file-system steps shared by the installer and the extractor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace qova::components {

// Creates dir and its missing parents with `mode`. An existing directory is
// fine; anything else in the way (a file, a symbolic link) is an error, so
// nothing is ever created through a link. Error: "mkdir <dir>: <why>".
Status make_dirs(const std::string& dir, mode_t mode);

// The folder part of a "/"-separated path ("." for a bare name, "/" for a
// top-level one).
std::string parent_dir(const std::string& path);

// Removes a file or a whole tree without following links; errors ignored.
void remove_tree(const std::string& path);

// Names in a folder (not "." or ".."); empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir);

}  // namespace qova::components
