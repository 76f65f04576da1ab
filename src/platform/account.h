// Accounts and ownership: the operating-system account that a managed server
// or its files belong to, whether that account can reach a folder, and
// handing a file or folder over to it. Windows gives the stack no such
// accounts: there the checks pass and ownership is left as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qova::platform {

// One account, resolved by name.
struct Account {
  std::string name;
  int64_t uid = 0;
  int64_t gid = 0;              // primary group
  std::vector<int64_t> groups;  // every group the account is in, primary included
};

// Looks the account up by name. NotFound: unknownAccount(name).
// Windows: always NotFound (there are no such accounts to switch to).
Result<Account> lookupAccount(const std::string& name);

// The error for an account that does not exist (NotFound):
// "account \"x\" does not exist".
Error unknownAccount(const std::string& name);

// The search (execute) permission rule for a folder with this owner, group
// and mode bits: the owner's bit for the owner, else the group's bit for a
// member, else the others' bit; root passes every folder. Pure.
bool mayTraverse(const Account& account, int64_t owner, int64_t group, uint32_t mode);

// Checks that `account` can pass through every folder from the root down to
// `dir` (inclusive); the path is made absolute and cleaned lexically first.
// Errors: unknown account (NotFound, as lookupAccount); a folder on the way
// that does not exist or cannot be examined ("folder \"/x\": <os error>",
// NotFound for a missing one); a folder it cannot pass (Permission):
// "folder \"/x\" is not traversable by <account> (mode 0700)".
// Windows: always fine.
Status checkTraversable(const std::string& dir, const std::string& account);

// checkTraversable for a folder that processes of `account` run in, its
// error naming both: "<account> cannot use the folder \"/x\": <cause>"
// (the cause's kind kept).
Status checkUsableFolder(const std::string& dir, const std::string& account);

// The full path of a program that `account` can start: a name with a slash
// is taken as it is, a bare name is searched on the daemon's PATH (absolute
// entries only), skipping every hit that the account cannot run (a folder
// on the way, to the file or to the file a link points to, that it cannot
// pass, or no execute bit for it). Errors: unknown account (NotFound);
// NotFound "no <name> on the PATH that <account> can run" (naming the hits
// it skipped, if any); a named file it cannot run (Permission).
// Windows: the plain search of the path (there are no such accounts).
Result<std::string> lookPathFor(const std::string& name, const std::string& account);

// checkTraversable for a folder that may not exist yet: the folders that
// exist on the way down are checked, and the walk ends at the first missing
// one (the caller creates the rest with a mode the account can pass, 0755).
// Errors as checkTraversable, but a missing folder is no error.
Status checkTraversableSoFar(const std::string& dir, const std::string& account);

// The account that site code, the web servers' workers, app servers, workers
// and cron jobs run as when the daemon is root.
inline constexpr std::string_view kWebAccount = "www-data";

// What handOver makes when the path does not exist yet.
enum class PathKind { File, Folder };

// Creates `path` when missing (a folder with its parents; a file empty, mode
// 0644, its folder must exist) and gives it to `account`: owner and the
// account's primary group, so a process running as that account can write
// it. Contents and mode of an existing path are left as they are. Errors:
// unknown account (NotFound, checked before anything is created),
// "mkdir <path>: <os error>", "create <path>: <os error>",
// "chown <path>: <os error>". Windows: creates the path, ownership is left
// as it is and the account is not looked up.
Status handOver(const std::string& path, const std::string& account, PathKind kind);

// Gives `path` the primary group of `account`, keeping its owner: a secret
// file the daemon writes that the account's processes must read, but never
// rewrite. Errors: unknown account (NotFound), "chown <path>: <os error>".
// Windows: nothing is changed and the account is not looked up.
Status giveGroup(const std::string& path, const std::string& account);

// The name of the account that owns `path` (a file or folder). Errors: the
// path cannot be examined ("stat <path>: <os error>", NotFound when
// missing); an owner id with no account name (NotFound,
// "owner 1234 of <path> has no account"). Windows: always NotFound.
Result<std::string> ownerAccount(const std::string& path);

// The permission bits, kind and owner of a path, the final link not
// followed (a link reports itself, not its target).
struct PathFacts {
  bool folder = false;
  bool link = false;
  uint32_t mode = 0;  // permission bits (0777 and the special bits)
  int64_t owner = 0;  // owner's user id
};

// The facts of `path`, or nothing when it does not exist. Errors: the path
// cannot be examined ("stat <path>: <os error>"). Windows: file modes and
// owners are not inspected there (an Invalid error for every path).
Result<std::optional<PathFacts>> pathFacts(const std::string& path);

// The effective user id of this process (0 on Windows).
int64_t currentUserId();
// The account name of a user id, or the id in decimal when it has none.
std::string userName(int64_t uid);
// The name of a group id, or nothing when it has none (Windows: nothing).
std::optional<std::string> groupName(int64_t gid);
// The account name of a user id, or nothing when it has none.
std::optional<std::string> accountName(int64_t uid);
// The id of a group, by name, or nothing when there is no such group.
std::optional<int64_t> groupId(const std::string& name);

// Sets the permission bits of `path` ("chmod <path>: <os error>"); a link
// is refused rather than followed. Windows: not available (Invalid).
Status setMode(const std::string& path, uint32_t mode);

}  // namespace qova::platform
