// The first-run decision on the usage report: words that decide, the
// question only on a terminal, the decision kept by a running daemon.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/daemon.h"
#include "daemon_fixture.h"

namespace qova::cli {
namespace {

using testing::Daemon;

constexpr std::string_view kQuestion = "Share anonymous usage stats to help improve QOVA? [y/N]: ";
constexpr std::string_view kYesLine =
    "Anonymous telemetry enabled \u2014 thank you. Inspect it anytime with `qova telemetry preview`; opt out with "
    "`qova telemetry disable`.\n";
constexpr std::string_view kNoLine = "Telemetry left OFF. You can opt in later with `qova telemetry enable`.\n";

// Standard input from /dev/null while alive.
class NoTerminal {
 public:
  NoTerminal() : saved_(::dup(0)) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(null);
  }
  ~NoTerminal() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Reads a pseudo-terminal's output into `seen` until it holds `want` (about
// 30 s at most, or until the other side closes).
bool readUntil(int master, std::string& seen, std::string_view want) {
  for (int i = 0; i < 300 && seen.find(want) == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen.find(want) != std::string::npos;
}

TEST(TelemetryDecision, WordsDecideOnceWithoutAsking) {
  struct Case {
    std::string word;
    bool saved;
    bool enabled;
    std::string_view line;
  };
  const Case cases[] = {
      {"ON", true, true, kYesLine},     {"  yes\t", true, true, kYesLine}, {"1", true, true, kYesLine},
      {"Enable", true, true, kYesLine}, {"true", true, true, kYesLine},    {"off", true, false, kNoLine},
      {" No ", true, false, kNoLine},   {"0", true, false, kNoLine},       {"DISABLE", true, false, kNoLine},
      {"false", true, false, kNoLine},  {"maybe", false, false, ""},       {"", false, false, ""},
  };
  NoTerminal noTty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    qova::testing::TempDir home;
    platform::Paths paths = platform::Resolve(home.path().string());
    ::testing::internal::CaptureStderr();
    ensureTelemetryDecision(c.word, paths);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    auto cfg = config::Load(paths.ConfigFile());
    ASSERT_TRUE(cfg) << cfg.error().message();
    if (!c.saved) {
      // Nothing decided: the default as first written, asked again next time.
      EXPECT_EQ(*cfg, config::Default());
      continue;
    }
    EXPECT_TRUE(cfg->Telemetry.Prompted);
    EXPECT_EQ(cfg->Telemetry.Enabled, c.enabled);

    // Taken once: a later word is ignored.
    ::testing::internal::CaptureStderr();
    ensureTelemetryDecision(c.enabled ? "off" : "on", paths);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(config::Load(paths.ConfigFile())->Telemetry.Enabled, c.enabled);
  }
}

TEST(TelemetryDecision, ServeWithoutATerminalAsksAndDecidesNothing) {
  Daemon d;
  d.writeConfig(d.config());
  const std::string before = readFile(d.paths.ConfigFile()).value();
  d.start();
  ASSERT_TRUE(d.waitHealth()) << d.output();
  EXPECT_EQ(d.output().find(kQuestion), std::string::npos);
  EXPECT_EQ(readFile(d.paths.ConfigFile()).value(), before);
}

// `qova serve` on a pseudo-terminal: the question appears and "y" enables
// reporting before the daemon starts.
TEST(TelemetryDecision, ServeOnATerminalAsksAndAYesEnables) {
  Daemon d;
  d.writeConfig(d.config());
  const std::string exe = (qova::testing::buildDir() / "qova").string();
  const std::string home = d.home.path().string();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "serve", "--home", home.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  EXPECT_TRUE(readUntil(master, seen, kQuestion)) << seen;
  EXPECT_NE(seen.find("Optional: QOVA can send ANONYMOUS usage stats"), std::string::npos);
  ASSERT_EQ(::write(master, "y\n", 2), 2);
  EXPECT_TRUE(readUntil(master, seen, "Anonymous telemetry enabled")) << seen;
  // The daemon then starts as usual.
  httplib::Client c("127.0.0.1", d.port);
  bool healthy = false;
  for (int i = 0; i < 500 && !healthy; ++i) {
    auto r = c.Get("/api/health");
    healthy = r && r->status == 200;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(healthy);
  auto cfg = config::Load(d.paths.ConfigFile());
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Telemetry.Enabled);
  EXPECT_TRUE(cfg->Telemetry.Prompted);
}

// The answer to the question on a terminal: only "y" or "yes" enables; an
// empty answer or any other word leaves reporting off; either way the
// decision is saved so the question is not asked again.
TEST(TelemetryDecision, TheAnswerOnATerminalDecides) {
  struct Case {
    std::string answer;
    bool enabled;
    std::string_view line;
  };
  const Case cases[] = {
      {"\n", false, kNoLine},  {" YES \n", true, kYesLine},   {"nope\n", false, kNoLine},
      {"1\n", false, kNoLine}, {"y\x04\x04", true, kYesLine},  // the end of input takes what was typed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    qova::testing::TempDir home;
    platform::Paths paths = platform::Resolve(home.path().string());
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ensureTelemetryDecision("", paths);
      ::_exit(0);
    }
    std::string seen;
    EXPECT_TRUE(readUntil(master, seen, kQuestion)) << seen;
    ASSERT_EQ(::write(master, c.answer.data(), c.answer.size()), static_cast<ssize_t>(c.answer.size()));
    // The terminal turns each line end into "\r\n".
    std::string line(c.line);
    line.insert(line.size() - 1, "\r");
    EXPECT_TRUE(readUntil(master, seen, line)) << seen;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto cfg = config::Load(paths.ConfigFile());
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->Telemetry.Prompted);
    EXPECT_EQ(cfg->Telemetry.Enabled, c.enabled);
  }
}

// `service install` beside a running daemon writes the decision into
// qova.yaml; the daemon's next configuration change keeps it.
TEST(TelemetryDecision, ARunningDaemonKeepsTheDecisionAtItsNextSave) {
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(d.serve(d.config()));
  ::testing::internal::CaptureStderr();
  ensureTelemetryDecision("on", d.paths);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kYesLine);
  auto c = d.client();
  auto r = c.Post("/api/profile", d.auth(), R"({"profile":"prod"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto cfg = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Profile, "prod");
  EXPECT_TRUE(cfg->Telemetry.Enabled);
  EXPECT_TRUE(cfg->Telemetry.Prompted);
  auto t = c.Get("/api/telemetry", d.auth());
  ASSERT_TRUE(t);
  EXPECT_NE(t->body.find("\"enabled\": true"), std::string::npos) << t->body;
}

}  // namespace
}  // namespace qova::cli
