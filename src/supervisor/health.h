// Health checks of supervised processes: a TCP connect to the address the
// process listens on.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "supervisor/supervisor.h"

namespace qova::supervisor {

// The address to dial for a listen address: a wildcard listener is reached
// on the loopback of its own family ("0.0.0.0:P" and ":P" on 127.0.0.1:P,
// "[::]:P" on [::1]:P, as an IPv6 wildcard listener may be IPv6-only).
// Any other address is returned unchanged.
std::string dialAddr(const std::string& healthAddr);

// True when something already accepts connections on the address.
bool accepting(const std::string& healthAddr, std::chrono::milliseconds limit = kHealthDial);

// "port %s already in use by another process".
Error portInUse(const std::string& healthAddr);

// Probes the address at once, then every kHealthFastPoll for
// kHealthFastWindow and every kHealthPoll after that (connect limit
// kHealthDial), until it accepts, the child
// exits (`done` ends) or `limit` passes. A connect only counts while the
// child is still alive afterwards. Errors: "%s exited before becoming
// healthy", "%s not healthy on %s within %s".
qova::Status waitHealthy(const std::string& name, const std::string& healthAddr, Duration limit, const Context& done);

}  // namespace qova::supervisor
