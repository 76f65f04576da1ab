/*
 * Starts real programs through start() and run() and checks their status, output, input,
 * environment, limits, signals and process groups, then the program search of lookPath(). Most
 * tests build a Command, run it to its end with mustRun() and compare what the child printed.
 * Tests that stop a tree have the script write its process ids to a file, wait for them with
 * waitForLines(), and then watch /proc until each id is dead. Some tests change state of the whole
 * test process, such as signal handlers, PATH or the open-file limit, and put it back once the
 * child has run.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "proc_stat.h"
#include "testsupport.h"

using namespace std::chrono_literals;

namespace qova::platform {
namespace {

using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::parentAndState;

// The script travels as one argument after -c, so quotes and variables in it are read by this
// shell alone.
Command sh(const std::string& script) { return Command{.program = "/bin/sh", .args = {"-c", script}}; }

// Only a run that yields no result is a failure here; a nonzero exit code is returned for the
// caller to judge. After a failure the empty RunResult lets the test go on to its own comparisons.
RunResult mustRun(Command cmd) {
  auto r = run(Context::background(), std::move(cmd));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

// True while the process exists and has not yet exited (a zombie is dead).
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  // The state letter sits two characters after the last ')': in "7 (sh) S 1" that is index 5 and
  // index 7. The size check keeps a cut-off text from being read past its end.
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Signals reach a process a moment after kill() returns: waits (bounded)
// until it has died.
bool dies(int pid) {
  // 500 rounds of 10ms bound the wait at about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits (bounded) until a file has at least `lines` lines.
std::vector<std::string> waitForLines(const std::filesystem::path& path, size_t lines) {
  for (int i = 0; i < 500; ++i) {
    // This counts the pieces that fields() yields, which equals the number of lines because the
    // scripts write one id per line.
    auto got = fields(readText(path));
    if (got.size() >= lines) return got;
    std::this_thread::sleep_for(10ms);
  }
  // The failure is recorded but does not end the test, so callers go on with an empty list.
  ADD_FAILURE() << "timed out waiting for " << path;
  return {};
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  // A signalled child has code -1 and the signal number; one that exits has its code and signal 0.
  // The shell signals itself through $$, so the status is its own and not that of a child of the
  // shell.
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = mustRun(sh(c.script));
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    EXPECT_EQ(r.status.success(), c.code == 0) << c.script;
    EXPECT_EQ(exitText(r.status), c.text);
  }
}

TEST(Process, OutputFileIsAppendedAcrossRuns) {
  TempDir dir;
  auto log = dir / "child.out.log";
  // Each round starts a new process on the same path. That "first" is still there after the second
  // round shows the file is appended to, not truncated.
  for (const char* word : {"first", "second"}) {
    Command cmd = sh(std::string("echo ") + word + "; echo " + word + "-err >&2");
    cmd.outputFile = log;
    auto p = start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    auto st = p->wait(Context::background());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
  }
  EXPECT_EQ(readText(log), "first\nfirst-err\nsecond\nsecond-err\n");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(
      info.st_mode & 0777, 0644u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // umask of 077 the expected mode is 0644 & ~077 = 0600.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(Process, RunCapturesBothStreamsAndCopiesToOutputFile) {
  TempDir dir;
  Command cmd = sh("echo out; echo err >&2; exit 2");
  cmd.outputFile = dir / "copy.log";
  // Exit code 2 still counts as a run that worked, so mustRun() accepts it, and the captured text
  // must equal the copy in the file.
  auto r = mustRun(cmd);
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.status.code, 2);
  EXPECT_EQ(readText(dir / "copy.log"), "out\nerr\n");
}

TEST(Process, StandardInputFromTextFileOrNothing) {
  TempDir dir;
  writeText(dir / "in.txt", "from a file\n");
  std::string big(1 << 20, 'x');  // larger than any pipe buffer

  Command text{.program = "cat"};
  text.stdinText = "from text\n";
  EXPECT_EQ(mustRun(text).output, "from text\n");

  // cat writes while it is still reading, so with 1048576 bytes run() has to feed input and drain
  // output side by side. Writing all the input first would block both processes once both pipes
  // were full.
  Command large{.program = "cat"};
  large.stdinText = big;
  EXPECT_EQ(mustRun(large).output, big);

  Command file{.program = "cat", .stdinFile = dir / "in.txt"};
  EXPECT_EQ(mustRun(file).output, "from a file\n");

  // With no input given, cat must meet the end of file at once instead of reading from the tests'
  // own standard input.
  Command none{.program = "cat"};
  EXPECT_EQ(mustRun(none).output, "");

  // Two sources of input are refused as Invalid; neither silently wins.
  Command both{.program = "cat", .stdinFile = dir / "in.txt"};
  both.stdinText = "x";
  auto r = run(Context::background(), both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
}

TEST(Process, EnvironmentIsInheritedPlusExtraLaterWins) {
  ::setenv("QOVA_TEST_INHERITED", "parent", 1);
  ::setenv("QOVA_TEST_OVERRIDDEN", "parent", 1);
  Command cmd = sh("echo \"$QOVA_TEST_INHERITED|$QOVA_TEST_OVERRIDDEN|$QOVA_TEST_X|$qova_test_x\"");
  // QOVA_TEST_X is given twice and the last value, 2, wins. Names are case-sensitive, so
  // qova_test_x is a variable of its own.
  cmd.env = {"QOVA_TEST_OVERRIDDEN=child", "QOVA_TEST_X=1", "qova_test_x=lower", "QOVA_TEST_X=2"};
  EXPECT_EQ(mustRun(cmd).output, "parent|child|2|lower\n");
  ::unsetenv("QOVA_TEST_INHERITED");
  ::unsetenv("QOVA_TEST_OVERRIDDEN");
}

TEST(Process, ScriptsRunDirectlyWithLiteralArguments) {
  TempDir dir;
  auto script = dir / "show-args";
  writeText(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\npwd\n");
  ::chmod(script.c_str(), 0755);
  // No shell stands between start() and the script, so "$HOME", the backquotes and the semicolon
  // arrive as plain text. The empty argument must arrive too, printed as "[]".
  Command cmd{.program = script.string(), .args = {"a b", "$HOME", "x;rm -rf /", "`id`", ""}, .dir = dir.path()};
  EXPECT_EQ(mustRun(cmd).output, "[a b]\n[$HOME]\n[x;rm -rf /]\n[`id`]\n[]\n" + dir.path().string() + "\n");

  // A relative program with a separator is taken relative to the working folder.
  Command relative{.program = "./show-args", .args = {"r"}, .dir = dir.path()};
  EXPECT_EQ(mustRun(relative).output, "[r]\n" + dir.path().string() + "\n");
}

TEST(Process, StartErrors) {
  TempDir dir;
  writeText(dir / "not-executable", "#!/bin/sh\n");
  // The literal is split because \x takes every hex digit after it, and the E of ELF would be read
  // as part of the escape. The file is executable but neither a valid binary nor a script, so exec
  // refuses its format.
  writeText(dir / "no-shebang",
            "\x7f"
            "ELF garbage");
  ::chmod((dir / "no-shebang").c_str(), 0755);
  struct Case {
    Command cmd;
    ErrorKind kind;
    std::string message;
  };
  const std::string ne = (dir / "not-executable").string();
  const std::string ns = (dir / "no-shebang").string();
  const std::string missing = (dir / "missing").string();
  // Every case must fail in start() itself, with no Process to wait for. A bare name is reported
  // as missing from $PATH, a path with a slash by its own stat or permission error. The explicit
  // length 3 keeps the NUL byte in "a\0b"; without it the string would end after the a.
  const Case cases[] = {
      {{.program = "qova-no-such-program"},
       ErrorKind::NotFound,
       "exec: \"qova-no-such-program\": executable file not found in $PATH"},
      {{.program = ""}, ErrorKind::NotFound, "exec: \"\": executable file not found in $PATH"},
      {{.program = missing},
       ErrorKind::NotFound,
       "exec: \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {{.program = ne}, ErrorKind::Permission, "exec: \"" + ne + "\": permission denied"},
      {{.program = ns}, ErrorKind::Other, "fork/exec " + ns + ": exec format error"},
      {{.program = "/bin/true", .dir = missing},
       ErrorKind::NotFound,
       "chdir " + missing + ": no such file or directory"},
      {{.program = "/bin/true", .outputFile = dir / "no" / "such" / "log"},
       ErrorKind::NotFound,
       "open " + (dir / "no" / "such" / "log").string() + ": no such file or directory"},
      {{.program = "/bin/true", .args = {std::string("a\0b", 3)}},
       ErrorKind::Invalid,
       "invalid argument \"a\\x00b\": holds a NUL byte"},
      {{.program = "/bin/true", .env = {"NOEQUALS"}},
       ErrorKind::Invalid,
       "invalid environment entry \"NOEQUALS\": want NAME=VALUE"},
  };
  for (const auto& c : cases) {
    auto p = start(c.cmd);
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_EQ(p.error().kind(), c.kind) << c.message;
  }
}

TEST(Process, ChildLeadsItsOwnGroupAndGetsNoStrayDescriptor) {
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which a child has open in any case, so the probe
  // needs a higher one.
  ASSERT_GE(stray, 3);
  TempDir dir;
  // Field 5 of the stat line is the process group id. It equals the child's own pid only when the
  // child leads its group.
  Command cmd =
      sh("cut -d' ' -f5 /proc/$$/stat; test -e /proc/$$/fd/" + std::to_string(stray) + " && echo open || echo closed");
  cmd.outputFile = dir / "out";
  auto p = start(cmd);
  ASSERT_TRUE(p);
  // The output is complete only after the child has ended, and the stray descriptor must stay open
  // here until then for "closed" to mean anything.
  ASSERT_TRUE(p->wait(Context::background()));
  ::close(stray);
  EXPECT_EQ(readText(dir / "out"), std::to_string(p->pid()) + "\nclosed\n");
}

// A process that raised its own soft limit on open files (the daemon)
// starts its children with the soft limit it had before, under the same
// hard limit.
TEST(Process, ChildrenGetBackTheOpenFileLimitThatWasRaised) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A finite hard limit is needed because "ulimit -Hn" prints a word, not a number, for an
  // unlimited one. It must also lie above 256, or raising the soft limit would change nothing.
  ASSERT_NE(before.rlim_max, RLIM_INFINITY);
  ASSERT_GT(before.rlim_max, 256u);
  rlimit low{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(openFileLimit(), 256u);

  EXPECT_EQ(raiseOpenFileLimit(), before.rlim_max);
  EXPECT_EQ(openFileLimit(), before.rlim_max);
  // The child has to run before the old limits are restored, while this process still holds the
  // raised one. It must print 256 and then the hard limit.
  auto r = mustRun(sh("ulimit -Sn; ulimit -Hn"));
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(r.output, fmt::format("256\n{}\n", before.rlim_max));
}

TEST(Process, IgnoredSignalsAreNotInherited) {
  // An ignored signal stays ignored across exec. Unless it is reset for the child, the shell would
  // outlive its own kill and print "survived".
  auto old = std::signal(SIGUSR1, SIG_IGN);
  auto r = mustRun(sh("kill -USR1 $$; echo survived"));
  std::signal(SIGUSR1, old);
  EXPECT_EQ(r.status.signal, SIGUSR1);
  EXPECT_EQ(r.output, "");
}

TEST(Process, ChildStartsWithNoBlockedOrIgnoredSignalAndOurMaskIsKept) {
  // Started from a thread that blocks one signal and ignores another; the
  // child's own table is read straight from the kernel after exec.
  auto oldHandler = std::signal(SIGUSR1, SIG_IGN);
  sigset_t blocked;
  sigset_t oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
  // grep is started without a shell and reads /proc/self/status, so the two lines describe the
  // very process that was started. All zeros means no signal is blocked and none ignored.
  auto r = mustRun(Command{.program = "/bin/grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  std::signal(SIGUSR1, oldHandler);
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // Starting a child leaves the caller's own mask as it was.
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
  // SIGTERM was not blocked before the start, so a mask that start() widened and failed to restore
  // would show here.
  EXPECT_EQ(sigismember(&now, SIGTERM), 0);
}

TEST(Process, PollKillAndWait) {
  auto p = start(Command{.program = "sleep", .args = {"100"}});
  ASSERT_TRUE(p);
  // An empty result means the child is still running; poll() does not block.
  EXPECT_FALSE(p->poll());
  p->kill();
  std::optional<ExitStatus> st;
  // Death follows kill() with a short delay, so the status is polled for up to about five seconds.
  for (int i = 0; i < 500 && !st; ++i) {
    st = p->poll();
    if (!st) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  // Once reaped, the status stays and further signals are no-ops.
  auto again = p->wait(Context::background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
  // After the reaping the kernel may give the id to another process, so a signal sent now could
  // hit a stranger.
  p->killTree();
  p->terminateTree();

  // A default-constructed Process has no child, and wait() must return Invalid instead of
  // blocking.
  Process never;
  auto w = never.wait(Context::background());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::Invalid);
}

// A tree of three: the shell and two background sleeps, whose ids the
// script writes down.
Command treeScript(const std::filesystem::path& pids, bool ignoreTerm) {
  // A signal ignored by the shell stays ignored in the sleeps it starts, so with this trap the
  // whole tree resists TERM.
  std::string trap = ignoreTerm ? "trap '' TERM; " : "";
  // The shell writes its own id last, so three ids mean that both sleeps exist and the trap, set
  // first, is in place. The final wait keeps the shell alive as the parent.
  return sh(trap + "sleep 100 & echo $! >> " + pids.string() + "; sleep 100 & echo $! >> " + pids.string() +
            "; echo $$ >> " + pids.string() + "; wait");
}

TEST(Process, CancelledRunEndsTheWholeGroup) {
  TempDir dir;
  auto ctx = Context::background().withCancel();
  // Cancelling only after three ids are written makes sure there is a whole tree to end. It needs
  // its own thread because run() blocks until then.
  std::thread canceller([&] {
    waitForLines(dir / "pids", 3);
    ctx.cancel();
  });
  auto r = run(ctx, treeScript(dir / "pids", false));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Canceled);
  EXPECT_EQ(r.error().message(), "context canceled");
  // The file holds the ids of the sleeps as well as the shell, so a stop that reached only the
  // shell would fail here.
  for (const auto& pid : fields(readText(dir / "pids"))) EXPECT_TRUE(dies(std::stoi(pid))) << pid;
}

TEST(Process, WaitTerminatesThenKillsATreeThatIgnoresTerm) {
  struct Case {
    bool ignoreTerm;
    int signal;  // what ended the shell
  };
  for (Case c : {Case{false, SIGTERM}, Case{true, SIGKILL}}) {
    TempDir dir;
    auto p = start(treeScript(dir / "pids", c.ignoreTerm));
    ASSERT_TRUE(p);
    // The ids are awaited before the stop, because a TERM that came before the trap was set would
    // end the shell in both cases.
    auto pids = waitForLines(dir / "pids", 3);
    auto ctx = Context::background().withCancel();
    ctx.cancel();
    // The context is already cancelled, so the stop begins at once. TERM ends the plain tree,
    // while the one that ignores it lasts out the 200ms grace and then gets KILL.
    auto w = p->wait(ctx, 200ms);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::Canceled);
    // wait() reports the cancellation as its error, yet it has reaped the shell, so the real
    // status is still to be had from poll().
    auto st = p->poll();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, c.signal) << "ignore_term=" << c.ignoreTerm;
    for (const auto& pid : pids) EXPECT_TRUE(dies(std::stoi(pid))) << pid;
  }
}

TEST(Process, DeadlineOfRunIsReportedAsTimeout) {
  // The limit of 100ms is far below the 100 seconds of sleep, and passing it must give Timeout,
  // not the Canceled of an explicit cancel.
  auto r = run(Context::background().withTimeout(100ms), Command{.program = "sleep", .args = {"100"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");

  // A context that is already cancelled must keep the command from starting at all: the file that
  // it would touch does not exist.
  auto done = Context::background().withCancel();
  done.cancel();
  TempDir dir;
  auto skipped = run(done, sh("touch " + (dir / "ran").string()));
  ASSERT_FALSE(skipped);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(Process, RunDoesNotWaitForeverOnABackgroundGrandchild) {
  // The background sleep inherits the output pipe and keeps it open for 60 seconds. A run() that
  // read until the end of file would hang that long after the shell had exited.
  auto r = mustRun(sh("sleep 60 & echo $!"));
  EXPECT_TRUE(r.status.success());
  auto words = fields(r.output);
  ASSERT_EQ(words.size(), 1u);
  int grandchild = std::stoi(words[0]);
  // The default settings leave the grandchild running, so the test has to kill it itself.
  EXPECT_TRUE(alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(Process, NoZombiesAreLeftBehind) {
  std::vector<int> pids;
  for (int i = 0; i < 5; ++i) {
    auto p = start(sh("exit " + std::to_string(i)));
    ASSERT_TRUE(p);
    pids.push_back(p->pid());
    auto st = p->wait(Context::background());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, i);
  }
  // run() hands out no pid, so each shell prints its own.
  for (int i = 0; i < 3; ++i) pids.push_back(std::stoi(mustRun(sh("echo $$")).output));
  for (int pid : pids) {
    auto [ppid, state] = parentAndState(pid);
    // Only a zombie whose parent is this process counts. A vanished id reads as (0, 0), and an id
    // reused elsewhere does not matter.
    EXPECT_FALSE(ppid == ::getpid() && state == 'Z') << pid;
  }
}

TEST(Process, ConcurrentWaitAndStopFromAnotherThread) {
  auto p = start(Command{.program = "sleep", .args = {"100"}});
  ASSERT_TRUE(p);
  std::optional<Result<ExitStatus>> waited;
  // The signal may arrive before or after the waiter enters wait(); both orders must end with
  // SIGTERM. The result is read only after the join, so the threads never touch it together.
  std::thread waiter([&] { waited = p->wait(Context::background()); });
  p->terminateTree();
  waiter.join();
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->signal, SIGTERM);
}

TEST(LookPath, FindsExecutablesOnPathOnly) {
  TempDir dir;
  writeText(dir / "bin" / "qova-tool", "#!/bin/sh\n");
  ::chmod((dir / "bin" / "qova-tool").c_str(), 0755);
  writeText(dir / "bin" / "qova-plain", "data\n");
  writeText(dir / "rel" / "qova-rel", "#!/bin/sh\n");
  ::chmod((dir / "rel" / "qova-rel").c_str(), 0755);

  // The value is copied because setenv() may invalidate the pointer that getenv() returned.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string savedCwd = std::filesystem::current_path();
  // The entry "rel" on PATH is relative, so it leads to qova-rel only from this folder.
  std::filesystem::current_path(dir.path());
  ::setenv("PATH", ("rel:" + (dir / "bin").string()).c_str(), 1);
  // All three lookups finish before PATH and the folder are restored, and the assertions come
  // after that, so a failed one cannot leave later tests with the changed values.
  auto tool = lookPath("qova-tool");
  auto plain = lookPath("qova-plain");
  auto rel = lookPath("qova-rel");
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(savedCwd);

  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, (dir / "bin" / "qova-tool").string());
  // A file without its execute bit is passed over as if it were not there. A hit through a
  // relative PATH entry is refused as Invalid.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), ErrorKind::NotFound);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().kind(), ErrorKind::Invalid);

  // A name with a slash is checked as a path, so it is found although PATH no longer lists its
  // folder.
  auto abs = lookPath((dir / "bin" / "qova-tool").string());
  ASSERT_TRUE(abs);
  auto shell = lookPath("sh");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->front(), '/');
}

}  // namespace
}  // namespace qova::platform
