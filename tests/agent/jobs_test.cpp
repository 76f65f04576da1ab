// Workers and cron jobs in the live configuration: add, list, remove, what
// each refusal leaves unchanged and which changes restart the stack.
#include <gtest/gtest.h>

#include "jobs_fixture.h"

namespace qova::agent {
namespace {

using V = std::vector<std::string>;
using Jobs = testing::DaemonOnFakeStack;

TEST_F(Jobs, NothingDefinedListsTwoEmptyLists) {
  // Present and empty, never absent (null) in the reply.
  EXPECT_EQ(wire::encode(agent->listJobs()).dump(), R"({"cron":[],"workers":[]})");
}

// Follows a worker from add to removal, first on a stopped stack and then on a running one. The
// recorded calls tell the two apart. takeCalls() also empties the record, so each expectation
// covers just the operation before it.
TEST_F(Jobs, AddWorkerSavesAuditsAndRestartsOnlyARunningStack) {
  ASSERT_TRUE(agent->addWorker("queue", {"php", "artisan", "queue:work"}, "/srv", {"A=1"}, "php", ""));
  // The stack is stopped here, so the new configuration is handed over without a check, a down or
  // an up.
  EXPECT_EQ(stack_->takeCalls(), V{"set_config"});
  stack_->running = true;
  ASSERT_TRUE(agent->addWorker("mail", {"sendmail-loop"}, "", {}, "", ""));
  EXPECT_EQ(stack_->takeCalls(), (V{"check", "set_config", "down", "up"}));
  // Rows come newest first, so the second add, "mail", leads.
  EXPECT_EQ(audits(), (V{"api:worker.add:mail", "api:worker.add:queue"}));

  // Reads the file back instead of asking the daemon, which shows that the adds reached the disk.
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Workers.size(), 2u);
  // addWorker takes no enabled flag, yet the saved worker has Enabled set: an added worker starts
  // enabled.
  EXPECT_EQ(saved->Workers[0], (config::Worker{.Name = "queue",
                                               .Command = {"php", "artisan", "queue:work"},
                                               .Dir = "/srv",
                                               .Env = {"A=1"},
                                               .Runtime = "php",
                                               .Site = "",
                                               .Enabled = true}));

  // On a running stack a removal costs the same full sequence as an add: check, new configuration,
  // down, up.
  ASSERT_TRUE(agent->removeWorker("queue"));
  EXPECT_EQ(stack_->takeCalls(), (V{"check", "set_config", "down", "up"}));
  EXPECT_EQ(audits().front(), "api:worker.remove:queue");
  EXPECT_EQ(agent->snapshot().Workers.size(), 1u);
}

// Runs each refused operation against one daemon and compares the file, the audit, the stack calls
// and the live configuration with their state beforehand. As no case may change anything, the
// cases do not depend on their order.
TEST_F(Jobs, RefusedAddsChangeNothing) {
  // One worker and one cron job must exist first: the "taken" cases collide with them, and the
  // counts of 1 in the loop refer to them.
  ASSERT_TRUE(agent->addWorker("w", {"run"}, "", {}, "", ""));
  ASSERT_TRUE(agent->addCron("c", {"run"}, "hourly", "", {}, "", ""));
  stack_->running = true;
  // Throws away the calls recorded by the two adds, or the first case would find them and fail.
  stack_->takeCalls();
  // The whole text of the file is kept, so even a rewrite with the same meaning but another layout
  // would be noticed.
  const std::string before = file();
  const auto auditBefore = audits();
  struct Case {
    std::string name;
    std::function<Status()> op;
    // Empty when just the refusal matters; the loop then skips the comparison of the message.
    std::string want;
  };
  // The lambdas run later, one by one in the loop, so building this table touches nothing.
  std::vector<Case> cases = {
      {"no name", [&] { return agent->addWorker("", {"x"}, "", {}, "", ""); }, "worker name and command are required"},
      {"no command", [&] { return agent->addWorker("x", {}, "", {}, "", ""); }, "worker name and command are required"},
      {"taken", [&] { return agent->addWorker("w", {"x"}, "", {}, "", ""); }, "worker \"w\" already exists"},
      {"runtime", [&] { return agent->addWorker("p", {"x"}, "", {}, "perl", ""); },
       "worker \"p\": invalid runtime \"perl\" (want php|python|node|ruby)"},
      {"site", [&] { return agent->addWorker("s", {"x"}, "", {}, "", "nope"); }, "worker \"s\": unknown site \"nope\""},
      {"path name", [&] { return agent->addWorker("../x", {"x"}, "", {}, "", ""); },
       "worker \"../x\": invalid name \"../x\" (want letters, digits, '.', '_' or '-', starting with a letter or "
       "digit)"},
      {"dotted name", [&] { return agent->addWorker("a..b", {"x"}, "", {}, "", ""); },
       "worker \"a..b\": invalid name \"a..b\" (\"..\" is not allowed in a worker or cron job name)"},
      {"cron dotted name", [&] { return agent->addCron("x..", {"x"}, "hourly", "", {}, "", ""); },
       "cron \"x..\": invalid name \"x..\" (\"..\" is not allowed in a worker or cron job name)"},
      {"cron no command", [&] { return agent->addCron("x", {}, "hourly", "", {}, "", ""); },
       "cron name and command are required"},
      {"cron taken", [&] { return agent->addCron("c", {"x"}, "daily", "", {}, "", ""); },
       "cron job \"c\" already exists"},
      {"cron schedule", [&] { return agent->addCron("b", {"x"}, "sometimes", "", {}, "", ""); }, ""},
      {"cron path name", [&] { return agent->addCron(".hidden", {"x"}, "hourly", "", {}, "", ""); }, ""},
      {"remove worker", [&] { return agent->removeWorker("gone"); }, "worker \"gone\" not found"},
      {"remove cron", [&] { return agent->removeCron("gone"); }, "cron job \"gone\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    // Stops the test at the first operation that is accepted, as there is no error to read then
    // and the later cases would start from a changed configuration.
    ASSERT_FALSE(st);
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(file(), before);
    EXPECT_EQ(audits(), auditBefore);
    // Not even a "check" is recorded although the stack runs: these refusals come before the
    // servers are asked to test a configuration.
    EXPECT_TRUE(stack_->takeCalls().empty());
    EXPECT_EQ(agent->snapshot().Workers.size(), 1u);
    EXPECT_EQ(agent->snapshot().Cron.size(), 1u);
  }
  // Repeats the bad schedule, whose full message the table leaves open, to pin just its beginning:
  // the job's name must be in front. No job "b" exists, since the earlier attempt was refused.
  auto bad = agent->addCron("b", {"x"}, "sometimes", "", {}, "", "");
  EXPECT_TRUE(bad.error().message().starts_with("cron \"b\": ")) << bad.error().message();
}

TEST_F(Jobs, CronChangesNeverRestartTheStack) {
  stack_->running = true;
  // The schedule has a space on either side and is still accepted.
  ASSERT_TRUE(agent->addCron("sweep", {"php", "artisan", "schedule:run"}, " minutely ", "", {}, "php", ""));
  ASSERT_TRUE(agent->removeCron("sweep"));
  // Each save is tested by the servers first; nothing is restarted.
  EXPECT_EQ(stack_->takeCalls(), (V{"check", "check"}));
  EXPECT_EQ(audits(), (V{"api:cron.remove:sweep", "api:cron.add:sweep"}));
}

TEST_F(Jobs, ListShowsEachWorkersProcessAndDisabledOnesAsDisabled) {
  // The SECRET values here and in the cron job are planted so that the exact JSON comparison below
  // fails if an environment ever shows up in the list.
  ASSERT_TRUE(agent->addWorker("a", {"run", "a"}, "/a", {"SECRET=1"}, "node", ""));
  ASSERT_TRUE(agent->addWorker("b", {"run"}, "", {}, "", ""));
  ASSERT_TRUE(agent->addCron("c", {"tick"}, "@every 5m", "/c", {"SECRET=2"}, "python", ""));
  {
    // Works on a copy of the live configuration. Index 1 is worker "b", as workers keep the order
    // in which they were added.
    auto cfg = agent->snapshot();
    cfg.Workers[1].Enabled = false;
    ASSERT_TRUE(config::Save(paths.ConfigFile(), cfg));
  }
  // The daemon reads its own live copy; disable through a fresh daemon.
  auto cfg = config::Load(paths.ConfigFile());
  ASSERT_TRUE(cfg);
  // The second daemon shares the store and the fake stack with the first, so the process states
  // set below are what it sees when it lists.
  auto fresh = Agent::New(*db, Logger::discard(), *cfg, paths, std::make_unique<testing::FakeOrchestrator>(stack_));
  ASSERT_TRUE(fresh);
  stack_->procs["worker-a"] = {"running", 4242, "1m5s"};
  // The stack reports "b" as failed, but the expected state is "disabled", with no pid or uptime.
  // Its empty dir and runtime are left out of the JSON as well, while "a" shows all of these
  // fields.
  stack_->procs["worker-b"] = {"failed", 0, ""};
  // Configuration order; the environment is never carried; a disabled
  // worker is "disabled" whatever the stack says.
  EXPECT_EQ(wire::encode((*fresh)->listJobs()).dump(),
            R"({"cron":[{"name":"c","command":["tick"],"schedule":"@every 5m","dir":"/c","runtime":"python",)"
            R"("enabled":true}],"workers":[{"name":"a","command":["run","a"],"dir":"/a","runtime":"node",)"
            R"("enabled":true,"state":"running","pid":4242,"uptime":"1m5s"},{"name":"b","command":["run"],)"
            R"("enabled":false,"state":"disabled"}]})");
}

}  // namespace
}  // namespace qova::agent
