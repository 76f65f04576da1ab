/*
 * Reports what the program needs to know about a Linux host (processors, memory, its own path, the
 * machine's names, the hosts file) and offers path, glob and TCP helpers. The functions stand
 * alone and mostly ask the system afresh; machineNames keeps its last lookup in static variables
 * behind a mutex. dialTcp resolves an address and hands the candidates in turn to connectOne under
 * one shared deadline. The socket is closed again even on success, so a dial tells whether
 * something accepts connections and yields no connection to use.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <glob.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "platform/address.h"
#include "platform/hostname.h"

namespace qova::platform {

void limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  (void)::mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, so a process pinned to 2 of 16 gets 2. If the
  // call fails, the count of online processors stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

uint64_t totalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram is counted in blocks of mem_unit bytes. Widening before the multiplication keeps the
  // product from overflowing where unsigned long has 32 bits.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

namespace {

// One non-blocking connect, bounded by the deadline. 0 on success, else errno
// (ETIMEDOUT when the deadline passed).
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // Stands as the result when the loop runs out of time; the other ways out overwrite it.
      err = ETIMEDOUT;
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err = errno;
          break;
        }
        // Goes round again rather than giving up, because the wait may have been cut to INT_MAX;
        // the deadline check above decides.
        if (r == 0) continue;
        socklen_t len = sizeof err;
        // POLLOUT reports a failed connect as well as a finished one. SO_ERROR tells them apart: 0
        // means connected, otherwise it is the reason.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

Status dialTcp(const std::string& hostPort, std::chrono::milliseconds timeout) {
  // Taken before the lookup, so a lookup of 300 ms out of a 500 ms timeout leaves 200 ms for all
  // addresses together. The lookup itself is not cut short.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto parts = splitHostPort(hostPort);
  if (!parts) return std::unexpected(parts.error());
  const auto& [host, port] = *parts;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // Without AI_PASSIVE a null host means the loopback address, so an empty host dials this
  // machine.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(gai);
    return fail(ErrorKind::Unavailable, "dial tcp {}: lookup {}: {}", hostPort, host, toLower(why));
  }
  int err = ETIMEDOUT;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) {
      err = ETIMEDOUT;
      break;
    }
    // A later failure replaces an earlier one, so the error returned is that of the last address
    // tried.
    err = connectOne(ai, deadline);
    if (err == 0) break;
  }
  ::freeaddrinfo(list);
  if (err == 0) return {};
  if (err == ETIMEDOUT) return fail(ErrorKind::Timeout, "dial tcp {}: i/o timeout", hostPort);
  Error cause = sysError("connect", err);
  return std::unexpected(Error::wrap(fmt::format("dial tcp {}", hostPort), cause, ErrorKind::Unavailable));
}

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(sysError("readlink /proc/self/exe", errno));
  // readlink writes no terminator; its return value is the length.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool stdinIsTerminal() { return ::isatty(0) == 1; }

Result<std::vector<std::string>> glob(const std::string& pattern) {
  glob_t g{};
  // Unreadable folders are skipped rather than failing the whole expansion.
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    out.reserve(g.gl_pathc);
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc == GLOB_NOSPACE) return fail("glob {}: out of memory", quote(pattern));
  // Sorts by byte value, so the order does not depend on the locale as glob's own sorting would.
  std::sort(out.begin(), out.end());
  return out;
}

std::string hostsFilePath() {
  const char* v = std::getenv("QOVA_HOSTS_FILE");
  if (v != nullptr && *v != '\0') return v;
  return "/etc/hosts";
}

namespace {

std::string hostNameForm(std::string name) {
  name = toLower(name);
  while (name.ends_with('.')) name.pop_back();
  return name;
}

// The resolver's canonical name for `host` (the fully qualified name that
// `hostname -f` prints), or empty.
std::string canonicalName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  return hostNameForm(name);
}

}  // namespace

std::vector<std::string> machineNames() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return {};
  const std::string host = hostNameForm(buf);
  if (host.empty()) return {};
  static std::mutex mu;
  static std::string lastHost, lastFull;
  std::string full;
  {
    std::lock_guard lock(mu);
    // The lookup is repeated only when the host name changes. It runs under the lock, so callers
    // arriving meanwhile wait for its answer instead of starting their own. An empty host has
    // returned above, so the first call cannot match the empty lastHost.
    if (lastHost != host) {
      lastFull = canonicalName(host);
      lastHost = host;
    }
    full = lastFull;
  }
  std::vector<std::string> names{host};
  if (!full.empty() && full != host) names.push_back(full);
  return names;
}

bool isRoot() { return ::geteuid() == 0; }

int currentPid() { return static_cast<int>(::getpid()); }

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != kPathSeparator) out += kPathSeparator;
  // Leading separators of b are dropped, so an absolute b still lands below a: "/srv" and "/etc"
  // give "/srv/etc".
  size_t skip = 0;
  while (skip < b.size() && b[skip] == kPathSeparator) ++skip;
  out.append(b.substr(skip));
  return out;
}

}  // namespace qova::platform
