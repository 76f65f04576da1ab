// The ids of children that a live Process owns, so that reapOrphans never
// takes a status that wait() or poll() is owed. Internal to the POSIX runner.
#pragma once

#include <mutex>

namespace qova::platform::posix {

// The registry's lock. Held across fork() so that a child is owned before
// any reaper can see it; reapOrphans holds it while it reaps. Lock order:
// a process's own lock first, then this one.
std::unique_lock<std::mutex> lockOwnedChildren();

// REQUIRES: the registry's lock is held. An id may be owned more than once
// (a reused id whose previous owner has not yet let go).
void ownChildLocked(int pid);
void releaseChildLocked(int pid);
bool isOwnedLocked(int pid);

}  // namespace qova::platform::posix
