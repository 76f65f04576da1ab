// Helpers the two server managers share: running a server tool, the
// accounts the tools run as, the password file, quoting for SQL text and
// initialising a data folder without leaving a half-made one behind.
// Internal to the package.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::database {

// What a tool run gave: everything it printed (standard output and error
// combined) and its failure, if any ("exit status 1", a start error, or the
// context's error).
struct ToolRun {
  std::string output;
  Status status;
};
// Runs the command to its end, bound to ctx.
ToolRun runTool(const Context& ctx, platform::Command cmd);

// "<step>: <cause>\n<output>", keeping the cause's kind.
Error toolFailure(std::string_view step, const Error& cause, std::string_view output);

// An account the server's programs run as when the daemon is root.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool active() const { return uid > 0; }
  // The account's user and group names ("" when not active).
  std::string user() const;
  std::string group() const;
};
// The named account when the effective user is root and it exists; else an
// inactive one (everything runs as the daemon's own user).
Account accountForRoot(const char* name);
// Gives a path to the account when it is active; errors name the path.
Status own(const Account& account, const std::filesystem::path& path);
// Checks that the account can pass through every folder from "/" down to
// `dir` (inclusive), so a server fails early with the folder named rather
// than later with "Permission denied". Always fine for an inactive account.
// Error (Permission): "folder /x is not traversable by the account \"postgres\"
// (give it o+x, or mode 0755)".
Status checkTraversable(const Account& account, const std::filesystem::path& dir);
// Makes `cmd` run as the account (a no-op when inactive). Such commands
// start in "/" so they never depend on the caller's folder being readable.
void runAs(const Account& account, platform::Command& cmd);

// Reads the password file: its content trimmed. Errors keep their kind
// (NotFound when the file does not exist).
Result<std::string> readPasswordFile(const std::filesystem::path& file);
// Creates the password file with a new random password (randomHex(18)),
// mode 0600, owned by `owner`, never replacing an existing file: when
// another caller created it meanwhile, that file's password is returned.
Result<std::string> createPasswordFile(const std::filesystem::path& file, const Account& owner);

// SQL text forms. Identifiers must have passed validIdent already.
std::string pgIdent(std::string_view name);  // "name"
// A PostgreSQL role name as the server keeps an unquoted one: ASCII letters
// folded to lower case, so "ShopUser" and "shopuser" name one role.
// Database names keep their case.
std::string pgRoleName(std::string_view name);
std::string mariaIdent(std::string_view name);    // `name`
std::string pgLiteral(std::string_view text);     // 'te''xt'
std::string mariaLiteral(std::string_view text);  // 'te\'xt' with \\ \n \r \0 escaped

// Initialises a data folder through a temporary folder beside it
// ("<dir>.init"): a leftover of an interrupted run is removed, the
// temporary folder is made 0700 and given to `owner`, `init` fills it and
// the folder is then renamed into place. REQUIRES: `dir` does not exist or
// is an empty folder (anything else is refused before `init` runs). On
// failure the temporary folder is removed and `dir` is as it was.
Status initViaScratch(const std::filesystem::path& dir, const Account& owner,
                      const std::function<Status(const std::filesystem::path& scratch)>& init);

// Creates a folder (and parents, 0755) for a server's socket and pid files
// and gives it to the account.
Status ensureRunFolder(const std::filesystem::path& dir, const Account& owner);

// Checks that a dump can be read before anything is dropped: it exists, is
// a regular file that this process can open, and is not empty.
Status checkDump(const std::filesystem::path& file);

// Refuses a role password that holds a single quote or a backslash:
// "password may not contain quotes or backslashes" (Invalid).
Status checkRolePassword(std::string_view password);

// Probes every 300 ms until `probe` succeeds or `limit` passes; then
// "<engine> not ready within <limit>: <last probe error>" (Timeout). Each
// probe gets a context that ends a little after the limit, so a server
// that accepts connections but never answers cannot hold the wait.
Status waitReady(std::string_view engine, std::chrono::nanoseconds limit,
                 const std::function<Status(const Context&)>& probe);

// The name of a scratch database to replay a dump into.
Result<std::string> scratchName();

// A system database may not be dropped or restored over.
Error systemDatabaseError(std::string_view name, std::string_view what);

}  // namespace qova::database
