// The pure half of the account helpers: the folder permission rule.
#include "platform/account.h"

#include <algorithm>

#include "base/text.h"

namespace qova::platform {

namespace {

// Search bits of the owner, the group and everyone else.
constexpr uint32_t kOwnerSearch = 0100;
constexpr uint32_t kGroupSearch = 0010;
constexpr uint32_t kOtherSearch = 0001;

}  // namespace

Error unknownAccount(const std::string& name) {
  return Error(fmt::format("account {} does not exist", quote(name)), ErrorKind::NotFound);
}

Status checkUsableFolder(const std::string& dir, const std::string& account) {
  if (auto st = checkTraversable(dir, account); !st) {
    return fail(Error(fmt::format("{} cannot use the folder {}: {}", account, quote(dir), st.error().message()),
                      st.error().kind()));
  }
  return {};
}

bool mayTraverse(const Account& account, int64_t owner, int64_t group, uint32_t mode) {
  if (account.uid == 0) return true;
  // Only the first class that matches counts: an owner without the owner's
  // bit is refused even when the others' bit is set.
  if (owner == account.uid) return (mode & kOwnerSearch) != 0;
  bool member =
      group == account.gid || std::find(account.groups.begin(), account.groups.end(), group) != account.groups.end();
  if (member) return (mode & kGroupSearch) != 0;
  return (mode & kOtherSearch) != 0;
}

}  // namespace qova::platform
