// Processes named by id, group and start time, read from /proc.
#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/text.h"
#include "platform/process.h"

namespace qova::platform {

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and parentheses: [0] is the state, [2] the group, [19] the
// start time.
struct Stat {
  char state = '?';
  int pgrp = 0;
  uint64_t start = 0;
};

std::optional<Stat> readStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto f = fields(std::string_view(line).substr(close + 1));
  if (f.size() < 20 || f[0].empty()) return std::nullopt;
  Stat st;
  st.state = f[0][0];
  std::from_chars(f[2].data(), f[2].data() + f[2].size(), st.pgrp);
  std::from_chars(f[19].data(), f[19].data() + f[19].size(), st.start);
  return st;
}

bool live(const Stat& st) { return st.state != 'Z' && st.state != 'X'; }

}  // namespace

std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  auto st = readStat(pid);
  if (!st || !live(*st)) return std::nullopt;
  return st->start;
}

bool groupAlive(int pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;  // cannot tell: assume the worst
  bool alive = false;
  while (dirent* e = ::readdir(dir)) {
    int pid = 0;
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    auto st = readStat(pid);
    if (st && st->pgrp == pgid && live(*st)) {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

void signalGroup(int pgid, bool hard) {
  if (pgid <= 0) return;
  ::kill(-pgid, hard ? SIGKILL : SIGTERM);
}

}  // namespace qova::platform
