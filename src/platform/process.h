// Child processes. The one runner every package uses to start programs:
// servers under the supervisor, test modes and signals of the orchestrator,
// database tools, installers. A child leads its own process group (POSIX) so
// that stopping it stops everything it started; on Windows the same job is
// done by taskkill /T.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qova::platform {

// Every field has a default, so designated initializers may name only the
// fields they need: Command{.program = "nginx", .args = {"-t"}}.
struct Command {
  // A path, or a bare name looked up on the search path (LookPath).
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // Working folder; empty keeps the caller's.
  std::filesystem::path dir{};
  // Extra NAME=VALUE entries after the inherited environment; when a name
  // occurs twice the later entry wins (names compared as the platform does).
  std::vector<std::string> env{};
  // Standard output and error appended to this file when set (created 0644).
  std::filesystem::path outputFile{};
  // Standard output and error captured into RunResult::output (run only).
  bool capture = false;
  // Standard input: the contents of this file, or this text, else /dev/null.
  std::filesystem::path stdinFile{};
  std::optional<std::string> stdinText{};
  // POSIX: run as this account (user name, and group name or the user's
  // primary group). Only applied when the caller is root; empty keeps the
  // caller's identity. An account that does not exist fails the start.
  std::string user{};
  std::string group{};
  // POSIX: once the child itself has exited, kill (SIGKILL) whatever is
  // left of its process group before the child is reaped, whether or not a
  // stop was asked for. For children that stand for their whole group, such
  // as supervised servers, whose helpers must not outlive them. Without it
  // the group is only killed on exit while a stop is under way. Not applied
  // on Windows.
  bool endGroupOnExit = false;
  // Called with the child's id as soon as the child exists, before the
  // start waits for its report and returns, so that the caller can record
  // the child while nothing of the start is left to go wrong unnoticed: a
  // caller that dies after this call has left a record behind. POSIX: the
  // child has already replaced itself with the program (or failed to, and
  // the start then fails). Windows: the child is created suspended and
  // resumed after the call.
  std::function<void(int pid)> onSpawn{};
};

// How long wait() and run() give a tree after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kDefaultStopGrace = std::chrono::seconds(5);

struct ProcessState;

struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it (POSIX), else 0
  bool success() const { return code == 0 && signal == 0; }
};
// "exit status 3" or "signal: killed", as a wrapped cause of a failed run.
std::string exitText(const ExitStatus& status);

// A started child. Movable, not copyable. Destroying a Process that is still
// running does not stop it; owners call terminateTree or killTree first (an
// abandoned child is reaped later by reapOrphans). The members may be called
// from several threads at once (one waiting, another stopping), as long as
// the object itself is not moved meanwhile.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }
  // Non-blocking: the exit status once the child has ended (and is reaped).
  // The child is reaped as wait() reaps it (see there).
  std::optional<ExitStatus> poll();
  // Blocks until the child ends and returns its status (a non-zero exit is
  // no error). When ctx ends first, the whole tree is stopped (terminate,
  // then kill after `grace`; what is left of the group is killed too), the
  // child is reaped and ctx's error returned. Invalid for a Process that
  // was never started.
  // POSIX: the child's exit is seen before it is reaped, while its id (and
  // so its group's) cannot yet pass to another process. If a stop is under
  // way (terminateTree or killTree was called, or ctx ended) or the
  // command set endGroupOnExit, whatever is left of the group is killed
  // at that point, so no tree outlives its stop. The members killed are
  // reaped by their new parent (reapOrphans when we are the subreaper).
  Result<ExitStatus> wait(const Context& ctx, std::chrono::milliseconds grace = kDefaultStopGrace);
  // Asks the whole tree to end (SIGTERM to the group; taskkill /T on Windows)
  // and marks a stop as under way (see wait). Once the child has been reaped
  // its group is no longer signalled: the id may belong to another process
  // by then.
  void terminateTree();
  // Ends the whole tree at once (SIGKILL to the group; taskkill /T /F), with
  // the same rules as terminateTree.
  void killTree();
  // Ends the child alone at once (SIGKILL to its id; TerminateProcess on
  // Windows); its descendants are left alone, unless the command set
  // endGroupOnExit. No-op once reaped.
  void kill();

 private:
  friend struct ProcessAccess;
  int pid_ = -1;
  std::shared_ptr<ProcessState> state_;
};

// Starts the command. A bare program name is looked up on the daemon's own
// PATH (not on one given in cmd.env). Scripts run directly (their #! line),
// never through a shell. Standard output and error go to outputFile when
// set, else to /dev/null (`capture` is read by run() only). The child leads
// its own session and process group, starts with default signal handling
// and an empty signal mask, and inherits no descriptor but 0, 1 and 2.
// Errors (nothing is left running): the program cannot be found or
// executed ("exec: \"x\": executable file not found in $PATH",
// "fork/exec /p: permission denied"), the working folder or a file cannot
// be opened, the account does not exist (NotFound), an argument or
// environment entry holds a NUL byte or an entry has no "NAME=" (Invalid),
// both stdinFile and stdinText are set (Invalid).
Result<Process> start(const Command& cmd);

struct RunResult {
  ExitStatus status;
  std::string output;  // combined standard output and error when capture is set
};
// Starts the command and waits for it. A non-zero exit is not an error here:
// callers read status. When ctx ends the tree is stopped (kDefaultStopGrace
// between terminate and kill) and ctx's error is returned; a ctx that has
// already ended starts nothing. Capture is implied; when outputFile is set
// too, the output is also appended there. After the child has exited, output
// that its leftover descendants still write is read for at most
// kOutputDrainLimit, so a background grandchild cannot hold run() forever.
inline constexpr std::chrono::milliseconds kOutputDrainLimit = std::chrono::seconds(2);
Result<RunResult> run(const Context& ctx, Command cmd);

// The program's full path: an absolute or relative path with a separator is
// checked as is; a bare name is searched on PATH (":"-separated here, ";" on
// Windows, where ".exe" is appended when missing). NotFound when absent
// ("exec: \"x\": executable file not found in $PATH"); Permission for a
// named file that is not executable; Invalid when the only hit lies in a
// relative PATH entry (running it would depend on the working folder).
Result<std::string> lookPath(const std::string& name);

// --- naming a process again later (records of started servers) ---
// The time a live process started, in the system's own units (clock ticks
// since boot on Linux, the creation FILETIME on Windows): together with the
// id it tells a process apart from a later one that reuses the id. nullopt
// when no live process has that id (a zombie counts as gone).
std::optional<uint64_t> processStartTime(int pid);
// Whether any live member is left in the process group `pgid` (POSIX; the
// process itself on Windows). Zombies, which hold no port or file, do not
// count: an orphan nobody reaps stays one forever here.
bool groupAlive(int pgid);
// SIGTERM, or with `hard` SIGKILL, to every member of the group
// (taskkill /T, with /F when hard, on Windows). No error: a group that is
// gone is what the caller wants.
void signalGroup(int pgid, bool hard);

// Makes this process the reaper of its orphaned descendants (Linux
// PR_SET_CHILD_SUBREAPER), so that servers which fork and exit still end up
// as our children and are reaped by reapOrphans. No-op on Windows.
Status becomeSubreaper();

// For a process that holds many connections (the daemon): raises its soft
// limit on open files to the hard limit, and from then on gives every child
// it starts the soft limit that was in force before, as servers and tools
// expect (some use select(), which cannot take higher descriptors, or walk
// every descriptor up to the limit). Returns the soft limit now in force
// (unchanged when it cannot be raised); 0 where the system has no such
// limit (Windows).
size_t raiseOpenFileLimit();
// The soft limit on open files now in force; 0 where there is none.
size_t openFileLimit();

// Reaps children that nobody waits for (grandchildren re-parented to us
// when we are a subreaper, children whose Process was dropped). Never reaps
// a child that a live Process owns, so wait() and poll() keep their
// statuses. REQUIRES: every child of this program is started through this
// runner (a child started by other means may be reaped here). Safe to call
// at any time from any thread; returns the number reaped.
int reapOrphans();

// Blocks until a child of this process may have exited since the last such
// wait ended (POSIX: a SIGCHLD handler is installed on first use, unless the
// program already handles or ignores SIGCHLD), or until ctx is cancelled.
// Without that signal (Windows, or a handler of someone else's) it sleeps
// `fallback` instead. For a reaper loop: wait, then reapOrphans.
void waitChildExit(const Context& ctx, std::chrono::milliseconds fallback);

}  // namespace qova::platform
