// The database servers as part of a real stack: Debian's PostgreSQL 15 and
// MariaDB 10.11 beside nginx and php-fpm, on free loopback ports in a 0755
// home, with every process's command line watched for the passwords.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "platform/account.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "secret_watch.h"
#include "stack_fixture.h"

namespace qova::dezuv {
namespace {

namespace fs = std::filesystem;
using testing::Stack;

// The first test reads back from /proc that the servers run as "postgres" and "mysql", and
// switching to other accounts needs root. Expand this before building a Stack, so that a machine
// lacking a program is dealt with before any folder or port is taken.
#define REQUIRE_DB_SERVERS()                                                                                        \
  QOVA_REQUIRE_ROOT();                                                                                              \
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl", "/usr/lib/postgresql/15/bin/postgres", "/usr/sbin/mariadbd", \
                        "mariadb-install-db", "mariadb-admin", "mariadb")

// Log lines of the orchestrator, kept for the test to read.
struct Lines {
  // Guards `all`: the logger may be called from another thread while the test is reading, so every
  // access in this struct takes the lock.
  std::mutex mu;
  std::vector<std::string> all;
  // The returned logger holds `this`, so the Lines object must outlive whatever logs through it.
  // The test declares it before the orchestrator, which is therefore destroyed first.
  Logger logger() {
    return Logger(
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          all.emplace_back(l);
        },
        LogLevel::Debug);
  }
  // The `name` attribute of every line with this message, in order.
  std::vector<std::string> names(const std::string& msg) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : all) {
      // The closing quote is part of the search, so a longer message that merely starts with `msg`
      // does not count.
      if (l.find("msg=\"" + msg + "\"") == std::string::npos) continue;
      auto at = l.find(" name=");
      // The 6 is the length of " name=". A line ending in `msg="component started" name=nginx`
      // yields "nginx"; a matching line without the attribute is left out.
      if (at != std::string::npos) out.push_back(fields(l.substr(at + 6)).at(0));
    }
    return out;
  }
  bool contains(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : all) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The arguments in cmdline and the entries in environ are separated by NUL bytes. Turning these
// into blanks lets callers search for an option and its value as one text, such as "-c
// shared_buffers=". A process that is already gone gives an empty string.
std::string procText(int pid, const std::string& file) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The real user id of a process, or -1.
int64_t procUid(int pid) {
  // The line reads "Uid:" followed by the real, effective, saved and filesystem ids, so field 1 is
  // the real one.
  for (const auto& line : split(procText(pid, "status"), "\n")) {
    if (line.starts_with("Uid:")) return std::stoll(fields(line).at(1));
  }
  return -1;
}

// Command lines of every process that names `text` (such as the home).
std::vector<std::string> processesNaming(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo", on which std::stoi would throw.
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process can end between the listing and this read. Its text is then empty and matches no
    // non-empty search.
    std::string cmd = procText(std::stoi(name), "cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(name + ": " + cmd);
  }
  return out;
}

// The pointer leads into the report's own component list, so it must not be used after that report
// is destroyed or assigned anew.
const ComponentReport* row(const Report& r, const std::string& name) {
  for (const auto& c : r.Components) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

void writeSecret(const fs::path& file, const std::string& text) {
  qova::testing::writeText(file, text);
  ::chmod(file.c_str(), 0600);
}

// A single stack goes through its whole life here, and the steps build on each other: fixed
// passwords, start, use of both servers, a look at the processes, a kill with recovery, the stop,
// and a search for leftovers.
TEST(DatabaseStack, BothServersRunFirstServeRequestsAndStopLast) {
  REQUIRE_DB_SERVERS();
  Stack st;
  st.cfg.Sites = {st.site("lean", "lean", "lean-ok")};
  st.cfg.Database.Enabled = true;
  st.cfg.Database.Engine = "mariadb";
  // MariaDB is listed first on purpose for the order check below: postgres must still start first,
  // so the start order cannot simply follow this list.
  st.cfg.Database.Engines = {"mariadb", "postgres"};
  st.cfg.Server.PostgresPort = qova::testing::freePort();
  st.cfg.Server.MariaDBPort = qova::testing::freePort();
  // Known passwords, so the watch knows what to look for.
  std::string pgPw = randomHexChars(20).value();
  std::string mariaPw = randomHexChars(20).value();
  // This password is written to no file by the test. It goes in through CreateRole, so it extends
  // the watch to the commands that manage roles.
  std::string rolePw = randomHexChars(16).value();
  // Both files must be in place before the orchestrator starts, as the servers are then set up
  // with these passwords. Info() is checked further down to hand the same ones back.
  writeSecret(fs::path(st.paths.Data) / "pg" / "superuser.pwd", pgPw);
  writeSecret(fs::path(st.paths.Data) / "mariadb" / "root.pwd", mariaPw);
  // Started before the orchestrator is made, so that creating the clusters and the first start are
  // watched too.
  database::testing::SecretWatch watch({pgPw, mariaPw, rolePw});

  Lines lines;
  auto made = Orchestrator::New(st.paths, st.cfg, lines.logger());
  ASSERT_TRUE(made) << made.error().message();
  // One star opens the result, the other the pointer inside it. `made` remains the owner and must
  // stay alive as long as `o` is used.
  auto& o = **made;

  auto up = o.Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(st.get("lean.test"), "lean-ok");
  // The database servers start before everything else, postgres first.
  auto started = lines.names("component started");
  // Fatal, because begin() + 2 below would run past the end of a shorter list.
  ASSERT_GE(started.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 2),
            (std::vector<std::string>{"postgres", "mariadb"}));
  EXPECT_EQ(started.back(), "nginx");

  // Each engine is handed out by name, and the default engine by none.
  auto pg = o.DBManager("postgres");
  ASSERT_TRUE(pg) << pg.error().message();
  EXPECT_EQ((*pg)->Engine(), "postgres");
  auto maria = o.DBManager("mariadb");
  ASSERT_TRUE(maria) << maria.error().message();
  EXPECT_EQ((*maria)->Engine(), "mariadb");
  auto def = o.DBManager("");
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->Engine(), "mariadb");

  // Both engines go through the same calls, so a difference between them shows up under the
  // engine's name in the message.
  for (auto* db : {pg->get(), maria->get()}) {
    ASSERT_TRUE(db->WaitReady(std::chrono::seconds(30))) << db->Engine();
    // The role comes first because the database is created with it as owner.
    auto role = db->CreateRole("shop_owner", rolePw);
    ASSERT_TRUE(role) << db->Engine() << ": " << role.error().message();
    auto madeDb = db->CreateDatabase("shop", "shop_owner");
    ASSERT_TRUE(madeDb) << db->Engine() << ": " << madeDb.error().message();
    auto list = db->ListDatabases();
    ASSERT_TRUE(list) << db->Engine() << ": " << list.error().message();
    EXPECT_NE(std::find(list->begin(), list->end(), "shop"), list->end()) << db->Engine();
    auto info = db->Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Host, "127.0.0.1");
    EXPECT_EQ(info->Password, db->Engine() == "postgres" ? pgPw : mariaPw);
  }
  auto pgInfo = (*pg)->Info();
  EXPECT_EQ(pgInfo->Port, st.cfg.Server.PostgresPort);
  EXPECT_EQ(pgInfo->DataDir, (fs::path(st.paths.Data) / "pgdata").string());
  EXPECT_EQ((*maria)->Info()->Port, st.cfg.Server.MariaDBPort);

  // Both run under their own accounts, sized to the machine.
  Report rep = o.Status();
  auto [res, rec] = o.Tuning();
  struct Want {
    const char* name;
    const char* account;
    std::string sizing;
  };
  // Both expectations are built from the same recommended size. If it were 256, postgres must show
  // "-c shared_buffers=256MB" and MariaDB "--innodb-buffer-pool-size=256M". The blank after -c is
  // a NUL byte that procText has replaced.
  for (const auto& w :
       {Want{"postgres", "postgres", fmt::format("-c shared_buffers={}MB", rec.PGSharedBuffersMB)},
        Want{"mariadb", "mysql", fmt::format("--innodb-buffer-pool-size={}M", rec.PGSharedBuffersMB)}}) {
    const auto* c = row(rep, w.name);
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->State, "running") << w.name;
    EXPECT_TRUE(c->Installed) << w.name;
    EXPECT_EQ(c->Version, "system") << w.name;
    ASSERT_GT(c->PID, 0) << w.name;
    auto account = platform::lookupAccount(w.account);
    ASSERT_TRUE(account) << w.account;
    // The uid is taken from the kernel, not from the report, so it shows the account really in
    // use.
    EXPECT_EQ(procUid(c->PID), account->uid) << w.name;
    EXPECT_NE(procText(c->PID, "cmdline").find(w.sizing), std::string::npos) << procText(c->PID, "cmdline");
  }

  // No password lies beside the running MariaDB: not in its environment,
  // and its init file was emptied once the password was in force.
  const int mariaPid = row(rep, "mariadb")->PID;
  EXPECT_EQ(procText(mariaPid, "environ").find("MYSQL_PWD"), std::string::npos);
  // The option shows that the server was given an init file, so the empty text found next is not
  // explained by the file having no part in the start.
  EXPECT_NE(procText(mariaPid, "cmdline").find("--init-file="), std::string::npos);
  EXPECT_EQ(qova::testing::readText(fs::path(st.paths.Data) / "mariadb" / "init.sql"), "");

  // A database server killed from outside is started again by the next up
  // of the running stack.
  const int pgPid = row(rep, "postgres")->PID;
  // SIGKILL cannot be caught, so postgres gets no chance to shut down cleanly and the next start
  // meets a data folder left in mid-use.
  ASSERT_EQ(::kill(pgPid, SIGKILL), 0);
  std::string state;
  // Waits at most 200 × 50 ms, about 10 seconds, for the orchestrator to notice the death. Calling
  // Up sooner could find the process still recorded as running.
  for (int i = 0; i < 200 && state != "failed"; ++i) {
    state = std::get<0>(o.ProcStatus("postgres"));
    if (state != "failed") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(state, "failed");
  auto again = o.Up(Context::background());
  ASSERT_TRUE(again) << again.error().message();
  auto [pg_state, pg_new_pid, pg_uptime] = o.ProcStatus("postgres");
  EXPECT_EQ(pg_state, "running");
  // A different pid shows that a new process was started and the old state not just relabelled.
  EXPECT_NE(pg_new_pid, pgPid);
  // This manager was handed out before the kill. It must still reach the new server, so callers
  // need not fetch another after a restart.
  EXPECT_TRUE((*pg)->WaitReady(std::chrono::seconds(30)));
  rep = o.Status();

  o.Down();
  EXPECT_FALSE(o.Running());
  // Stopped in reverse: the database servers last, postgres at the very end,
  // each by its own graceful stop command.
  auto stopped = lines.names("stopping component");
  ASSERT_GE(stopped.size(), 4u);
  EXPECT_EQ(stopped.front(), "nginx");
  EXPECT_EQ(std::vector<std::string>(stopped.end() - 2, stopped.end()),
            (std::vector<std::string>{"mariadb", "postgres"}));
  // The order of the stop lines does not tell how each stop went, so the log is also searched for
  // the messages of a stop that failed or took too long.
  EXPECT_FALSE(lines.contains("graceful stop command failed"));
  EXPECT_FALSE(lines.contains("did not stop in time"));
  for (const auto& c : o.Status().Components) EXPECT_NE(c.State, "running") << c.Name;

  // An exited child stays in the process table until it is waited for, so such remains are
  // collected before the children are listed.
  platform::reapOrphans();
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
  // Catches a server that has left this process's children but still names the stack's home on its
  // command line.
  EXPECT_EQ(processesNaming(st.home.path().string()), std::vector<std::string>{});
  for (int64_t port : {st.cfg.Server.PostgresPort, st.cfg.Server.MariaDBPort}) {
    EXPECT_FALSE(platform::dialTcp(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(500))) << port;
  }

  EXPECT_EQ(watch.stop(), std::vector<std::string>{});
  // Without at least one completed pass, the empty list above would prove nothing.
  EXPECT_GT(watch.passes(), 0);
  // The logger was made at Debug level, so the detailed lines are searched as well.
  for (const auto& secret : {pgPw, mariaPw, rolePw}) EXPECT_FALSE(lines.contains(secret));
}

// The error must come before the data folder is created, so a refused start leaves no half-made
// cluster for a later one to trip over. The whole message is compared because it tells the user
// which mode to set.
TEST(DatabaseStack, AClusterThatCannotBeMadeEndsTheStartBeforeAnythingRuns) {
  REQUIRE_DB_SERVERS();
  Stack st;
  st.cfg.Database.Enabled = true;
  st.cfg.Database.Engines = {"postgres"};
  st.cfg.Server.PostgresPort = qova::testing::freePort();
  // The cluster's account cannot reach its data folder.
  fs::permissions(st.paths.Data, fs::perms(0700));
  auto o = st.make();
  ASSERT_TRUE(o);
  auto up = o->Up(Context::background());
  ASSERT_FALSE(up);
  EXPECT_EQ(
      up.error().message(),
      fmt::format("init postgres: folder {} is not traversable by the account \"postgres\" (give it o+x, or mode 0755)",
                  st.paths.Data));
  EXPECT_FALSE(o->Running());
  EXPECT_FALSE(fs::exists(fs::path(st.paths.Data) / "pgdata"));
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
}

// Postgres is listed first and its version is left alone, while MariaDB asks for "0.1". That
// pgdata is missing afterwards shows that the lack of a build for one engine stops the start
// before the other's cluster is made.
TEST(DatabaseStack, AStartWithoutABuildForTheEngineStartsNothing) {
  REQUIRE_DB_SERVERS();
  Stack st;
  st.cfg.Database.Enabled = true;
  st.cfg.Database.Engines = {"postgres", "mariadb"};
  st.cfg.Server.MariaDBVersion = "0.1";
  auto o = st.make();
  ASSERT_TRUE(o);
  auto up = o->Up(Context::background());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), fmt::format("no mariadb build for \"0.1\" on {}/{}; this platform has: system "
                                              "(channels: latest)",
                                              platform::kOS, platform::kArch));
  EXPECT_FALSE(o->Running());
  EXPECT_FALSE(fs::exists(fs::path(st.paths.Data) / "pgdata"));
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qova::dezuv
