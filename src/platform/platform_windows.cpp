/*
 * Answers questions about a Windows host through Win32 and Winsock: processors, memory, names,
 * environment, elevation and the program's path, along with glob, path joining and a TCP dial.
 * dialTcp starts Winsock once, resolves the address and tries the candidates against one deadline,
 * closing each socket again, so success only says that something accepted. glob cuts the pattern
 * at its first wildcard and lets expand walk the remaining elements recursively. File names pass
 * through win::widen and win::narrow around the wide system calls.
 */
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "platform/address.h"
#include "platform/hostname.h"
#include "platform/env.h"
#include "platform/windows_forms.h"
#include "platform/windows_util.h"

namespace qova::platform {

// The Windows heap needs neither.
void limitAllocatorArenas() {}
void releaseFreeMemory() {}

int cpuCount() {
  // Processor groups hold at most 64 processors, so counting a single group would fall short on
  // larger machines. Zero means the call failed.
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

uint64_t totalMemory() {
  MEMORYSTATUSEX m{};
  // The call fails unless the structure's size is filled in first.
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m)) return 0;
  return m.ullTotalPhys;
}

namespace {

void winsock_init() {
  static std::once_flag once;
  // Winsock has to be started before getaddrinfo or socket is called. Threads that arrive during
  // the first start wait for it to finish.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

Status dialTcp(const std::string& hostPort, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto parts = splitHostPort(hostPort);
  if (!parts) return std::unexpected(parts.error());
  winsock_init();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string& host = parts->host;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), parts->port.c_str(), &hints, &list) != 0) {
    return std::unexpected(Error::wrap(fmt::format("dial tcp {}: lookup {}", hostPort, host),
                                       win::win_error("", static_cast<DWORD>(::WSAGetLastError())),
                                       ErrorKind::Unavailable));
  }
  int err = WSAETIMEDOUT;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Worked out anew for each address: with a timeout of 1000 ms and 700 ms spent on the first,
    // the second gets at most 300 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = WSAETIMEDOUT;
      break;
    }
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    // A family this machine does not support should not end the dial; the next address may still
    // work.
    if (s == INVALID_SOCKET) {
      err = ::WSAGetLastError();
      continue;
    }
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      err = 0;
    } else if ((err = ::WSAGetLastError()) == WSAEWOULDBLOCK) {
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      // Winsock reports a failed connect in the exception set, not the write set. Without it a
      // refusal would look like a timeout.
      FD_SET(s, &ex);
      // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
      timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
      int r = ::select(0, nullptr, &wr, &ex, &tv);
      if (r == 0) {
        err = WSAETIMEDOUT;
      } else if (FD_ISSET(s, &ex)) {
        int so = 0;
        int len = sizeof so;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len);
        // The exception set already means failure, so a missing code must not turn into 0, which
        // stands for connected.
        err = so != 0 ? so : WSAECONNREFUSED;
      } else {
        err = 0;
      }
    }
    ::closesocket(s);
    if (err == 0) break;
  }
  ::freeaddrinfo(list);
  if (err == 0) return {};
  if (err == WSAETIMEDOUT) return fail(ErrorKind::Timeout, "dial tcp {}: i/o timeout", hostPort);
  return std::unexpected(Error::wrap(fmt::format("dial tcp {}", hostPort),
                                     win::win_error("connect", static_cast<DWORD>(err)), ErrorKind::Unavailable));
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(win::win_error("executable path", ::GetLastError()));
    // A truncated path returns the full buffer size, so only a smaller n is a complete path.
    // Otherwise the buffer doubles, from 260 to 520 and on.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool stdinIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for files and pipes, which makes it a test for a console.
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Expands one path element after another; FindFirstFile matches `*` and `?`
// within one element.
void expand(const std::string& prefix, const std::vector<std::string>& rest, size_t i, std::vector<std::string>& out) {
  // Reached only when the last element is literal, as in "conf\*\app.ini": folders without an
  // app.ini drop out here. Matches of a final wildcard are known to exist and are added below.
  if (i == rest.size()) {
    if (::GetFileAttributesW(win::widen(prefix).c_str()) != INVALID_FILE_ATTRIBUTES) out.push_back(prefix);
    return;
  }
  std::string base = prefix.empty() ? "" : (prefix.back() == '\\' ? prefix : prefix + "\\");
  if (!has_wildcard(rest[i])) {
    expand(base + rest[i], rest, i + 1, out);
    return;
  }
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(win::widen(base.empty() ? rest[i] : base + rest[i]).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  // Names are gathered and the search handle closed before descending, so deep patterns do not
  // hold one open handle per level.
  std::vector<std::string> names;
  do {
    std::string name = win::narrow(fd.cFileName);
    // A pattern of * also finds these two entries, which would lead back to the folder itself and
    // its parent. continue still runs the loop condition, so the search moves on.
    if (name == "." || name == "..") continue;
    // With elements still to match, only a folder can lead further.
    if (i + 1 < rest.size() && !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    names.push_back(name);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (i + 1 == rest.size()) {
      out.push_back(base + n);
    } else {
      expand(base + n, rest, i + 1, out);
    }
  }
}

}  // namespace

Result<std::vector<std::string>> glob(const std::string& pattern) {
  std::string p = replaceAll(pattern, "/", "\\");
  std::vector<std::string> out;
  if (!has_wildcard(p)) {
    if (::GetFileAttributesW(win::widen(p).c_str()) != INVALID_FILE_ATTRIBUTES) out.push_back(p);
    return out;
  }
  // The leading part without wildcards is taken as it stands (a volume or root).
  size_t first = p.find_first_of("*?");
  // For "C:\srv\*\a.conf" the wildcard is at 7 and cut at 6, giving the prefix "C:\srv" and the
  // tail "*\a.conf". A cut at 0 keeps the one backslash, or "\*.txt" would lose its root.
  size_t cut = p.rfind('\\', first);
  std::string prefix = cut == std::string::npos ? "" : p.substr(0, cut == 0 ? 1 : cut);
  std::string tail = cut == std::string::npos ? p : p.substr(cut + 1);
  std::vector<std::string> parts;
  for (auto& part : split(tail, "\\")) {
    if (!part.empty()) parts.push_back(part);
  }
  expand(prefix, parts, 0, out);
  // Sorting each level does not order whole paths: "a" comes before "a-b", yet "a-b\x" comes
  // before "a\x".
  std::sort(out.begin(), out.end());
  return out;
}

std::string hostsFilePath() {
  const char* v = std::getenv("QOVA_HOSTS_FILE");
  if (v != nullptr && *v != '\0') return v;
  const char* root = std::getenv("SystemRoot");
  return windowsHostsFile(root != nullptr ? root : "");
}

namespace {

// One of the computer's DNS names, lower case without a trailing dot; empty
// when it cannot be read.
std::string computerName(COMPUTER_NAME_FORMAT format) {
  // The first call only asks for the size, which includes the terminator; the second sets it to
  // the length without. For "web01" that is 6, then 5.
  DWORD size = 0;
  (void)::GetComputerNameExA(format, nullptr, &size);
  if (size == 0) return {};
  std::string name(size, '\0');
  if (!::GetComputerNameExA(format, name.data(), &size)) return {};
  name.resize(size);
  name = toLower(name);
  while (name.ends_with('.')) name.pop_back();
  return name;
}

}  // namespace

std::vector<std::string> machineNames() {
  const std::string host = computerName(ComputerNameDnsHostname);
  if (host.empty()) return {};
  std::vector<std::string> names{host};
  if (std::string full = computerName(ComputerNameDnsFullyQualified); !full.empty() && full != host) {
    names.push_back(full);
  }
  return names;
}

int currentPid() { return static_cast<int>(::GetCurrentProcessId()); }

bool isRoot() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  // Asks whether this process runs elevated, not who owns it: an administrator's ordinary,
  // unelevated process gives false.
  bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len) &&
                  elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  size_t skip = 0;
  while (skip < b.size() && (b[skip] == '\\' || b[skip] == '/')) ++skip;
  out.append(b.substr(skip));
  return out;
}

std::vector<std::string> currentEnv() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of terminated strings closed by an empty one. For "A=1" the entry has 3
  // characters and p moves on by 4.
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    out.push_back(win::narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace qova::platform
