// What the kernel says of a process in /proc/<pid>/stat, for tests that
// watch children exit, turn into zombies or change parents.
#pragma once

#include <utility>

namespace qova::platform::testing {

// The parent id and state letter of a process; (0, 0) when it is gone.
std::pair<int, char> parentAndState(int pid);

}  // namespace qova::platform::testing
