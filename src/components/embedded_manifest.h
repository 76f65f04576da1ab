// The built-in manifest file, src/components/manifest.json, compiled into the
// program, so the copy a release publishes is byte for byte the one it carries.
#pragma once

#include <string_view>
#include <vector>

namespace qova::components {

struct EmbeddedManifest {
  std::string_view name;  // "manifest.json"
  std::string_view text;  // the file's bytes
};

// The one embedded file. The text lives for the whole run.
const std::vector<EmbeddedManifest>& embeddedManifest();

}  // namespace qova::components
