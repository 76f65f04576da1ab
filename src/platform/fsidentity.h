// Working on files that already belong to another account (the web
// account's app folders) with that account's own file access: the kernel
// then refuses whatever the account itself could not do, links included,
// so a link planted by that account leads nowhere it could not go anyway.
#pragma once

#include <functional>

#include "base/error.h"
#include "platform/account.h"

namespace qova::platform {

// Runs fn on a thread of its own whose file-system identity is the
// account's: its user and primary group (setfsuid/setfsgid) and its groups
// (the raw setgroups call, which changes this one thread only). The
// process's other threads keep their identity throughout; the thread's
// identity is put back before it ends. Each switch is read back and a
// mismatch refused before fn runs. When the process is not root it runs fn
// unchanged (it has no other identity to take). Errors: "take the file
// identity of <account>: <why>", "give back the file identity of
// <account>: <why>"; fn's own result otherwise. Windows: runs fn.
Status withFileIdentity(const Account& account, const std::function<Status()>& fn);

}  // namespace qova::platform
