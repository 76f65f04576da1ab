// logs, audit and auth: the request each sends and its exact output.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Canned JSON goes in through daemon_, a command runs, and its text is compared whole; the
// recorded requests are then checked for target, body or bearer token where the test is about
// them. This reply and kTwoLinesText are a matched pair used by both search and trace, so the two
// commands must print entries alike, and a change to one constant needs the same change in the
// other. Later tests feed in null lists, missing fields and control characters to fix how the
// printers cope with them.
constexpr const char* kTwoLines = R"({"entries":[
  {"id":7,"ts":"2026-12-14T18:36:12+00:00","component":"nginx","stream":"access","level":"",
   "request_id":"0123456789abcdef0123456789abcdef","status":200,"method":"GET","host":"a.test","uri":"/x?y=1",
   "message":""},
  {"id":8,"ts":"2026-12-14T18:36:13+00:00","component":"php","stream":"error","level":"error","request_id":"",
   "status":0,"method":"","host":"","uri":"","message":"PHP Warning: boom"}]})";

// The 32-character request id is cut to its first 12. The second entry has status 0 and an empty
// request id, and both are left out of its line rather than printed as zero or blank.
constexpr const char* kTwoLinesText =
    "2026-12-14T18:36:12+00:00 nginx   access 200 req=0123456789ab  /x?y=1\n"
    "2026-12-14T18:36:13+00:00 php     error   PHP Warning: boom\n";

TEST_F(ClientCommand, LogsSearchSendsItsFlagsAndPrintsLines) {
  // Without --limit the command asks for 50; a limit of 0 drops the parameter but leaves the bare
  // "?". Parameters go out in the order component, level, limit, q, whatever the order of the
  // flags, and "a b&c" is encoded as a+b%26c so that the ampersand does not start a new parameter.
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"logs", "search"}, "/api/logs/search?limit=50"},
      {{"logs", "search", "--limit", "0"}, "/api/logs/search?"},
      {{"logs", "search", "--q", "a b&c", "--component", "nginx", "--level", "error", "--limit", "3"},
       "/api/logs/search?component=nginx&level=error&limit=3&q=a+b%26c"},
  };
  for (const auto& c : cases) {
    daemon_.on("GET", c.target, {200, kTwoLines});
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kTwoLinesText) << c.target;
  }
  auto reqs = daemon_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Requests are recorded in the order sent, so the index pairs each one with its case.
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].target, cases[i].target);
}

TEST_F(ClientCommand, LogsSearchWithoutEntries) {
  // A null list and an empty one must both read as no matches, with exit code 0.
  for (const char* body : {R"({"entries":null})", R"({"entries":[]})"}) {
    daemon_.on("GET", "/api/logs/search?limit=50", {200, body});
    auto r = run({"logs", "search"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "(no matching log entries)\n");
  }
}

// A logged URI comes from any client on the internet: nothing in it may
// reach the terminal as a control sequence.
TEST_F(ClientCommand, LogPrintersReplaceControlCharacters) {
  daemon_.on("GET", "/api/logs/search?limit=50",
             {200, R"({"entries":[{"id":1,"ts":"t","component":"nginx","stream":"access","status":404,)"
                   R"("uri":"/\u001b[2J\u0007x\u009bq","message":"a\r\nb"}]})"});
  auto r = run({"logs", "search"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "t                    nginx   access 404  /\\x1b[2J\\x07x\\u009bq  a\\x0d\\x0ab\n");
}

TEST_F(ClientCommand, LogsTrace) {
  // The slash in the id is sent as %2F so that the id stays one path segment.
  daemon_.on("GET", "/api/logs/request/abc%2F1", {200, kTwoLines});
  auto r = run({"logs", "trace", "abc/1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kTwoLinesText);

  daemon_.on("GET", "/api/logs/request/none", {200, R"({"entries":null})"});
  r = run({"logs", "trace", "none"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "(no entries for that request id)\n");

  for (std::vector<std::string> args : {std::vector<std::string>{"logs", "trace"}, {"logs", "trace", "a", "b"}}) {
    r = run(args);
    EXPECT_EQ(r.code, 1);
    // Taking off the words "logs" and "trace" leaves the number of ids given: 0 for the first case
    // and 2 for the second.
    EXPECT_EQ(r.err, fmt::format("error: accepts 1 arg(s), received {}\n", args.size() - 2));
  }
  // Still the two requests from above: a wrong argument count is refused before anything is sent.
  EXPECT_EQ(daemon_.requests().size(), 2u);
}

TEST_F(ClientCommand, LogsErrorsAreTheDaemons) {
  daemon_.on("GET", "/api/logs/search?limit=50", {500, R"({"error":"search logs: database is locked"})"});
  auto r = run({"logs", "search"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: search logs: database is locked\n");
}

TEST_F(ClientCommand, AuditTable) {
  daemon_.on(
      "GET", "/api/audit?limit=50",
      {200, R"({"entries":[{"id":2,"ts":"2024-03-05T07:09:11Z","actor":"api","action":"site.add","detail":"blog"},)"
            R"({"id":1,"ts":"2024-03-05T07:09:10Z","actor":"fleet-controller","action":"profile.set"}]})"});
  auto r = run({"audit"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The trailing Z of the timestamp is not printed. An actor longer than its column pushes the
  // rest of the row right, and the entry without a detail keeps its padding, hence the spaces
  // before the newline.
  EXPECT_EQ(r.out,
            "TIME                 ACTOR    ACTION                 DETAIL\n"
            "2024-03-05T07:09:11  api      site.add               blog\n"
            "2024-03-05T07:09:10  fleet-controller profile.set            \n");

  // Here a limit of 0 removes the whole query, with no "?" left behind, unlike logs search.
  daemon_.on("GET", "/api/audit", {200, R"({"entries":null})"});
  r = run({"audit", "--limit", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "(no audit entries yet)\n");
  EXPECT_EQ(daemon_.requests().back().target, "/api/audit");
}

TEST_F(ClientCommand, AuthStatus) {
  // The user is shown only when authenticated, and the 2FA line only for the reply that carries
  // totp_enabled.
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {R"({"authenticated":true,"setup_required":false,"user":"local"})",
       "setup required: false\nauthenticated:  true (local)\n"},
      {R"({"authenticated":true,"setup_required":false,"user":"admin","totp_enabled":true})",
       "setup required: false\nauthenticated:  true (admin)\n2FA enabled:    true\n"},
      {R"({"authenticated":false,"setup_required":true,"user":""})", "setup required: true\nauthenticated:  false\n"},
  };
  for (const auto& c : cases) {
    daemon_.on("GET", "/api/auth/status", {200, c.reply});
    auto r = run({"auth", "status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
  EXPECT_EQ(daemon_.requests().front().header("authorization"), "Bearer " + kToken);
}

TEST_F(ClientCommand, AuthSetupAndResetSendTheAccount) {
  daemon_.on("POST", "/api/auth/setup", {201, R"({"status":"ok"})"});
  daemon_.on("POST", "/api/auth/reset", {200, R"({"status":"ok"})"});
  auto setup = run({"auth", "setup", "--user", "admin", "--password", "correct horse"});
  EXPECT_EQ(setup.code, 0) << setup.err;
  EXPECT_EQ(setup.out, "Created panel admin \"admin\". Log in at the panel.\n");
  // The extra word after the flags is accepted and has no effect. The quote in the user name is
  // escaped separately in the message and in the JSON body.
  auto reset = run({"auth", "reset", "--user", "ops\"x", "--password", "battery staple", "ignored"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out, "Set password for panel user \"ops\\\"x\".\n");
  auto reqs = daemon_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"username":"admin","password":"correct horse"})");
  EXPECT_EQ(reqs[1].body, R"({"username":"ops\"x","password":"battery staple"})");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + kToken);
}

TEST_F(ClientCommand, AuthSetupAndResetNeedBothFlags) {
  // An empty --user counts as missing, just like a flag that was not given.
  for (std::vector<std::string> args : {std::vector<std::string>{"auth", "setup", "--user", "admin"},
                                        {"auth", "reset", "--password", "longenough"},
                                        {"auth", "setup", "--user", "", "--password", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: --user and --password are required\n");
  }
  EXPECT_TRUE(daemon_.requests().empty());

  // The length rule is the daemon's: the client sends the seven-character password and prints the
  // refusal it gets back.
  daemon_.on("POST", "/api/auth/setup", {400, R"({"error":"password must be at least 8 characters"})"});
  auto r = run({"auth", "setup", "--user", "admin", "--password", "seven77"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: password must be at least 8 characters\n");
}

}  // namespace
}  // namespace qova::cli::testing
