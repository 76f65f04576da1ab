// The records the client sends and reads: the API's own records (package
// wire), read with the same codec the daemon writes them with.
#pragma once

#include "wire/auth.h"
#include "wire/backups.h"
#include "wire/codec.h"
#include "wire/firewall.h"
#include "wire/fleet.h"
#include "wire/hosts.h"
#include "wire/jobs.h"
#include "wire/services.h"
#include "wire/logs.h"
#include "wire/settings.h"
#include "wire/sites.h"
#include "wire/stack.h"

namespace qova::client {

using wire::Json;
using wire::List;
using namespace wire;  // the records of every operation

}  // namespace qova::client
