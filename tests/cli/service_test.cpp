// The systemd service: the unit `service install` writes, the systemctl
// calls behind each action, the messages for a missing or existing service,
// and the definition the daemon registers.
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/daemon.h"
#include "platform/process.h"
#include "platform/service.h"
#include "testsupport.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;

// A systemctl that records its arguments and answers is-active with a word
// from a file.
struct FakeSystemctl {
  // Declared first because the three paths below are built from it, and members are initialised in
  // declaration order.
  TempDir dir;
  fs::path program = dir / "systemctl";
  fs::path calls = dir / "calls";
  fs::path state = dir / "state";
  FakeSystemctl() {
    // Each call appends one line holding all its arguments, so a test can compare the whole
    // sequence of calls in order. For is-active the script prints the state file and exits 3
    // whatever the word is, even for "active", so the caller has to go by the word and not by the
    // exit status.
    qova::testing::writeText(program, "#!/bin/sh\necho \"$*\" >> " + calls.string() +
                                          "\nif [ \"$1\" = is-active ]; then cat " + state.string() +
                                          "; exit 3; fi\nexit 0\n");
    ::chmod(program.c_str(), 0755);
    qova::testing::writeText(state, "inactive\n");
  }
  // Returns the calls recorded since the last time and deletes the record, so each check sees only
  // the calls made after the one before it. With no calls there is no file, and the result is an
  // empty string.
  std::string taken() {
    auto text = readFile(calls).value_or("");
    fs::remove(calls);
    return text;
  }
};

platform::ServiceDefinition definition(const std::string& home) {
  platform::Paths paths = platform::Resolve(home);
  auto def = serviceDefinition(paths);
  EXPECT_TRUE(def) << def.error().message();
  return *def;
}

TEST(Service, TheDefinitionRunsServeWithTheHomeOverrideOnly) {
  // An empty home means no override: neither --home nor a working directory is registered.
  auto system = definition("");
  EXPECT_EQ(system.Name, "qova");
  EXPECT_EQ(system.displayName, "QOVA Dezuv");
  EXPECT_EQ(system.Description, "QOVA Dezuv — all-in-one web server manager (Nginx, Apache, PHP, PostgreSQL).");
  EXPECT_EQ(system.arguments, std::vector<std::string>{"serve"});
  EXPECT_TRUE(fs::path(system.executable).is_absolute());
  EXPECT_TRUE(system.workingDirectory.empty());

  auto home = definition("/srv/qova home");
  // The space stays inside one argument, unquoted. Quoting is left to the code that writes the
  // unit.
  EXPECT_EQ(home.arguments, (std::vector<std::string>{"serve", "--home", "/srv/qova home"}));
  EXPECT_TRUE(home.workingDirectory.empty());

  // A relative home is registered as given, from the folder it was given in.
  auto rel = definition("qh");
  EXPECT_EQ(rel.arguments, (std::vector<std::string>{"serve", "--home", "qh"}));
  EXPECT_EQ(rel.workingDirectory, fs::current_path().string());
}

TEST(Service, InstallWritesAUnitThatSystemdAccepts) {
  QOVA_REQUIRE_PROGRAMS("systemd-analyze");
  FakeSystemctl sc;
  TempDir units;
  // The home holds a percent sign, a dollar sign, a space and double quotes, each of which has a
  // meaning of its own in an ExecStart line.
  auto def = definition("/srv/100% $HOME \"q\"");
  platform::Service svc(def, {.unitDir = units.path().string(), .systemctl = sc.program.string()});
  ASSERT_TRUE(svc.Install());
  // The reload comes first so that systemd knows the new unit file by the time it is enabled.
  EXPECT_EQ(sc.taken(), "daemon-reload\nenable qova.service\n");

  auto unitFile = units / "qova.service";
  std::string unit = readFile(unitFile).value();
  // With mixed, systemd sends SIGTERM to the main process alone and SIGKILL later to whatever is
  // left in the group, which lets the daemon stop its own servers in order.
  EXPECT_NE(unit.find("KillMode=mixed\n"), std::string::npos);
  // The daemon may raise its soft limit to room for every API connection;
  // its servers keep the usual 1,024.
  EXPECT_NE(unit.find("LimitNOFILE=1024:8192\n"), std::string::npos) << unit;
  // This is the target that "enable" links the unit to; without it, enabling would not start the
  // service at boot.
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // Every word is quoted, % is doubled against specifiers, $ is doubled against variable
  // expansion, and inner quotes get a backslash: /srv/100% $HOME "q" is written as /srv/100%%
  // $$HOME \"q\".
  EXPECT_NE(unit.find("ExecStart=\"" + def.executable + "\" \"serve\" \"--home\" \"/srv/100%% $$HOME \\\"q\\\"\"\n"),
            std::string::npos)
      << unit;

  int status = 0;
  std::string out = qova::testing::shell("systemd-analyze verify " + unitFile.string() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // The exit status alone is not enough, as systemd-analyze can print a warning and still return
  // 0. Complaints that name other units of the machine are tolerated.
  EXPECT_EQ(out.find("qova.service"), std::string::npos) << "no complaint about the unit: " << out;

  // A second install is refused and must leave the unit already there byte for byte.
  auto again = svc.Install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "service qova already exists");
  EXPECT_EQ(readFile(unitFile).value(), unit);
}

TEST(Service, ActionsAndStatesGoThroughSystemctl) {
  FakeSystemctl sc;
  TempDir units;
  platform::Service svc(definition(""), {.unitDir = units.path().string(), .systemctl = sc.program.string()});

  // Nothing installed yet.
  auto state = svc.State();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "the service is not installed");
  EXPECT_EQ(svc.uninstall().error().message(), "service qova is not installed");
  // Both answers above come without a single systemctl call, so a missing service is recognised
  // before systemctl is asked.
  EXPECT_EQ(sc.taken(), "");

  ASSERT_TRUE(svc.Install());
  // Drops the calls made by Install, so that the next check counts only the is-active queries.
  sc.taken();
  struct Case {
    std::string word;
    platform::ServiceState want;
  };
  // "failed" counts as Stopped, and a word that is not known gives Unknown rather than an error.
  for (const auto& c : std::vector<Case>{{"active", platform::ServiceState::Running},
                                         {"activating", platform::ServiceState::Starting},
                                         {"inactive", platform::ServiceState::Stopped},
                                         {"failed", platform::ServiceState::Stopped},
                                         {"bogus", platform::ServiceState::Unknown}}) {
    qova::testing::writeText(sc.state, c.word + "\n");
    auto s = svc.State();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, c.want) << c.word;
  }
  // One query for each of the five words: State asks systemctl every time and keeps no earlier
  // answer.
  std::string five;
  for (int i = 0; i < 5; ++i) five += "is-active qova.service\n";
  EXPECT_EQ(sc.taken(), five);

  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(svc.Stop());
  ASSERT_TRUE(svc.restart());
  // The last two lines both belong to restart, which is a stop followed by a start and not
  // systemctl's own restart verb.
  EXPECT_EQ(sc.taken(), "start qova.service\nstop qova.service\nstop qova.service\nstart qova.service\n");
  ASSERT_TRUE(svc.uninstall());
  EXPECT_EQ(sc.taken(), "disable qova.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(units / "qova.service"));
}

TEST(Service, AFailingSystemctlLeavesNothingInstalled) {
  TempDir dir;
  auto failing = dir / "systemctl";
  qova::testing::writeText(failing, "#!/bin/sh\necho \"Failed to connect to bus\" >&2\nexit 1\n");
  ::chmod(failing.c_str(), 0755);
  TempDir units;
  platform::Service svc(definition(""), {.unitDir = units.path().string(), .systemctl = failing.string()});
  auto st = svc.Install();
  ASSERT_FALSE(st);
  // The text systemctl wrote to stderr has to reach the caller, since the exit status 1 alone
  // would not tell the operator what went wrong.
  EXPECT_NE(st.error().message().find("Failed to connect to bus"), std::string::npos) << st.error().message();
  // A unit file left here would make a failed install look like an installed service.
  EXPECT_FALSE(fs::exists(units / "qova.service"));
}

// A program whose work ends by itself: the host returns its result without
// waiting for a signal.
class EndsAlone final : public platform::ServiceProgram {
 public:
  // onExit runs on a thread of its own, so it may be called before Start has returned, and the
  // host has to cope with either order.
  Status Start(std::function<void()> onExit) override {
    t_ = std::thread([onExit] { onExit(); });
    return {};
  }
  // Joins the thread made by Start, so it needs a Start before it and may run only once. The error
  // returned here is the one Run is expected to hand back.
  Status Stop() override {
    t_.join();
    return fail("listen tcp 127.0.0.1:1: address in use");
  }

 private:
  std::thread t_;
};

TEST(Service, TheHostEndsWhenTheProgramFailsByItself) {
  platform::Service svc(definition(""));
  EndsAlone prog;
  // No signal is sent in this test: only the onExit call can end Run, and a host that ignored it
  // would hang here.
  auto st = svc.Run(prog);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:1: address in use");
}

TEST(Service, ADaemonThatCannotStartEndsTheHostWithItsLoggedError) {
  TempDir dir;
  // A regular file stands where the home folder should be, so no directory can be created below it
  // and the start fails at its first preparation step.
  qova::testing::writeText(dir / "home", "a file, not a folder");
  // The log text and its mutex are declared before the program, so they are destroyed after it and
  // the logger's callback never refers to a dead object.
  std::string logged;
  std::mutex mu;
  program p(platform::Resolve((dir / "home").string()), Logger(
                                                            [&](std::string_view line) {
                                                              // The lock lets lines arrive from another thread
                                                              // than the one that reads the text at the end of the
                                                              // test.
                                                              std::lock_guard lock(mu);
                                                              logged += line;
                                                            },
                                                            LogLevel::Info));
  platform::Service svc(definition(""));
  auto st = svc.Run(p);
  ASSERT_FALSE(st);
  // Only the prefix is compared, because the rest of the message depends on the path and the
  // system's error text.
  EXPECT_TRUE(st.error().message().starts_with("prepare directories: ")) << st.error().message();
  std::lock_guard lock(mu);
  EXPECT_NE(logged.find("level=ERROR msg=\"daemon exited with error\" err=\"prepare directories: "), std::string::npos)
      << logged;
}

TEST(Service, TheStopHookOfAProgramNeverStartedReturnsAtOnce) {
  // Stop is called directly, without Run or Start, so there is no work whose end it could wait
  // for.
  program p(platform::Resolve("/nonexistent"), Logger::discard());
  EXPECT_TRUE(p.Stop());
}

}  // namespace
}  // namespace qova::cli
