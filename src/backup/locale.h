// libarchive needs a UTF-8 character type for non-ASCII entry names (in the
// "C" locale it crashes on them). The program sets one at start; this guard
// makes a thread that packs or unpacks safe even when it did not, and only
// for that thread.
#pragma once

#include <locale.h>

namespace qova::backup {

class Utf8CType {
 public:
  Utf8CType() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_ != static_cast<locale_t>(0)) old_ = uselocale(loc_);
  }
  ~Utf8CType() {
    if (loc_ != static_cast<locale_t>(0)) {
      uselocale(old_);
      freelocale(loc_);
    }
  }
  Utf8CType(const Utf8CType&) = delete;
  Utf8CType& operator=(const Utf8CType&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t old_ = static_cast<locale_t>(0);
};

}  // namespace qova::backup
