// The legal texts embedded in the executable: the licence agreement, the
// privacy notice, the third-party notices of every library the executable
// loads or compiles in, and the licence index of the managed components.
// All are generated into the build from scripts/notices.list and the texts
// beside this header; nothing here reads a file or can fail.
#pragma once

#include <span>
#include <string_view>

namespace qova::legal {

// One row of the dependency list the notices are made from.
struct Library {
  bool shared;               // loaded at run time (ldd names it); else compiled in from headers
  std::string_view module;   // the file name ldd shows, or the library's name
  std::string_view package;  // the Debian package whose copyright file is embedded
  std::string_view license;  // SPDX expression
  std::string_view url;      // where the licence text is
};

// Each returns the document exactly as stored (no line break added).
std::string_view eula();
std::string_view privacy();
std::string_view thirdPartyNotices();
std::string_view componentLicenses();

// The dependency list, in its file's order.
std::span<const Library> libraries();

}  // namespace qova::legal
