// Windows gives the stack no separate accounts: the work runs as it is.
#include "platform/fsidentity.h"

namespace qova::platform {

Status withFileIdentity(const Account&, const std::function<Status()>& fn) { return fn(); }

}  // namespace qova::platform
