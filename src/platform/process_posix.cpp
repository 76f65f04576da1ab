// The POSIX process runner: a vfork-style clone and exec with the child
// leading its own session, exec failures reported back through a
// close-on-exec pipe, and waits that never reap the child before its group
// has been dealt with.
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/owned_children_posix.h"
#include "platform/platform.h"
#include "platform/process_common.h"

namespace qova::platform {

struct ProcessState {
  std::mutex mu;  // guards status and reaping
  int pid = -1;
  int pidfd = -1;  // readable once the child has exited; -1 when unavailable
  std::optional<ExitStatus> status;
  // The group goes with the child: set by start for endGroupOnExit, and
  // by any stop of the tree.
  bool endGroup = false;

  ~ProcessState() {
    if (pidfd >= 0) ::close(pidfd);
    if (!status) {
      // Nobody will wait for it now: leave it to reapOrphans.
      auto lock = posix::lockOwnedChildren();
      posix::releaseChildLocked(pid);
    }
  }
};

struct ProcessAccess {
  static Process make(std::shared_ptr<ProcessState> state) {
    Process p;
    p.pid_ = state->pid;
    p.state_ = std::move(state);
    return p;
  }
  static const std::shared_ptr<ProcessState>& state(const Process& p) { return p.state_; }
};

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- exit text

ExitStatus decodeStatus(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

// ---------------------------------------------------------------- program lookup

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// A program named with a separator: `checked` is where it lies (joined to
// the working folder when relative), `name` is what messages show.
Result<std::string> checkPath(const std::string& name, const std::string& checked) {
  int err = 0;
  if (isExecutableFile(checked, &err)) return name;
  if (err == EACCES || err == EISDIR)
    return std::unexpected(execError(name, "permission denied", ErrorKind::Permission));
  return std::unexpected(execError(name, sysError("stat " + checked, err).message(),
                                   err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Other));
}

// ---------------------------------------------------------------- identity

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool setUid = false;
  std::vector<gid_t> groups;
};

Result<std::optional<Identity>> resolveIdentity(const Command& cmd) {
  if (::geteuid() != 0 || (cmd.user.empty() && cmd.group.empty())) return std::optional<Identity>{};
  Identity id;
  std::vector<char> buf(16384);
  if (!cmd.user.empty()) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(cmd.user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return std::unexpected(sysError("look up user " + quote(cmd.user), rc));
    if (found == nullptr) return fail(ErrorKind::NotFound, "unknown user {}", quote(cmd.user));
    id.uid = pw.pw_uid;
    id.gid = pw.pw_gid;
    id.setUid = true;
  }
  if (!cmd.group.empty()) {
    group gr{};
    group* found = nullptr;
    int rc = ::getgrnam_r(cmd.group.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc != 0) return std::unexpected(sysError("look up group " + quote(cmd.group), rc));
    if (found == nullptr) return fail(ErrorKind::NotFound, "unknown group {}", quote(cmd.group));
    id.gid = gr.gr_gid;
  }
  if (!cmd.user.empty()) {
    // The account's supplementary groups, as a login would have them.
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (::getgrouplist(cmd.user.c_str(), id.gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n) + 16);
      n = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<size_t>(n));
    id.groups = std::move(groups);
  } else {
    id.groups = {id.gid};
  }
  return std::optional<Identity>(std::move(id));
}

// ---------------------------------------------------------------- open files

// The soft limit on open files before raiseOpenFileLimit raised it; none
// while it has not.
std::mutex openFilesMu;
std::optional<rlim_t> originalSoftFiles;

// The limit a new child gets: the original soft limit under today's hard
// one; none when this process never raised its own.
std::optional<rlimit> childOpenFiles() {
  std::lock_guard lock(openFilesMu);
  if (!originalSoftFiles) return std::nullopt;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  lim.rlim_cur = std::min(*originalSoftFiles, lim.rlim_max);
  return lim;
}

size_t asSize(rlim_t n) { return n == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(n); }

// ---------------------------------------------------------------- the child

// What the child reports through the error pipe before it gives up.
enum class Stage : int { Dup = 1, Chdir, Setgroups, Setgid, Setuid, Rlimit, Exec };
struct ChildFailure {
  Stage stage;
  int err;
};

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr keeps the parent's
  int inFd;
  int outFd;
  int errPipe;
  const Identity* identity;
  const rlimit* openFiles;  // nullptr keeps the parent's
};

// The child runs on a stack of its own inside our memory until it execs, on
// which the address sanitizer's bookkeeping would be left behind in our
// shadow memory: its steps are not instrumented.
#define QOVA_CHILD_CODE __attribute__((no_sanitize("address")))

[[noreturn]] QOVA_CHILD_CODE void childFail(int pipeFd, Stage stage, int err) {
  ChildFailure f{stage, err};
  ssize_t ignored = ::write(pipeFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child, which shares our memory until exec: only
// async-signal-safe calls, and no writes but to its own stack (errno is the
// one exception: the calling thread is suspended and reads it no more).
// Starts with every signal blocked, so none of our handlers can run here.
[[noreturn]] QOVA_CHILD_CODE void childExec(const ChildPlan& plan) {
  // Dispositions first (an ignored signal would survive exec), then the mask
  // the parent's threads may have narrowed.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::setsid();

  int in = plan.inFd;
  int out = plan.outFd;
  // Lift the sources above 2 so that no dup2 overwrites a later source.
  if (in <= 2 && (in = ::fcntl(in, F_DUPFD_CLOEXEC, 3)) < 0) childFail(plan.errPipe, Stage::Dup, errno);
  if (out <= 2 && (out = ::fcntl(out, F_DUPFD_CLOEXEC, 3)) < 0) childFail(plan.errPipe, Stage::Dup, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) childFail(plan.errPipe, Stage::Dup, errno);

  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) childFail(plan.errPipe, Stage::Chdir, errno);

  if (plan.identity != nullptr) {
    // Raw system calls: glibc's wrappers would try to change every thread
    // of the parent, whose memory the child shares.
    const Identity& id = *plan.identity;
    if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) {
      childFail(plan.errPipe, Stage::Setgroups, errno);
    }
    if (::syscall(SYS_setgid, id.gid) != 0) childFail(plan.errPipe, Stage::Setgid, errno);
    if (id.setUid && ::syscall(SYS_setuid, id.uid) != 0) childFail(plan.errPipe, Stage::Setuid, errno);
  }

  // Every other descriptor ends at exec, including ones that libraries
  // opened without O_CLOEXEC. The error pipe stays usable until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit lim{};
    rlim_t max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    if (max > 65536) max = 65536;
    for (int fd = 3; fd < static_cast<int>(max); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // Only now: the walk above must reach our own highest descriptors.
  if (plan.openFiles != nullptr && ::setrlimit(RLIMIT_NOFILE, plan.openFiles) != 0) {
    childFail(plan.errPipe, Stage::Rlimit, errno);
  }

  ::execve(plan.path, plan.argv, plan.envp);
  childFail(plan.errPipe, Stage::Exec, errno);
}

QOVA_CHILD_CODE int childEntry(void* plan) { childExec(*static_cast<const ChildPlan*>(plan)); }

// The child's stack. It only runs childExec and the libc calls in it.
constexpr size_t kChildStack = 256 * 1024;

// Starts the child the way vfork does: it shares our memory (so nothing of
// a large, many-threaded daemon is copied) and this thread is suspended
// until the child has called execve or exited. Every signal is blocked
// around the clone so that the child starts with none deliverable; it
// resets dispositions and mask itself. Returns the child's id, or -1 with
// errno set.
pid_t spawnChild(const ChildPlan& plan) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childEntry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<ChildPlan*>(&plan));
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  errno = err;
  return pid;
}

Error childError(const ChildFailure& f, const std::string& path, const Command& cmd) {
  switch (f.stage) {
    case Stage::Chdir:
      return sysError("chdir " + cmd.dir.string(), f.err);
    case Stage::Setgroups:
      return sysError("setgroups", f.err);
    case Stage::Setgid:
      return sysError("setgid", f.err);
    case Stage::Setuid:
      return sysError("setuid " + cmd.user, f.err);
    case Stage::Dup:
      return sysError("dup2", f.err);
    case Stage::Rlimit:
      return sysError("setrlimit", f.err);
    case Stage::Exec:
      break;
  }
  return sysError("fork/exec " + path, f.err);
}

// ---------------------------------------------------------------- start

Result<Fd> openFd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysError("open " + path.string(), errno));
  return Fd(fd);
}

// Standard input as a file of its own: a memory file holding the text, so
// the child can read it at its pace and we never block on (or take SIGPIPE
// from) a pipe it stops reading.
Result<Fd> textInput(const std::string& text) {
  Fd fd(::memfd_create("qova-stdin", MFD_CLOEXEC));
  if (!fd) return std::unexpected(sysError("create standard input", errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("write standard input", errno));
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(sysError("rewind standard input", errno));
  return fd;
}

Result<Fd> openOutputFile(const std::filesystem::path& path) {
  return openFd(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
}

std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the command; `outOverride` (when >= 0) receives standard output
// and error instead of outputFile.
Result<Process> startWith(const Command& cmd, int outOverride) {
  if (auto st = checkCommand(cmd); !st) return std::unexpected(st.error());

  // The path that execve gets: a name with a separator as given (after the
  // chdir it is relative to dir, as the caller meant), a bare name resolved
  // on our PATH.
  std::string execPath;
  if (cmd.program.find('/') != std::string::npos) {
    std::string checked = cmd.program;
    if (cmd.program[0] != '/' && !cmd.dir.empty()) checked = joinPath(cmd.dir.string(), cmd.program);
    auto found = checkPath(cmd.program, checked);
    if (!found) return std::unexpected(found.error());
    execPath = cmd.program;
  } else {
    auto found = lookPath(cmd.program);
    if (!found) return std::unexpected(found.error());
    execPath = *found;
  }

  auto identity = resolveIdentity(cmd);
  if (!identity) return std::unexpected(identity.error());

  Fd in;
  if (!cmd.stdinFile.empty()) {
    auto f = openFd(cmd.stdinFile, O_RDONLY);
    if (!f) return std::unexpected(f.error());
    in = std::move(*f);
  } else if (cmd.stdinText) {
    auto f = textInput(*cmd.stdinText);
    if (!f) return std::unexpected(f.error());
    in = std::move(*f);
  } else {
    auto f = openFd("/dev/null", O_RDONLY);
    if (!f) return std::unexpected(f.error());
    in = std::move(*f);
  }

  Fd outOwned;
  int out = outOverride;
  if (out < 0) {
    auto f = cmd.outputFile.empty() ? openFd("/dev/null", O_WRONLY) : openOutputFile(cmd.outputFile);
    if (!f) return std::unexpected(f.error());
    outOwned = std::move(*f);
    out = outOwned.get();
  }

  std::vector<std::string> argvS;
  argvS.reserve(cmd.args.size() + 1);
  argvS.push_back(cmd.program);
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> envS = mergeEnv(currentEnv(), cmd.env, false);
  std::vector<char*> argv = cStrings(argvS);
  std::vector<char*> envp = cStrings(envS);
  std::string dir = cmd.dir.string();

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(sysError("create pipe", errno));
  Fd errRead(pipeFds[0]);
  Fd errWrite(pipeFds[1]);

  std::optional<rlimit> openFiles = childOpenFiles();
  ChildPlan plan{execPath.c_str(),
                 argv.data(),
                 envp.data(),
                 dir.empty() ? nullptr : dir.c_str(),
                 in.get(),
                 out,
                 errWrite.get(),
                 *identity ? &**identity : nullptr,
                 openFiles ? &*openFiles : nullptr};

  pid_t pid;
  {
    // The child is owned before any reaper can see it exit.
    auto lock = posix::lockOwnedChildren();
    pid = spawnChild(plan);
    if (pid > 0) posix::ownChildLocked(pid);
  }
  if (pid < 0) return std::unexpected(sysError("fork/exec " + execPath, errno));
  if (cmd.onSpawn) cmd.onSpawn(pid);
  errWrite.reset();
  in.reset();
  outOwned.reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(errRead.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    // The child gave up before exec and exits at once: collect it.
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    {
      auto lock = posix::lockOwnedChildren();
      posix::releaseChildLocked(pid);
    }
    if (got < sizeof failure) return fail("fork/exec {}: child failed before exec", execPath);
    return std::unexpected(childError(failure, execPath, cmd));
  }

  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  state->endGroup = cmd.endGroupOnExit;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd >= 0) ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  return ProcessAccess::make(std::move(state));
}

// ---------------------------------------------------------------- waiting

// Captured output being read while we wait: the pipe's read end, the text
// so far, and a file that gets a copy.
struct OutputSink {
  Fd pipe;
  std::string text;
  int tee = -1;

  // Reads what is there without blocking; closes the pipe at end of file.
  void readAvailable() {
    char buf[65536];
    while (pipe) {
      ssize_t n = ::read(pipe.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // EAGAIN: nothing more for now
      if (n == 0) {
        pipe.reset();
        return;
      }
      text.append(buf, static_cast<size_t>(n));
      if (tee >= 0) {
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::write(tee, buf + off, static_cast<size_t>(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) break;
          off += w;
        }
      }
    }
  }
};

// True once the child has exited (or was reaped). Does not reap: a zombie
// keeps its id, so its group can still be signalled safely.
bool hasExited(ProcessState& s) {
  std::lock_guard lock(s.mu);
  if (s.status) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// True while pid is an exited child of ours that nobody has reaped yet.
bool isUnreapedZombie(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Reaps the child, first killing what is left of its group when the group
// goes with it. REQUIRES: the child has exited (so this does not block).
// Takes the process's lock.
ExitStatus reap(ProcessState& s) {
  std::lock_guard lock(s.mu);
  if (s.status) return *s.status;
  // The child is an unreaped zombie here, so its id, which is also its
  // group's, cannot have been reused: the signal reaches only its own tree.
  // Checked again rather than assumed: should anyone else have reaped it
  // after all, the id is free and must not be signalled.
  if (s.endGroup && isUnreapedZombie(s.pid)) ::kill(-s.pid, SIGKILL);
  int ws = 0;
  pid_t r;
  while ((r = ::waitpid(s.pid, &ws, 0)) < 0 && errno == EINTR) {
  }
  s.status = r == s.pid ? decodeStatus(ws) : ExitStatus{};
  auto owned = posix::lockOwnedChildren();
  posix::releaseChildLocked(s.pid);
  return *s.status;
}

// Signals the child's group and marks the stop, so that the group is killed
// at the latest when the child is reaped. No-op once reaped. Takes the
// process's lock.
void signalGroup(ProcessState& s, int sig) {
  std::lock_guard lock(s.mu);
  if (s.status) return;
  s.endGroup = true;
  ::kill(-s.pid, sig);
}

enum class Waited { Exited, CtxDone, TimedOut };

constexpr auto kMaxSlice = std::chrono::milliseconds(50);

// Readable once the context is cancelled, so that a poll on the child's
// descriptors also ends with the context and no wait needs a time-out.
struct CancelFd {
  Fd fd;
  Context::CancelWatch watch;

  explicit CancelFd(const Context* ctx) {
    if (ctx == nullptr) return;
    fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return;
    watch = ctx->onCancel([f = fd.get()] {
      uint64_t one = 1;
      (void)!::write(f, &one, sizeof one);
    });
  }
};

// Waits until the child has exited, ctx ends or `until` passes, reading
// captured output meanwhile. With a pidfd the wait blocks on the child's
// exit, the context's cancellation and the output at once, bounded only by
// `until` and ctx's deadline; without one (old kernels) it sleeps in growing
// slices of at most kMaxSlice.
Waited waitExit(ProcessState& s, const Context* ctx, std::optional<Clock::time_point> until, OutputSink* sink) {
  CancelFd cancel(s.pidfd >= 0 ? ctx : nullptr);
  const bool blocking = s.pidfd >= 0 && (ctx == nullptr || cancel.fd);
  auto slice = std::chrono::milliseconds(1);
  while (true) {
    if (hasExited(s)) return Waited::Exited;
    if (ctx != nullptr && ctx->done()) return Waited::CtxDone;
    auto now = Clock::now();
    if (until && now >= *until) return Waited::TimedOut;
    std::optional<std::chrono::milliseconds> wait;
    if (!blocking) wait = slice;
    auto bound = [&](Clock::time_point t) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now);
      wait = wait ? std::min(*wait, left) : left;
    };
    if (until) bound(*until);
    if (ctx != nullptr) {
      if (auto d = ctx->deadline()) bound(*d);
    }
    if (wait) wait = std::max(*wait, std::chrono::milliseconds(0));
    pollfd fds[3];
    nfds_t n = 0;
    if (s.pidfd >= 0) fds[n++] = {s.pidfd, POLLIN, 0};
    if (cancel.fd) fds[n++] = {cancel.fd.get(), POLLIN, 0};
    if (sink != nullptr && sink->pipe) fds[n++] = {sink->pipe.get(), POLLIN, 0};
    if (n > 0) {
      ::poll(fds, n, wait ? static_cast<int>(wait->count()) : -1);
    } else {
      std::this_thread::sleep_for(*wait);
    }
    if (sink != nullptr) sink->readAvailable();
    slice = std::min(slice * 2, kMaxSlice);
  }
}

// Reads the remaining output until its end, `until`, or ctx's end.
void drain(OutputSink& sink, Clock::time_point until, const Context& ctx) {
  while (sink.pipe && !ctx.done()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{sink.pipe.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min(left, kMaxSlice).count()));
    sink.readAvailable();
  }
}

// SIGTERM to the group, SIGKILL after `grace` to whatever is left of it,
// then the child is reaped. The group is killed while the leader is still
// unreaped, so its id cannot have passed to another process.
ExitStatus stopTree(ProcessState& s, std::chrono::milliseconds grace, OutputSink* sink) {
  signalGroup(s, SIGTERM);
  waitExit(s, nullptr, Clock::now() + grace, sink);
  signalGroup(s, SIGKILL);
  waitExit(s, nullptr, std::nullopt, sink);
  return reap(s);
}

}  // namespace

// ---------------------------------------------------------------- public

size_t raiseOpenFileLimit() {
  std::lock_guard lock(openFilesMu);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      if (!originalSoftFiles) originalSoftFiles = lim.rlim_cur;
      lim = raised;
    }
  }
  return asSize(lim.rlim_cur);
}

size_t openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return asSize(lim.rlim_cur);
}

std::string exitText(const ExitStatus& status) {
  if (status.signal != 0) {
    const char* name = ::sigdescr_np(status.signal);
    return fmt::format("signal: {}", name != nullptr ? toLower(name) : fmt::format("signal {}", status.signal));
  }
  return fmt::format("exit status {}", status.code);
}

std::optional<ExitStatus> Process::poll() {
  if (!state_) return std::nullopt;
  if (!hasExited(*state_)) return std::nullopt;
  return reap(*state_);
}

Result<ExitStatus> Process::wait(const Context& ctx, std::chrono::milliseconds grace) {
  if (!state_) return fail(ErrorKind::Invalid, "wait: process not started");
  if (waitExit(*state_, &ctx, std::nullopt, nullptr) == Waited::CtxDone) {
    stopTree(*state_, grace, nullptr);
    return std::unexpected(ctx.err());
  }
  return reap(*state_);
}

void Process::terminateTree() {
  if (state_) signalGroup(*state_, SIGTERM);
}

void Process::killTree() {
  if (state_) signalGroup(*state_, SIGKILL);
}

void Process::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->status) ::kill(state_->pid, SIGKILL);
}

Result<Process> start(const Command& cmd) { return startWith(cmd, -1); }

Result<RunResult> run(const Context& ctx, Command cmd) {
  if (ctx.done()) return std::unexpected(ctx.err());
  Fd tee;
  if (!cmd.outputFile.empty()) {
    auto f = openOutputFile(cmd.outputFile);
    if (!f) return std::unexpected(f.error());
    tee = std::move(*f);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("create pipe", errno));
  OutputSink sink;
  sink.pipe.reset(fds[0]);
  sink.tee = tee.get();
  Fd writeEnd(fds[1]);
  ::fcntl(sink.pipe.get(), F_SETFL, O_NONBLOCK);

  auto proc = startWith(cmd, writeEnd.get());
  writeEnd.reset();  // only the child holds the write end now, so EOF means it is done
  if (!proc) return std::unexpected(proc.error());
  ProcessState& s = *ProcessAccess::state(*proc);

  if (waitExit(s, &ctx, std::nullopt, &sink) == Waited::CtxDone) {
    stopTree(s, kDefaultStopGrace, &sink);
    return std::unexpected(ctx.err());
  }
  drain(sink, Clock::now() + kOutputDrainLimit, ctx);
  RunResult result;
  result.status = reap(s);
  result.output = std::move(sink.text);
  return result;
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return checkPath(name, name);
  const char* pathEnv = std::getenv("PATH");
  bool relativeHit = false;
  auto found = searchPath(name, pathEnv != nullptr ? pathEnv : "", kPosixSearch, [&](const std::string& candidate) {
    int err = 0;
    if (!isExecutableFile(candidate, &err)) return false;
    if (candidate[0] != '/') {
      // Refuse a hit in a relative PATH entry: what runs would depend on
      // whichever folder we happen to be in.
      relativeHit = true;
      return false;
    }
    return true;
  });
  if (found) return *found;
  if (relativeHit) {
    return std::unexpected(
        execError(name, "cannot run executable found relative to current directory", ErrorKind::Invalid));
  }
  return std::unexpected(notInPath(name));
}

}  // namespace qova::platform
