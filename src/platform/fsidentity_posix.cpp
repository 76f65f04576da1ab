// The web account's file identity on one thread; see fsidentity.h.
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/fsidentity.h"

namespace qova::platform {
namespace {

// The kernel's setgroups, for this thread alone (glibc's wrapper changes
// every thread of the process).
int threadSetGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// setfsuid and setfsgid answer the previous value and never an error: a
// second call with an invalid id changes nothing and answers the current.
bool fsuidIs(uid_t uid) { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid; }
bool fsgidIs(gid_t gid) { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid; }

// The thread's own groups now.
Result<std::vector<gid_t>> threadGroups() {
  int n = ::getgroups(0, nullptr);
  if (n < 0) return std::unexpected(sysError("getgroups", errno));
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  if (n < 0) return std::unexpected(sysError("getgroups", errno));
  groups.resize(static_cast<size_t>(n));
  return groups;
}

Status asAccount(const Account& account, const std::function<Status()>& fn) {
  const uid_t uid = static_cast<uid_t>(account.uid);
  const gid_t gid = static_cast<gid_t>(account.gid);
  const uid_t ownUid = ::geteuid();
  const gid_t ownGid = ::getegid();
  auto saved = threadGroups();
  if (!saved) return wrap(saved.error(), "take the file identity of {}", account.name);
  std::vector<gid_t> groups;
  for (int64_t g : account.groups) groups.push_back(static_cast<gid_t>(g));
  if (groups.empty()) groups.push_back(gid);

  auto restore = [&]() -> Status {
    ::setfsuid(ownUid);
    ::setfsgid(ownGid);
    int rc = threadSetGroups(*saved);
    if (!fsuidIs(ownUid) || !fsgidIs(ownGid)) {
      return fail(ErrorKind::Permission, "give back the file identity of {}: the ids did not change back",
                  account.name);
    }
    if (rc != 0) return wrap(sysError("setgroups", errno), "give back the file identity of {}", account.name);
    return {};
  };

  if (threadSetGroups(groups) != 0) {
    return wrap(sysError("setgroups", errno), "take the file identity of {}", account.name);
  }
  // Group first: once the user is no longer root, the group could not be
  // changed any more.
  ::setfsgid(gid);
  if (!fsgidIs(gid)) {
    (void)restore();
    return fail(ErrorKind::Permission, "take the file identity of {}: the group id did not change", account.name);
  }
  ::setfsuid(uid);
  if (!fsuidIs(uid)) {
    (void)restore();
    return fail(ErrorKind::Permission, "take the file identity of {}: the user id did not change", account.name);
  }
  Status result = fn();
  if (auto back = restore(); !back && result) return back;
  return result;
}

}  // namespace

Status withFileIdentity(const Account& account, const std::function<Status()>& fn) {
  if (::geteuid() != 0) return fn();
  Status result;
  // A thread of its own: the identity never leaks into a thread that goes
  // on serving others, whatever happens in fn.
  std::thread worker([&] { result = asAccount(account, fn); });
  worker.join();
  return result;
}

}  // namespace qova::platform
