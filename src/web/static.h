// The files of src/web/static, compiled into the program.
#pragma once

#include <string_view>
#include <vector>

namespace qova::web {

struct EmbeddedFile {
  std::string_view name;   // file name, such as "index.html"
  std::string_view bytes;  // the file's contents
};

// Every embedded file, sorted by name. The texts live for the whole run.
const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace qova::web
