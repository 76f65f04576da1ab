/*
 * Joins through std::filesystem, so an absolute second part replaces the first.
 */
#include "dezuv/folders.h"

#include <filesystem>

namespace qova::dezuv {

std::string joined(const std::string& a, std::string_view b) {
  return (std::filesystem::path(a) / std::string(b)).string();
}

}  // namespace qova::dezuv
