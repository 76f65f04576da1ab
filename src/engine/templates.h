// The template files of src/engine/templates, compiled into the program.
#pragma once

#include <string_view>
#include <vector>

namespace qova::engine {

struct EmbeddedTemplate {
  std::string_view name;  // file name, such as "nginx.conf.tmpl"
  std::string_view text;  // the file's bytes
};

// Every embedded template, sorted by name. The texts live for the whole run.
const std::vector<EmbeddedTemplate>& embeddedTemplates();

}  // namespace qova::engine
