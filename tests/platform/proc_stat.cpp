/*
 * Parses /proc/<pid>/stat for a process's parent and state; a file that cannot be opened reads as
 * empty text and yields (0, 0).
 */
#include "proc_stat.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace qova::platform::testing {

std::pair<int, char> parentAndState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold ')': in "7 (a) b) S 1" only the last one leads to S and 1.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  char state = 0;
  int ppid = 0;
  std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
  return {ppid, state};
}

}  // namespace qova::platform::testing
