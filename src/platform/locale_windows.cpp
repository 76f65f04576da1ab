#include <locale.h>

#include "platform/locale.h"

namespace qova::platform {

// Windows keeps the locale per thread only when asked; the previous setting
// is restored on the way out.
Utf8CType::Utf8CType() {
  int previous = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
  if (previous == -1) return;
  old_ = reinterpret_cast<void*>(static_cast<intptr_t>(previous));
  if (setlocale(LC_CTYPE, ".UTF-8") != nullptr) loc_ = this;
}

Utf8CType::~Utf8CType() {
  if (loc_ != nullptr) setlocale(LC_CTYPE, "C");
  _configthreadlocale(static_cast<int>(reinterpret_cast<intptr_t>(old_)));
}

}  // namespace qova::platform
