// The pure pieces of the orchestrator's plans: the PHP plan record, the
// health address of a listener, Apache's module lines and the command
// runner with its time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "components/manifest.h"

namespace qova::dezuv {

// The PHP versions in use and where each one's FastCGI server listens.
struct PHPPlan {
  std::vector<std::string> Versions;                 // distinct, ascending byte order
  std::map<std::string, std::string> addrByVersion;  // "127.0.0.1:<base + position>"
  std::map<std::string, std::string> addrBySite;     // enabled non-proxy sites
  std::map<std::string, components::Artifact> buildByVersion;
  std::map<std::string, std::string> versionBySite;  // enabled non-proxy sites
  std::string defaultVersion;                        // what the default selector resolved to
  std::string defaultAddr;                           // that version's address
};

// A reload's PHP plan: the running start's servers and addresses, with each
// site of the fresh plan pointed at the running server of its version. A
// site (or the default selector) whose version has no running server fails
// with a message that asks for a restart, so no site is ever sent to a port
// that serves another version or nothing.
Result<PHPPlan> reusePhpPlan(const PHPPlan& running, const PHPPlan& fresh);

// Sent with every refusal that only a full restart can resolve.
inline constexpr std::string_view kRestartHint = "restart the stack (qova down, then qova up)";

// The first PHP FastCGI port when the configuration leaves it at 0.
inline constexpr int64_t kDefaultPHPPort = 9000;

// Builds the address table of a plan from its versions: the version at
// position i listens on 127.0.0.1:(base + i), base 9000 when 0.
void assignPhpAddresses(PHPPlan& plan, int64_t base);

// A listen address turned into an address a health check can dial: an
// empty host or 0.0.0.0 becomes 127.0.0.1; "::" becomes "::1" when the
// platform binds "[::]:port" to IPv6 only (POSIX), else 127.0.0.1; an IPv6
// host is bracketed. An address that cannot be split is returned unchanged.
std::string healthAddr(const std::string& listen, bool v6OnlyAny);
// With this platform's rule for "[::]".
std::string healthAddr(const std::string& listen);

// The LoadModule lines of Apache's generated httpd.conf, in load order; the
// log_config line only for a build the program installed (Debian's apache2
// has it compiled in). Module paths use forward slashes.
std::vector<std::string> apacheModuleLines(const std::string& targetOs, const std::string& modulesDir,
                                           bool systemBuild);

// The component that serves a database engine: "mariadb" for "mariadb",
// "postgres" for every other engine.
std::string dbComponentFor(std::string_view engine);

// The first path that exists and is not a folder; empty when none.
std::string firstExistingFile(const std::vector<std::string>& paths);

// Runs a program to its end with the daemon's environment and working
// folder and returns its combined output. A program that cannot start, ends
// with a non-zero status, or is still running when `limit` passes (it is
// then ended with its process tree) is a failure whose text is the cause
// ("exit status 1", "signal: killed", "timed out after 1m0s"); the output
// travels with it in `output` either way.
struct RunOutcome {
  std::string output;
  Status status;
};
RunOutcome run(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace qova::dezuv
