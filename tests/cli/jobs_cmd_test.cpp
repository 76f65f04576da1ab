// worker and cron: what each subcommand sends, its exact output, and the
// checks that refuse before anything is sent.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Each test scripts replies on daemon_ with on(), passes one command line to run(), and compares
// the exit code and printed text, plus the recorded request where the body or the count matters.
// Calling on() again for the same method and path changes the answer in mid-test, so the order of
// on() and run() counts. The worker and cron lists both read GET /api/workers, and each prints its
// own array from that reply. Output is compared to the last space, so a change to a column width
// or a message must be made here too.
const qova::testing::Canned kOk{200, R"({"ok":true})"};

TEST_F(ClientCommand, WorkerAddSplitsTheCommandAndSendsEveryKey) {
  daemon_.on("POST", "/api/workers", kOk);
  // The command is split on runs of whitespace: the double space and the tab each separate two
  // words, giving four words and no empty one. The comma in B=2,3 does not split that value; only
  // a repeated --env adds an entry.
  auto r = run({"worker", "add", "queue", "--command", "php  artisan\tqueue:work --tries=3", "--env", "A=1", "--env",
                "B=2,3", "--dir", "/srv/app", "--runtime", "php", "--site", "shop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added worker \"queue\". Run `qova up` (or `qova reload`/restart) to start it.\n");
  // The body is compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(daemon_.only().body,
            R"({"name":"queue","command":["php","artisan","queue:work","--tries=3"],"dir":"/srv/app",)"
            R"("env":["A=1","B=2,3"],"runtime":"php","site":"shop"})");
}

TEST_F(ClientCommand, JobAddSendsQuotesAsTextAndNoEnvAsNull) {
  daemon_.on("POST", "/api/cron", kOk);
  // Quotes do not group words: 'echo hi' is sent as two words that keep their quote marks, four
  // words in all. The schedule keeps its outer spaces both in the request and in the message.
  auto r = run({"cron", "add", "tick", "--command", "sh -c 'echo hi'", "--schedule", "  hourly "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added cron job \"tick\" (  hourly ).\n");
  EXPECT_EQ(daemon_.only().body,
            R"({"name":"tick","command":["sh","-c","'echo","hi'"],"schedule":"  hourly ","dir":"","env":null,)"
            R"("runtime":"","site":""})");
}

TEST_F(ClientCommand, JobAddRefusesBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A command or schedule made only of whitespace counts as missing. For cron one message names
  // both flags, whichever of them is absent.
  const Case cases[] = {
      {{"worker", "add", "q"}, "error: --command is required\n"},
      {{"worker", "add", "q", "--command", "  \t "}, "error: --command is required\n"},
      {{"cron", "add", "c", "--command", "tick"}, "error: --command and --schedule are required\n"},
      {{"cron", "add", "c", "--schedule", "hourly"}, "error: --command and --schedule are required\n"},
      {{"cron", "add", "c", "--command", "tick", "--schedule", " "}, "error: --command and --schedule are required\n"},
      {{"worker", "add", "--command", "x"}, "error: accepts 1 arg(s), received 0\n"},
      {{"cron", "remove", "a", "b"}, "error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, so a request sent by any row above fails the test.
  EXPECT_TRUE(daemon_.requests().empty());
}

TEST_F(ClientCommand, WorkerListTableAndItsAlias) {
  daemon_.on("GET", "/api/workers",
             {200, R"({"cron":[],"workers":[)"
                   R"({"name":"queue","command":["php","artisan","queue:work"],"enabled":true,"state":"running",)"
                   R"("pid":4242,"uptime":"1h2m3s"},)"
                   R"({"name":"mailer","command":["send"],"enabled":true,"state":"stopped"},)"
                   R"({"name":"a-very-long-worker-name","command":["x"],"enabled":false,"state":"disabled"}]})"});
  // Columns are padded but never cut: the 23-character name overflows its 16-character column and
  // pushes the rest of its row to the right. A missing pid prints as blanks, a missing uptime as
  // "-".
  const std::string want =
      "NAME             STATE     PID      UPTIME    COMMAND\n"
      "queue            running   4242     1h2m3s    php artisan queue:work\n"
      "mailer           stopped            -         send\n"
      "a-very-long-worker-name disabled           -         x\n";
  for (const char* sub : {"list", "ls"}) {
    auto r = run({"worker", sub});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << sub;
  }
  // The reply still holds a cron job, so this also shows that cron entries do not count as
  // workers.
  daemon_.on("GET", "/api/workers",
             {200, R"({"cron":[{"name":"c","command":["x"],"schedule":"daily"}],"workers":[]})"});
  EXPECT_EQ(run({"worker", "list"}).out, "(no workers)\n");
}

TEST_F(ClientCommand, CronListTableAndItsAlias) {
  // A null workers array must not upset the cron list, and a disabled job is still listed.
  daemon_.on("GET", "/api/workers",
             {200, R"({"cron":[{"name":"backup","command":["php","artisan","schedule:run"],"schedule":"@every 5m",)"
                   R"("enabled":true},{"name":"off","command":["x"],"schedule":"daily","enabled":false}],)"
                   R"("workers":null})"});
  const std::string want =
      "NAME             SCHEDULE       ENABLED  COMMAND\n"
      "backup           @every 5m      true     php artisan schedule:run\n"
      "off              daily          false    x\n";
  for (const char* sub : {"list", "ls"}) {
    auto r = run({"cron", sub});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << sub;
  }
  daemon_.on("GET", "/api/workers", {200, R"({"cron":[],"workers":[]})"});
  EXPECT_EQ(run({"cron", "ls"}).out, "(no cron jobs)\n");
}

TEST_F(ClientCommand, JobRemoveNamesTheJobInThePath) {
  daemon_.on("DELETE", "/api/workers/queue", kOk);
  // The space in the name is sent as %20 in the path, while the message prints the name as typed.
  daemon_.on("DELETE", "/api/cron/night%20run", kOk);
  EXPECT_EQ(run({"worker", "remove", "queue"}).out, "Removed worker \"queue\".\n");
  EXPECT_EQ(run({"cron", "remove", "night run"}).out, "Removed cron job \"night run\".\n");
  ASSERT_EQ(daemon_.requests().size(), 2u);
}

TEST_F(ClientCommand, JobErrorsAreTheDaemons) {
  daemon_.on("POST", "/api/workers", {400, R"({"error":"worker \"queue\" already exists"})"});
  daemon_.on("DELETE", "/api/cron/gone", {400, R"({"error":"cron job \"gone\" not found"})"});
  // This reply is not JSON, so the message is built from the status and the raw body; the two 400
  // replies print their error field alone.
  daemon_.on("GET", "/api/workers", {502, "bad gateway", "text/plain"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"worker", "add", "queue", "--command", "run"}, "error: worker \"queue\" already exists\n"},
      {{"cron", "remove", "gone"}, "error: cron job \"gone\" not found\n"},
      {{"cron", "list"}, "error: HTTP 502: bad gateway\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace qova::cli::testing
