/*
 * Shared groundwork for running database servers: tool runs, the unprivileged account, password
 * and data folders, dump checks and the wait for readiness. An Account with uid 0 is inactive, and
 * own, checkTraversable and runAs then do nothing, so callers need no separate path for a daemon
 * that is not root. Files and folders that must not be seen half-made are built under a temporary
 * name beside the target, given their owner there, and then linked or renamed into place.
 */
#include "database/tool.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "database/db.h"

namespace qova::database {

namespace fs = std::filesystem;

ToolRun runTool(const Context& ctx, platform::Command cmd) {
  cmd.capture = true;
  auto res = platform::run(ctx, std::move(cmd));
  if (!res) return {"", std::unexpected(res.error())};
  // A run that started but ended badly keeps its output beside the error, so toolFailure can show
  // what the tool printed; a failed platform::run leaves the output empty.
  if (!res->status.success()) {
    return {std::move(res->output), std::unexpected(Error(platform::exitText(res->status)))};
  }
  return {std::move(res->output), {}};
}

Error toolFailure(std::string_view step, const Error& cause, std::string_view output) {
  return Error::wrap(step, Error(fmt::format("{}\n{}", cause.message(), output), cause.kind()));
}

std::string Account::user() const {
  if (!active()) return "";
  // An id without a passwd entry is given as its decimal number, so an active account never yields
  // an empty name here.
  if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string Account::group() const {
  if (!active()) return "";
  if (const struct group* gr = getgrgid(gid)) return gr->gr_name;
  return std::to_string(gid);
}

Account accountForRoot(const char* name) {
  if (geteuid() != 0) return {};
  const passwd* pw = getpwnam(name);
  if (pw == nullptr) return {};
  // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied out
  // at once. A name that maps to uid 0 gives an inactive account.
  return {pw->pw_uid, pw->pw_gid};
}

Status own(const Account& account, const fs::path& path) {
  if (!account.active()) return {};
  if (::chown(path.c_str(), account.uid, account.gid) != 0) {
    return fail(sysError(fmt::format("chown {}", path.string()), errno));
  }
  return {};
}

Status checkTraversable(const Account& account, const fs::path& dir) {
  if (!account.active()) return {};
  std::string user = account.user();
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  // When the buffer is too small, getgrouplist fails and puts the needed count in n. The 16 spare
  // entries leave room for groups added between the two calls.
  while (::getgrouplist(user.c_str(), account.gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n) + 16);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(n));
  fs::path walk;
  // The path is checked from the root down: "/var/lib/pg" is tested as "/", "/var", "/var/lib" and
  // "/var/lib/pg". The error therefore names the topmost folder that blocks the account.
  for (const auto& part : fs::absolute(dir).lexically_normal()) {
    walk /= part;
    struct stat st {};
    if (::stat(walk.c_str(), &st) != 0) break;  // not made yet: whoever makes it gives it 0755
    // One permission class applies, as in the kernel: owner, else group, else others. A folder of
    // mode 0750 owned by root passes for a member of its group and fails for anyone else; an owner
    // without the x bit is refused even when others have it.
    mode_t bit = S_IXOTH;
    if (st.st_uid == account.uid) {
      bit = S_IXUSR;
    } else if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) {
      bit = S_IXGRP;
    }
    if ((st.st_mode & bit) == 0) {
      return fail(ErrorKind::Permission, "folder {} is not traversable by the account {} (give it o+x, or mode 0755)",
                  walk.string(), quote(user));
    }
  }
  return {};
}

void runAs(const Account& account, platform::Command& cmd) {
  if (!account.active()) return;
  cmd.user = account.user();
  cmd.group = account.group();
  cmd.dir = "/";
}

Result<std::string> readPasswordFile(const fs::path& file) {
  auto text = readFile(file);
  if (!text) return fail(text.error());
  return std::string(trimSpace(*text));
}

namespace {

// Writes the new password beside the target and links it into place, so
// the file appears whole or not at all and an existing one is never
// replaced (link fails with EEXIST).
Result<bool> linkNewFile(const fs::path& file, const std::string& content, const Account& owner) {
  // The temporary name lies in the target's own folder because a hard link cannot cross file
  // systems.
  std::string tmp = file.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(sysError(fmt::format("create {}", file.string()), errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  int err = 0;
  // Mode and owner are set before any content is written and before the final name exists, so
  // nobody finds the file under that name with the wrong access.
  if (::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0 && owner.active() && ::fchown(fd, owner.uid, owner.gid) != 0) err = errno;
  size_t done = 0;
  // write may take only part of the data: if 20 of 36 bytes went out, the next round starts at
  // offset 20 with 16 left. An interrupted call wrote nothing and is repeated.
  while (err == 0 && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<size_t>(n);
  }
  // The data is flushed before the link is made, so a crash should not leave the final name on an
  // empty file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    cleanup();
    return fail(sysError(fmt::format("write {}", file.string()), err));
  }
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
    cleanup();
    if (err == EEXIST) return false;
    return fail(sysError(fmt::format("write {}", file.string()), err));
  }
  // After the link the file has two names; removing the temporary one leaves the content under the
  // final name.
  cleanup();
  (void)syncDir(file.parent_path());
  return true;
}

}  // namespace

Result<std::string> createPasswordFile(const fs::path& file, const Account& owner) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(sysError(fmt::format("create {}", file.parent_path().string()), ec.value()));
  auto pw = randomHex(18);
  if (!pw) return fail(pw.error());
  auto linked = linkNewFile(file, *pw, owner);
  if (!linked) return fail(linked.error());
  // Another caller won the race, so the password generated here is dropped and both callers end up
  // with the one on disk.
  if (!*linked) return readPasswordFile(file);
  return *pw;
}

Status initViaScratch(const fs::path& dir, const Account& owner,
                      const std::function<Status(const fs::path& scratch)>& init) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    // A path that exists but is not a folder is refused too, with the same message.
    if (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec)) {
      return fail(ErrorKind::Exists,
                  "data directory {} is not empty but holds no initialized server; move it aside and try again",
                  dir.string());
    }
  }
  fs::path scratch = dir;
  scratch += ".init";
  fs::remove_all(scratch, ec);
  if (ec) return fail(sysError(fmt::format("remove {}", scratch.string()), ec.value()));
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(sysError(fmt::format("create {}", dir.parent_path().string()), ec.value()));
  // The umask can take bits away from mkdir's mode; the chmod makes it exactly 0700.
  if (::mkdir(scratch.c_str(), 0700) != 0 || ::chmod(scratch.c_str(), 0700) != 0) {
    return fail(sysError(fmt::format("create {}", scratch.string()), errno));
  }
  auto drop = [&] { fs::remove_all(scratch, ec); };
  // Ownership changes before init runs, since a program started as the account could not enter a
  // 0700 folder owned by root.
  if (auto st = own(owner, scratch); !st) {
    drop();
    return st;
  }
  if (auto st = init(scratch); !st) {
    drop();
    return st;
  }
  // rmdir removes only an empty folder, so files that appeared in dir while init ran cause an
  // error here instead of being lost.
  if (fs::exists(dir, ec) && ::rmdir(dir.c_str()) != 0) {
    int err = errno;
    drop();
    return fail(sysError(fmt::format("remove empty {}", dir.string()), err));
  }
  // Both names share a parent folder, so the rename is a single step and dir shows up complete.
  if (::rename(scratch.c_str(), dir.c_str()) != 0) {
    int err = errno;
    drop();
    return fail(sysError(fmt::format("move {} into place", scratch.string()), err));
  }
  (void)syncDir(dir.parent_path());
  return {};
}

Status ensureRunFolder(const fs::path& dir, const Account& owner) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sysError(fmt::format("create {}", dir.string()), ec.value()));
  // Only the last folder goes to the account; parents created on the way stay with the daemon's
  // user.
  return own(owner, dir);
}

Status checkDump(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(sysError(fmt::format("open dump {}", file.string()), errno));
  // Checked before open, because opening a FIFO for reading would block until a writer came.
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "dump {} is not a regular file", file.string());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(fmt::format("open dump {}", file.string()), errno));
  char c = 0;
  ssize_t n = ::read(fd, &c, 1);
  // close may change errno, so the result of read is saved first.
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(sysError(fmt::format("read dump {}", file.string()), err));
  if (n == 0) return fail(ErrorKind::Invalid, "dump {} is empty", file.string());
  return {};
}

Status checkRolePassword(std::string_view password) {
  if (password.find_first_of("'\\") != std::string_view::npos) {
    return fail(ErrorKind::Invalid, "password may not contain quotes or backslashes");
  }
  return {};
}

Status waitReady(std::string_view engine, std::chrono::nanoseconds limit,
                 const std::function<Status(const Context&)>& probe) {
  constexpr auto kPause = std::chrono::milliseconds(300);
  constexpr auto kGrace = std::chrono::seconds(5);
  auto deadline = Context::Clock::now() + limit;
  // Reported when the limit is zero or negative, as the loop then never runs a probe.
  Error last("no probe ran before the deadline", ErrorKind::Timeout);
  while (Context::Clock::now() < deadline) {
    // The context's end is fixed, not counted per probe: with a limit of 60 s every probe must end
    // by 65 s after the start. One begun at 59.9 s still has about 5 s, and its success counts
    // although the limit has passed.
    auto st = probe(Context::background().withDeadline(deadline + kGrace));
    if (st) return {};
    last = st.error();
    std::this_thread::sleep_for(kPause);
  }
  return std::unexpected(
      Error::wrap(fmt::format("{} not ready within {}", engine, durationText(limit)), last, ErrorKind::Timeout));
}

Result<std::string> scratchName() {
  auto hex = randomHex(6);
  if (!hex) return fail(hex.error());
  // The random part keeps two restores from picking the same database name.
  return "qova_restore_" + *hex;
}

Error systemDatabaseError(std::string_view name, std::string_view what) {
  return Error(fmt::format("{} is a system database of the server and cannot be {}", quote(name), what),
               ErrorKind::Invalid);
}

}  // namespace qova::database
