// The Windows process runner: CreateProcessW with exactly three inherited
// handles, script launchers through cmd /c, and trees stopped with taskkill.
#include "platform/process.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "platform/process_common.h"
#include "platform/windows_forms.h"
#include "platform/windows_util.h"

namespace qova::platform {

using win::Handle;
using win::narrow;
using win::widen;

// Shared through a shared_ptr by a Process and the functions that wait on it. The handle stays
// open for the life of the state, so the exit code can be read after the process ends and Windows
// does not give its pid to another process meanwhile.
struct ProcessState {
  std::mutex mu;  // guards status
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::optional<ExitStatus> status;

  // Closing the handle does not stop the process; a child whose Process is dropped keeps running.
  ~ProcessState() {
    if (process != nullptr) ::CloseHandle(process);
  }
};

// Lets free functions such as startWith and run fill in a Process and reach its state.
struct ProcessAccess {
  static Process make(std::shared_ptr<ProcessState> state) {
    Process p;
    // The pid is copied before the move on the next line empties `state`.
    p.pid_ = static_cast<int>(state->pid);
    p.state_ = std::move(state);
    return p;
  }
  static const std::shared_ptr<ProcessState>& state(const Process& p) { return p.state_; }
};

namespace {

using Clock = std::chrono::steady_clock;
// The longest single sleep in waitExit and in run's drain loop, and so roughly the delay before a
// cancel, a deadline or new output is noticed.
constexpr auto kSlice = std::chrono::milliseconds(10);

bool isFile(const std::string& path) {
  DWORD attr = ::GetFileAttributesW(widen(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A colon counts too, so "C:tool" is treated as a path and is not looked up in PATH.
bool has_separator(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

// ---------------------------------------------------------------- handles

Result<Handle> open_inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::win_error("open " + path, ::GetLastError()));
  return Handle(h);
}

// With append access alone every write lands at the end of the file, so earlier content survives.
// OPEN_ALWAYS creates the file when it is absent and does not truncate it.
Result<Handle> openOutputFile(const std::filesystem::path& path) {
  return open_inheritable(narrow(path.wstring()), FILE_APPEND_DATA, OPEN_ALWAYS);
}

// A pipe whose `child_end` (0 = read, 1 = write) is inheritable.
Status make_pipe(Handle& read, Handle& write, int child_end) {
  // Both ends start out inheritable; the flag is then cleared on the end the parent keeps. A child
  // holding a copy of the parent's end would keep the pipe from ever reporting that its other side
  // closed.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return std::unexpected(win::win_error("create pipe", ::GetLastError()));
  read.reset(r);
  write.reset(w);
  ::SetHandleInformation(child_end == 0 ? w : r, HANDLE_FLAG_INHERIT, 0);
  return {};
}

// The environment block: NAME=VALUE entries, each ending in a NUL, and one
// more NUL at the end.
std::wstring env_block(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += widen(e);
    block.push_back(L'\0');
  }
  // An empty environment still needs two NULs, and the loop has added none. With A=1 alone the
  // block is "A=1", NUL, NUL.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// ---------------------------------------------------------------- start

Result<std::string> resolve_program(const Command& cmd) {
  // A bare name goes to the PATH search. A relative path is taken from the child's folder, not
  // ours: with dir "C:\work", "bin\x" is looked up below C:\work.
  if (!has_separator(cmd.program)) return lookPath(cmd.program);
  std::string checked = cmd.program;
  bool absolute = checked.size() > 2 && (checked[1] == ':' || (checked[0] == '\\' && checked[1] == '\\'));
  if (!absolute && !cmd.dir.empty()) checked = joinPath(narrow(cmd.dir.wstring()), checked);
  return lookPath(checked);
}

// Starts the child and returns without waiting for it. A non-null outOverride takes both output
// streams and cmd.outputFile is then ignored; the caller keeps ownership of that handle.
Result<Process> startWith(const Command& cmd, HANDLE outOverride) {
  if (auto st = checkCommand(cmd); !st) return std::unexpected(st.error());
  auto program = resolve_program(cmd);
  if (!program) return std::unexpected(program.error());

  std::string dir = narrow(cmd.dir.wstring());
  if (!dir.empty()) {
    // Checked first so that a missing folder is reported as such and not as a failure to start the
    // program.
    DWORD attr = ::GetFileAttributesW(widen(dir).c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return std::unexpected(win::win_error("chdir " + dir, ::GetLastError()));
  }

  std::vector<std::string> argv = windowsLaunch(*program, cmd.args);
  std::string app = *program;
  // A direct launch has the program plus its arguments, so two arguments give three strings. More
  // than that means windowsLaunch put an interpreter in front, and the application to start is
  // then cmd, not the script.
  if (argv.size() > cmd.args.size() + 1) {
    // A script launcher: the command interpreter runs it.
    auto interpreter = lookPath("cmd");
    if (!interpreter) return std::unexpected(interpreter.error());
    app = *interpreter;
  }
  std::wstring command_line = widen(windowsCommandLine(argv));
  std::wstring environment = env_block(mergeEnv(currentEnv(), cmd.env, true));

  // Standard input comes from the file if one is named, else from the text through a pipe, else
  // from NUL, which reads as end of file at once. These handles close when the function returns;
  // the child has its own copies.
  Handle in;
  Handle in_writer;
  if (!cmd.stdinFile.empty()) {
    auto f = open_inheritable(narrow(cmd.stdinFile.wstring()), GENERIC_READ, OPEN_EXISTING);
    if (!f) return std::unexpected(f.error());
    in = std::move(*f);
  } else if (cmd.stdinText) {
    if (auto st = make_pipe(in, in_writer, 0); !st) return std::unexpected(st.error());
  } else {
    auto f = open_inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    if (!f) return std::unexpected(f.error());
    in = std::move(*f);
  }
  Handle outOwned;
  HANDLE out = outOverride;
  if (out == nullptr) {
    auto f =
        cmd.outputFile.empty() ? open_inheritable("NUL", GENERIC_WRITE, OPEN_EXISTING) : openOutputFile(cmd.outputFile);
    if (!f) return std::unexpected(f.error());
    outOwned = std::move(*f);
    out = outOwned.get();
  }

  // Only these handles reach the child, whatever else is inheritable.
  HANDLE inherit[2] = {in.get(), out};
  // The first call only reports the size needed for one attribute; the second sets up the list in
  // the buffer. The buffer and `inherit` must both outlive CreateProcessW, which reads them
  // through the list.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   in.get() == out ? sizeof(HANDLE) : sizeof inherit, nullptr, nullptr)) {
    return std::unexpected(win::win_error("fork/exec " + *program, ::GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  std::wstring app_w = widen(app);
  std::wstring dir_w = widen(dir);
  // Inheritance must be TRUE for the handle list to work. The command line is passed through
  // data() because CreateProcessW may write to it. With onSpawn set, the child starts suspended so
  // the callback can run first.
  BOOL ok = ::CreateProcessW(app_w.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                                 CREATE_NO_WINDOW | (cmd.onSpawn ? CREATE_SUSPENDED : 0),
                             environment.data(), dir_w.empty() ? nullptr : dir_w.c_str(), &si.StartupInfo, &pi);
  // Saved at once, since the cleanup call that follows could replace the error code.
  DWORD create_err = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return std::unexpected(win::win_error("fork/exec " + *program, create_err));
  if (cmd.onSpawn) {
    // Known to the caller before it runs a single instruction.
    cmd.onSpawn(static_cast<int>(pi.dwProcessId));
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);

  if (in_writer) {
    // The child reads its input at its own pace; a child that exits without
    // reading it breaks the pipe and ends the writer.
    std::thread([writer = std::move(in_writer), text = *cmd.stdinText]() mutable {
      size_t done = 0;
      while (done < text.size()) {
        DWORD n = 0;
        // At most 1 MiB per write: 2.5 MiB of text goes out in three writes of 1, 1 and 0.5 MiB.
        // The cap also keeps the size within a DWORD.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
        if (!::WriteFile(writer.get(), text.data() + done, chunk, &n, nullptr)) break;
        done += n;
      }
    }).detach();
  }

  // From here the state owns the process handle and closes it.
  auto state = std::make_shared<ProcessState>();
  state->process = pi.hProcess;
  state->pid = pi.dwProcessId;
  return ProcessAccess::make(std::move(state));
}

// ---------------------------------------------------------------- waiting

// Captured output: read without blocking between waits, so no thread is
// needed and a leftover grandchild holding the pipe cannot hold us.
struct OutputSink {
  Handle pipe;
  std::string text;
  HANDLE tee = nullptr;

  // Takes everything now in the pipe and returns once it is empty. A reset `pipe` marks the end of
  // output, which run tests to stop draining early.
  void readAvailable() {
    char buf[65536];
    while (pipe) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &avail, nullptr)) {
        pipe.reset();  // every writer has gone
        return;
      }
      if (avail == 0) return;
      DWORD n = 0;
      // Asking for no more than the peek reported keeps ReadFile from blocking, as nothing else
      // reads this pipe.
      if (!::ReadFile(pipe.get(), buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) {
        pipe.reset();
        return;
      }
      text.append(buf, n);
      if (tee != nullptr) {
        DWORD written = 0;
        ::WriteFile(tee, buf, n, &written, nullptr);
      }
    }
  }
};

// A zero timeout makes this a test, not a wait.
bool hasExited(ProcessState& s) { return ::WaitForSingleObject(s.process, 0) == WAIT_OBJECT_0; }

// Call only after the process has exited: the first answer is cached, and for a running process it
// would be the still-active code. An unreadable code becomes -1, and codes above the int range
// turn negative, so 0xC0000005 reads as -1073741819.
ExitStatus collect(ProcessState& s) {
  std::lock_guard lock(s.mu);
  if (!s.status) {
    DWORD code = 0;
    ExitStatus st;
    st.code = ::GetExitCodeProcess(s.process, &code) ? static_cast<int>(code) : -1;
    s.status = st;
  }
  return *s.status;
}

enum class Waited { Exited, CtxDone, TimedOut };

// Returns on exit, cancel or deadline, whichever is seen first; a null ctx or an empty `until`
// disables that check. Exit is tested before the others, so a process that has finished counts as
// exited even if the context is done too.
Waited waitExit(ProcessState& s, const Context* ctx, std::optional<Clock::time_point> until, OutputSink* sink) {
  while (true) {
    // Drained on each pass, because a child blocked on a full pipe would never exit.
    if (sink != nullptr) sink->readAvailable();
    if (hasExited(s)) return Waited::Exited;
    if (ctx != nullptr && ctx->done()) return Waited::CtxDone;
    if (until && Clock::now() >= *until) return Waited::TimedOut;
    ::WaitForSingleObject(s.process, static_cast<DWORD>(kSlice.count()));
  }
}

// Runs taskkill with the tree arguments and waits for it; false when it
// could not run or reported a failure.
bool taskkill(DWORD pid, bool force) {
  std::vector<std::string> args = taskkillArgs(static_cast<int>(pid));
  // Without /F taskkill only asks the processes to close. The flag must be present in
  // taskkillArgs, since erasing at end() is undefined.
  if (!force) args.erase(std::find(args.begin(), args.end(), "/F"));
  auto p = startWith(Command{.program = "taskkill", .args = args}, nullptr);
  if (!p) return false;
  // Waits on the background context, so that cancelling the caller's work does not cut short the
  // stopping it caused.
  auto st = p->wait(Context::background());
  return st && st->success();
}

// Asks first, waits up to `grace`, then forces. The sink is drained throughout, so output written
// while shutting down is kept from blocking the child.
ExitStatus stopTree(ProcessState& s, std::chrono::milliseconds grace, OutputSink* sink) {
  taskkill(s.pid, false);
  waitExit(s, nullptr, Clock::now() + grace, sink);
  // The fallback ends only the process itself, not its descendants.
  if (!hasExited(s) && !taskkill(s.pid, true)) ::TerminateProcess(s.process, 1);
  waitExit(s, nullptr, std::nullopt, sink);
  return collect(s);
}

}  // namespace

// ---------------------------------------------------------------- public

std::string exitText(const ExitStatus& status) { return fmt::format("exit status {}", status.code); }

// Empty both for a process that was never started and for one still running.
std::optional<ExitStatus> Process::poll() {
  if (!state_ || !hasExited(*state_)) return std::nullopt;
  return collect(*state_);
}

// On cancel the tree is stopped before returning, and the caller gets the context's error, not the
// exit status.
Result<ExitStatus> Process::wait(const Context& ctx, std::chrono::milliseconds grace) {
  if (!state_) return fail(ErrorKind::Invalid, "wait: process not started");
  if (waitExit(*state_, &ctx, std::nullopt, nullptr) == Waited::CtxDone) {
    stopTree(*state_, grace, nullptr);
    return std::unexpected(ctx.err());
  }
  return collect(*state_);
}

// Only requests the stop: it waits for taskkill to finish, not for the tree to end.
void Process::terminateTree() {
  if (state_ && !hasExited(*state_)) taskkill(state_->pid, false);
}

void Process::killTree() {
  if (!state_ || hasExited(*state_)) return;
  if (!taskkill(state_->pid, true)) ::TerminateProcess(state_->process, 1);
}

// Ends this one process; its children keep running.
void Process::kill() {
  if (state_ && !hasExited(*state_)) ::TerminateProcess(state_->process, 1);
}

Result<Process> start(const Command& cmd) { return startWith(cmd, nullptr); }

// Captures both output streams in one string and copies them to outputFile as they arrive. A
// nonzero exit is still a result, not an error.
Result<RunResult> run(const Context& ctx, Command cmd) {
  if (ctx.done()) return std::unexpected(ctx.err());
  Handle tee;
  if (!cmd.outputFile.empty()) {
    auto f = openOutputFile(cmd.outputFile);
    if (!f) return std::unexpected(f.error());
    tee = std::move(*f);
  }
  OutputSink sink;
  Handle writeEnd;
  if (auto st = make_pipe(sink.pipe, writeEnd, 1); !st) return std::unexpected(st.error());
  sink.tee = tee.get();

  auto proc = startWith(cmd, writeEnd.get());
  // While we held a copy, the pipe would not report that its writers had gone, and the drain below
  // would always run to its limit.
  writeEnd.reset();  // only the child holds the write end now
  if (!proc) return std::unexpected(proc.error());
  ProcessState& s = *ProcessAccess::state(*proc);

  if (waitExit(s, &ctx, std::nullopt, &sink) == Waited::CtxDone) {
    stopTree(s, kDefaultStopGrace, &sink);
    return std::unexpected(ctx.err());
  }
  // The child has exited, but a grandchild may still hold the pipe. Draining ends when the pipe
  // closes, the context is done or the limit passes, and the text read so far is returned.
  auto until = Clock::now() + kOutputDrainLimit;
  while (true) {
    sink.readAvailable();
    if (!sink.pipe || ctx.done() || Clock::now() >= until) break;
    std::this_thread::sleep_for(kSlice);
  }
  RunResult result;
  result.status = collect(s);
  result.output = std::move(sink.text);
  return result;
}

Result<std::string> lookPath(const std::string& name) {
  if (has_separator(name)) {
    if (isFile(name)) return name;
    // The suffix is tried only when absent: "bin\tool" may resolve to "bin\tool.exe", while
    // "bin\tool.EXE" gets no second try.
    if (!equalFold(name.size() >= 4 ? name.substr(name.size() - 4) : "", ".exe") && isFile(name + ".exe")) {
      return name + ".exe";
    }
    return std::unexpected(execError(name, "file does not exist", ErrorKind::NotFound));
  }
  // The working folder is never searched: what runs must not depend on it.
  const char* pathEnv = std::getenv("PATH");
  auto found = searchPath(name, pathEnv != nullptr ? pathEnv : "", kWindowsSearch, [](const std::string& c) {
    // Accepts "C:\x" and "\\host\x" forms, so a relative PATH entry such as "." yields no match.
    bool absolute = c.size() > 2 && ((c[1] == ':' && c[2] == '\\') || (c[0] == '\\' && c[1] == '\\'));
    return absolute && isFile(c);
  });
  if (found) return *found;
  return std::unexpected(notInPath(name));
}

// The process-reaping calls here have nothing to do on this platform: this one reports success and
// reapOrphans reports zero.
Status becomeSubreaper() { return {}; }

// Handles are not bounded by a per-process descriptor limit here.
size_t raiseOpenFileLimit() { return 0; }
size_t openFileLimit() { return 0; }

int reapOrphans() { return 0; }

// Watches no process; it hands `fallback` to the context's own wait.
void waitChildExit(const Context& ctx, std::chrono::milliseconds fallback) { ctx.wait_for(fallback); }

// ---------------------------------------------------------------- identity

std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  // A process that has exited can still be opened while someone holds a handle to it, so the exit
  // code is checked as well.
  bool ok =
      ::GetProcessTimes(h, &created, &exited, &kernel, &user) && ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  // Joins the two halves into one number: high 1 and low 2 give 4294967298. Together with the pid
  // it tells a process from a later one that reuses the pid.
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A group is known here by the pid of its first process, so this tests that process alone.
bool groupAlive(int pgid) { return processStartTime(pgid).has_value(); }

void signalGroup(int pgid, bool hard) {
  // Zero and negative ids are ignored. `hard` adds force, and the result of taskkill is dropped.
  if (pgid > 0) taskkill(static_cast<DWORD>(pgid), hard);
}

}  // namespace qova::platform
