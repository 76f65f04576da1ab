// The operating-system layer. Package platform owns every facility that
// differs between Windows and POSIX: child processes (process.h), the
// installation layout (paths.h), the facts and probes below, and the pure
// Windows forms (windows_forms.h). Nothing outside this package includes a
// system header for these or tests for _WIN32.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::platform {

// The component platform pair this build resolves builds for; every message
// that names the pair uses these.
#ifdef _WIN32
inline constexpr std::string_view kOS = "windows";
inline constexpr std::string_view kExeSuffix = ".exe";
inline constexpr char kPathListSeparator = ';';
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kExeSuffix = "";
inline constexpr char kPathListSeparator = ':';
inline constexpr char kPathSeparator = '/';
#endif
inline constexpr std::string_view kArch = "amd64";

// Logical processors this process may run on; at least 1.
int cpuCount();

// Physical memory of the machine in bytes; 0 when it cannot be read.
uint64_t totalMemory();

// For a long-running process with many short-lived threads (the daemon):
// keeps the allocator from giving each thread a heap of its own, whose
// freed memory would stay resident. Call before the threads start.
void limitAllocatorArenas();
// Hands memory the allocator holds free back to the system (after a burst
// of requests). Costs a walk over the heaps: not for every request.
void releaseFreeMemory();

// Opens a TCP connection to "host:port" or "[v6]:port" within `timeout` and
// closes it at once: the health check of a listening server. Errors:
// Invalid for a malformed address, Timeout when the limit passes
// ("dial tcp A: i/o timeout"), else the connect error
// ("dial tcp A: connect: connection refused", kind Unavailable).
Status dialTcp(const std::string& hostPort, std::chrono::milliseconds timeout);

// The full path of the running executable.
Result<std::string> executablePath();

// True when standard input is an interactive terminal.
bool stdinIsTerminal();

// File names matching a pattern whose elements may hold `*`, `?` and `[...]`
// wildcards, in byte order; no match is an empty list, not an error.
// Folders that cannot be read are skipped.
Result<std::vector<std::string>> glob(const std::string& pattern);

// The hosts file to edit: QOVA_HOSTS_FILE when set and not empty, else the
// system's (/etc/hosts; %SystemRoot%\System32\drivers\etc\hosts on Windows).
std::string hostsFilePath();

// True when the program runs with administrator rights (effective uid 0).
bool isRoot();

// This process's id.
int currentPid();

// `a` and `b` joined with one platform separator ("a/b"); either may be empty.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace qova::platform
