/*
 * Gives the constructing thread a UTF-8 character type until destruction, which must happen on
 * that same thread.
 */
#include <locale.h>

#include "platform/locale.h"

namespace qova::platform {

Utf8CType::Utf8CType() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return;
  loc_ = loc;
  old_ = uselocale(loc);
}

Utf8CType::~Utf8CType() {
  if (loc_ == nullptr) return;
  // Switched back first, because a locale still in use must not be freed.
  uselocale(static_cast<locale_t>(old_));
  freelocale(static_cast<locale_t>(loc_));
}

}  // namespace qova::platform
