// Paths the orchestrator builds from its folders.
#pragma once

#include <string>
#include <string_view>

namespace qova::dezuv {

// `a` and `b` joined as one path.
std::string joined(const std::string& a, std::string_view b);

}  // namespace qova::dezuv
