// worker and cron against the real daemon and stack (nginx and php-fpm): a
// worker is supervised as the service account, restarted after a kill from
// outside and gone with the stack and with its removal; a cron job is run
// by the daemon's runner, its output appended to its log, each run audited
// and its schedule kept across daemon starts.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cron.h"
#include "base/timefmt.h"
#include "capture.h"
#include "daemon_fixture.h"
#include "platform/account.h"
#include "platform/process.h"
#include "store/store.h"

namespace qova::cli::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Alive and not a zombie.
bool live(int pid) { return pid > 0 && platform::processStartTime(pid).has_value(); }

// The real user id of a process, -1 when it cannot be read.
int uidOf(int pid) {
  std::string status = readFile(fmt::format("/proc/{}/status", pid)).value_or("");
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::stoi(status.substr(at + 5));
}

struct Row {
  std::string name, state;
  int pid = 0;
};

// The worker table's first row (name, state, pid).
Row firstWorker(const std::string& table) {
  auto lines = split(table, "\n");
  if (lines.size() < 2) return {};
  auto cells = fields(lines[1]);
  Row r{cells.size() > 0 ? cells[0] : "", cells.size() > 1 ? cells[1] : ""};
  // An empty PID cell leaves the uptime "-" third.
  if (cells.size() > 2 && cells[2] != "-") r.pid = std::stoi(cells[2]);
  return r;
}

template <class F>
bool eventually(F done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class JobsReal : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2");
    if (!platform::lookupAccount("www-data")) GTEST_SKIP() << "no www-data account";
  }

  // Starts the daemon, then the stack.
  void start() {
    d_.start();
    ASSERT_TRUE(d_.waitHealth()) << d_.output();
    up();
  }
  void up() {
    auto r = d_.run({"up"});
    ASSERT_EQ(r.code, 0) << r.err << d_.output();
  }
  void stop() {
    d_.signal(SIGTERM);
    ASSERT_EQ(d_.waitExit(60s), 0) << d_.output();
  }
  std::string cronLog(const std::string& name) {
    return readFile(fs::path(d_.paths.Log) / ("cron-" + name + ".out.log")).value_or("");
  }

  Daemon d_;
};

TEST_F(JobsReal, WorkerIsSupervisedRestartedAndGone) {
  d_.writeConfig(d_.stackConfig());
  start();
  EXPECT_EQ(d_.run({"worker", "list"}).out, "(no workers)\n");

  auto r = d_.run({"worker", "add", "sleeper", "--command", "sleep 600"});
  ASSERT_EQ(r.code, 0) << r.err << d_.output();
  EXPECT_EQ(r.out, "Added worker \"sleeper\". Run `qova up` (or `qova reload`/restart) to start it.\n");
  // Adding restarted the running stack: the worker runs, not as root.
  r = d_.run({"worker", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  Row w = firstWorker(r.out);
  EXPECT_EQ(w.name, "sleeper");
  EXPECT_EQ(w.state, "running") << r.out;
  ASSERT_TRUE(live(w.pid)) << r.out;
  EXPECT_EQ(uidOf(w.pid), platform::lookupAccount("www-data")->uid);
  EXPECT_TRUE(r.out.starts_with("NAME             STATE     PID      UPTIME    COMMAND\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" sleep 600\n")) << r.out;

  // Killed from outside, it is back after the back-off.
  ASSERT_EQ(::kill(w.pid, SIGKILL), 0);
  Row again;
  EXPECT_TRUE(eventually(
      [&] {
        again = firstWorker(d_.run({"worker", "list"}).out);
        return again.state == "running" && again.pid != w.pid && live(again.pid);
      },
      30s))
      << d_.output();

  // Refusals name the cause and change nothing.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{"worker", "add", "sleeper", "--command", "true"}, "error: worker \"sleeper\" already exists\n"},
      {{"worker", "add", "p", "--command", "true", "--runtime", "perl"},
       "error: worker \"p\": invalid runtime \"perl\" (want php|python|node|ruby)\n"},
      {{"worker", "add", "s", "--command", "true", "--site", "nosuch"},
       "error: worker \"s\": unknown site \"nosuch\"\n"},
      {{"worker", "remove", "nosuch"}, "error: worker \"nosuch\" not found\n"},
  };
  for (const auto& c : refused) {
    r = d_.run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[3];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  r = d_.run({"worker", "add", "../escape", "--command", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: worker \"../escape\": ")) << r.err;
  EXPECT_EQ(config::Load(d_.paths.ConfigFile())->Workers.size(), 1u);

  // The stack's stop takes the worker with it.
  ASSERT_EQ(d_.run({"down"}).code, 0);
  EXPECT_FALSE(live(again.pid));
  r = d_.run({"worker", "list"});
  EXPECT_TRUE(r.out.ends_with("\nsleeper          stopped            -         sleep 600\n")) << r.out;

  // Removed while running: the restart leaves no worker behind.
  up();
  Row third = firstWorker(d_.run({"worker", "list"}).out);
  ASSERT_TRUE(live(third.pid));
  r = d_.run({"worker", "remove", "sleeper"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed worker \"sleeper\".\n");
  EXPECT_FALSE(live(third.pid));
  EXPECT_EQ(d_.run({"worker", "list"}).out, "(no workers)\n");
  EXPECT_TRUE(config::Load(d_.paths.ConfigFile())->Workers.empty());

  ASSERT_EQ(d_.run({"down"}).code, 0);
  stop();
}

// Whoever owns a job's folder, the job runs as the web account: a folder of
// the database server's account that the web account can pass is run in as
// the web account, one it cannot pass is refused naming both.
TEST_F(JobsReal, JobsRunAsTheWebAccountWhoeverOwnsTheirFolder) {
  auto postgres = platform::lookupAccount("postgres");
  if (!postgres) GTEST_SKIP() << "no postgres account";
  const fs::path base = "/var/lib/postgresql";
  if (!fs::is_directory(base)) GTEST_SKIP() << base << " is missing";
  const std::string tag = std::to_string(::getpid());
  const fs::path open = base / ("qova-open-" + tag), closed = base / ("qova-closed-" + tag);
  struct Cleanup {
    std::vector<fs::path> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    }
  } cleanup{{open, closed}};
  for (auto [dir, mode] : {std::pair{open, 0755}, std::pair{closed, 0700}}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(mode));
    ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(postgres->uid), static_cast<gid_t>(postgres->gid)), 0);
  }
  qova::testing::writeText(open / "who.sh", "id -un\nexec sleep 600\n");
  fs::permissions(open / "who.sh", fs::perms(0755));
  d_.writeConfig(d_.stackConfig());
  start();

  auto r = d_.run({"worker", "add", "who", "--command", "sh who.sh", "--dir", open.string()});
  ASSERT_EQ(r.code, 0) << r.err << d_.output();
  Row w = firstWorker(d_.run({"worker", "list"}).out);
  ASSERT_TRUE(live(w.pid)) << d_.output();
  EXPECT_EQ(uidOf(w.pid), platform::lookupAccount("www-data")->uid);
  const fs::path log = fs::path(d_.paths.Log) / "worker-who.out.log";
  EXPECT_TRUE(eventually([&] { return readFile(log).value_or("").find("www-data\n") != std::string::npos; }, 10s))
      << readFile(log).value_or("");

  const std::string blocked = fmt::format("www-data cannot use the folder {}: folder {} is not traversable by www-data",
                                          quote(closed.string()), quote(closed.string()));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"worker", "add", "shut", "--command", "id", "--dir", closed.string()},
        std::vector<std::string>{"cron", "add", "shut", "--command", "id", "--schedule", "@every 1m", "--dir",
                                 closed.string()}}) {
    r = d_.run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find(blocked), std::string::npos) << r.err;
  }
  auto saved = config::Load(d_.paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Workers.size(), 1u);
  EXPECT_TRUE(saved->Cron.empty());

  ASSERT_EQ(d_.run({"down"}).code, 0);
  stop();
}

TEST_F(JobsReal, CronJobRunsLogsAuditsAndKeepsItsSchedule) {
  config::Config cfg = d_.stackConfig();
  // An hourly job whose last run, as a previous daemon stored it, was an
  // hour ago less three seconds: this daemon continues that schedule.
  config::CronJob nightly;
  nightly.Name = "nightly";
  nightly.Command = {"echo", "kept"};
  nightly.Schedule = "hourly";
  nightly.Enabled = true;
  cfg.Cron.push_back(nightly);
  d_.writeConfig(cfg);
  ASSERT_TRUE(d_.paths.EnsureDirs());
  {
    auto db = store::Store::Open(d_.paths.DBFile());
    ASSERT_TRUE(db) << db.error().message();
    auto last = std::chrono::system_clock::now() - 1h + 3s;
    ASSERT_TRUE((*db)->SetSetting(std::string(agent::kCronLastRunKey) + "nightly", rfc3339(last)));
  }
  start();

  auto r = d_.run({"cron", "add", "tick", "--command", "id -u", "--schedule", "@every 1s"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added cron job \"tick\" (@every 1s).\n");
  const std::string uid = std::to_string(platform::lookupAccount("www-data")->uid);
  // Two runs: two headers, each with its output, appended in order.
  EXPECT_TRUE(eventually(
      [&] {
        auto log = cronLog("tick");
        auto second = log.find("\n=== tick run ", log.find("\n=== tick run ") + 1);
        return second != std::string::npos && log.find("\n" + uid + "\n", second) != std::string::npos;
      },
      20s))
      << cronLog("tick") << d_.output();
  EXPECT_TRUE(cronLog("tick").starts_with("\n=== tick run 20")) << cronLog("tick");
  EXPECT_TRUE(eventually([&] { return cronLog("nightly").find("\nkept\n") != std::string::npos; }, 20s)) << d_.output();

  r = d_.run({"cron", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME             SCHEDULE       ENABLED  COMMAND\n"
            "nightly          hourly         true     echo kept\n"
            "tick             @every 1s      true     id -u\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{"cron", "add", "tick", "--command", "true", "--schedule", "daily"},
       "error: cron job \"tick\" already exists\n"},
      {{"cron", "add", "fast", "--command", "true", "--schedule", "@every 500ms"},
       "error: cron \"fast\": schedule interval must be >= 1s\n"},
      {{"cron", "remove", "nosuch"}, "error: cron job \"nosuch\" not found\n"},
  };
  for (const auto& c : refused) {
    r = d_.run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  r = d_.run({"cron", "remove", "tick"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed cron job \"tick\".\n");
  // Nothing further starts once the job is gone (a run under way finishes).
  std::this_thread::sleep_for(1500ms);
  const std::string settled = cronLog("tick");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(cronLog("tick"), settled);

  ASSERT_EQ(d_.run({"down"}).code, 0);
  stop();

  auto db = store::Store::Open(d_.paths.DBFile());
  ASSERT_TRUE(db) << db.error().message();
  auto audits = (*db)->ListAudit(1000);
  ASSERT_TRUE(audits);
  int runs = 0;
  bool added = false, removed = false;
  for (const auto& e : *audits) {
    runs += e.Actor == "cron" && e.Action == "cron.run" && e.Detail == "tick";
    added |= e.Actor == "api" && e.Action == "cron.add" && e.Detail == "tick";
    removed |= e.Actor == "api" && e.Action == "cron.remove" && e.Detail == "tick";
  }
  EXPECT_GE(runs, 2);
  EXPECT_TRUE(added);
  EXPECT_TRUE(removed);
  // The nightly run moved its stored interval start forward.
  auto stored = (*db)->GetSetting(std::string(agent::kCronLastRunKey) + "nightly");
  ASSERT_TRUE(stored && *stored);
  auto at = parseRfc3339(**stored);
  ASSERT_TRUE(at);
  EXPECT_GT(*at, std::chrono::system_clock::now() - 5min);
}

}  // namespace
}  // namespace qova::cli::testing
