#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/owned_children_posix.h"
#include "platform/process.h"

namespace qova::platform {

namespace posix {

namespace {
std::mutex gOwnedMu;
std::unordered_map<int, int> gOwned;  // pid -> number of owners
}  // namespace

std::unique_lock<std::mutex> lockOwnedChildren() { return std::unique_lock(gOwnedMu); }

void ownChildLocked(int pid) { ++gOwned[pid]; }

void releaseChildLocked(int pid) {
  auto it = gOwned.find(pid);
  if (it == gOwned.end()) return;
  if (--it->second <= 0) gOwned.erase(it);
}

bool isOwnedLocked(int pid) { return gOwned.contains(pid); }

}  // namespace posix

Status becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return std::unexpected(sysError("set child subreaper", errno));
  }
  return {};
}

namespace {

// Exited children of this process, read from /proc: the kernel offers no
// way to list them, and waitid(P_ALL, WNOWAIT) keeps answering the first
// one even when it is owned and must be left for its owner.
std::vector<int> zombieChildren() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) S ppid ...": comm may hold anything, so parse after the last ')'.
    char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (state == 'Z' && ppid == self) out.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int reapOrphans() {
  auto lock = posix::lockOwnedChildren();
  int reaped = 0;
  // Fast path: reap unowned exited children one by one while the kernel
  // names them first.
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return reaped;
    if (posix::isOwnedLocked(info.si_pid)) break;
    if (::waitpid(info.si_pid, nullptr, WNOHANG) > 0) ++reaped;
  }
  // An owned child blocks the fast path: look for the others by name.
  for (int pid : zombieChildren()) {
    if (posix::isOwnedLocked(pid)) continue;
    if (::waitpid(pid, nullptr, WNOHANG) > 0) ++reaped;
  }
  return reaped;
}

namespace {

// Rung by the SIGCHLD handler; -1 until the handler is installed.
int childExitsFd = -1;

void onChildExit(int) {
  const int saved = errno;
  uint64_t one = 1;
  (void)!::write(childExitsFd, &one, sizeof one);
  errno = saved;
}

// Installs the handler once, unless someone else already handles or ignores
// SIGCHLD (ignoring it would reap every child behind its owner's back).
bool watchChildExits() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    childExitsFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (childExitsFd < 0) return;
    struct sigaction sa {};
    sa.sa_handler = onChildExit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    installed = ::sigaction(SIGCHLD, &sa, nullptr) == 0;
  });
  return installed;
}

}  // namespace

void waitChildExit(const Context& ctx, std::chrono::milliseconds fallback) {
  if (!watchChildExits()) {
    ctx.waitFor(fallback);
    return;
  }
  int cancelled = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelled < 0) {
    ctx.waitFor(fallback);
    return;
  }
  {
    auto watch = ctx.onCancel([cancelled] {
      uint64_t one = 1;
      (void)!::write(cancelled, &one, sizeof one);
    });
    pollfd fds[2] = {{childExitsFd, POLLIN, 0}, {cancelled, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    uint64_t count = 0;
    (void)!::read(childExitsFd, &count, sizeof count);
  }
  ::close(cancelled);
}

}  // namespace qova::platform
