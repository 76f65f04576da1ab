// The nodes commands and the fleet rollouts: what each sends and its exact
// output.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "wire/codec.h"

namespace qova::cli::testing {
namespace {

// Each test scripts the daemon's replies with daemon_.on, passes one command line at a time to
// run(), and compares the printed text or the recorded request exactly. Column padding and the
// order of JSON keys are therefore part of what is checked. Requests pile up within a test, so
// after several runs the newest one is read with requests().back(). The reply below pairs a
// reachable node with one that lacks the local, profile, waf and components keys, so both full and
// sparse rows are covered.
const char* kTwoNodes = R"j({"nodes":[
  {"name":"local","url":"(this node)","local":true,"reachable":true,"running":true,"profile":"dev","waf":"off","sites":2,"components":"4/5 up"},
  {"name":"web1","url":"http://10.0.0.5:9444","group":"eu","reachable":false,"error":"cannot reach QOVA daemon (is `qova serve` running?): refused","running":false,"sites":0}]})j";

TEST_F(ClientCommand, NodesStatusTable) {
  daemon_.on("GET", "/api/nodes", {200, kTwoNodes});
  for (const char* word : {"status", "list", "ls"}) {
    auto r = run({"nodes", word});
    ASSERT_EQ(r.code, 0) << r.err;
    // A missing group prints as "-", but a missing profile or WAF mode stays blank, and the error
    // text takes the place of the components. "unreachable" has 11 characters in a column 9 wide,
    // so the rest of its row moves two places to the right.
    EXPECT_EQ(r.out,
              "NODE         GROUP        URL                        STATE     PROFILE  WAF    SITES   COMPONENTS\n"
              "local        -            (this node)                running   dev      off    2       4/5 up\n"
              "web1         eu           http://10.0.0.5:9444       unreachable                 0       cannot "
              "reach QOVA daemon (is `qova serve` running?): refused\n")
        << word;
  }
}

TEST_F(ClientCommand, NodesStatusJsonIsTheArrayAsTheDaemonWritesIt) {
  daemon_.on("GET", "/api/nodes", {200, kTwoNodes});
  auto r = run({"nodes", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = wire::Json::parse(r.out);
  // The output is the bare array without the "nodes" envelope. Keys the daemon left out must stay
  // out: filling in false or "" would make the two contains checks below fail.
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["local"], true);
  EXPECT_EQ(j[0]["components"], "4/5 up");
  EXPECT_FALSE(j[1].contains("local"));
  EXPECT_FALSE(j[1].contains("profile"));
  EXPECT_EQ(j[1]["group"], "eu");
}

TEST_F(ClientCommand, NodesAddTakesTheTokenFileTrimmedAndReportsTheGroup) {
  // The reply lists no nodes, so the name, URL and group in the confirmation can come only from
  // the arguments.
  daemon_.on("POST", "/api/nodes", {200, R"({"nodes":[]})"});
  qova::testing::writeText(home / "node-token", "  s3cret\n");
  auto r = run({"nodes", "add", "web1", "http://10.0.0.5:9444", "--token", "ignored", "--token-file",
                (home / "node-token").string(), "--group", "eu"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Registered node \"web1\" at http://10.0.0.5:9444 in group \"eu\".\n");
  // The file beats --token, and "  s3cret\n" is sent as "s3cret".
  EXPECT_EQ(daemon_.only().body, R"({"name":"web1","url":"http://10.0.0.5:9444","token":"s3cret","group":"eu"})");

  r = run({"nodes", "add", "web2", "http://w2", "--token", " raw "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Registered node \"web2\" at http://w2.\n");
  // A token given on the command line keeps its spaces, unlike one from a file. Without --group
  // the key is still sent, as "", while the printed line drops its group part.
  EXPECT_EQ(daemon_.requests().back().body, R"({"name":"web2","url":"http://w2","token":" raw ","group":""})");
}

TEST_F(ClientCommand, NodesAddWithAMissingTokenFileSendsNothing) {
  // A usable --token does not rescue a missing token file. The file has to be read before the
  // daemon is contacted, or the request list would not be empty.
  auto r = run({"nodes", "add", "web1", "http://w1", "--token", "t", "--token-file", (home / "nope").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
  EXPECT_TRUE(daemon_.requests().empty());
  r = run({"nodes", "add", "web1"});
  EXPECT_EQ(r.err, "error: accepts 2 arg(s), received 1\n");
}

TEST_F(ClientCommand, NodeActionsPrintTheDaemonsMessageOrItsRefusal) {
  for (const char* action : {"up", "down", "reload"}) {
    std::string path = std::string("/api/nodes/web1/") + action;
    // For "up" this builds {"message":"web1: up"}. The command prints that message as it stands,
    // plus a newline.
    daemon_.on("POST", path, {200, std::string(R"({"message":"web1: )") + action + "\"}"});
    auto r = run({"nodes", action, "web1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("web1: ") + action + "\n");
    EXPECT_EQ(daemon_.requests().back().path, path);
  }
  // On a failure status the daemon's own error text follows "error: "; the 502 itself is not
  // shown.
  daemon_.on("POST", "/api/nodes/ghost/up", {502, R"({"error":"unknown node \"ghost\""})"});
  auto r = run({"nodes", "up", "ghost"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown node \"ghost\"\n");
}

TEST_F(ClientCommand, NodesRemove) {
  daemon_.on("DELETE", "/api/nodes/web1", {200, R"({"ok":true})"});
  auto r = run({"nodes", "remove", "web1"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The reply carries no name, so the one printed is the argument.
  EXPECT_EQ(r.out, "Removed node \"web1\".\n");
}

TEST_F(ClientCommand, RolloutCommandsSendEveryKeyAndPrintTheRows) {
  // This one reply serves every row of the table below, so the printed rows stay the same while
  // only the request body changes.
  daemon_.on("POST", "/api/fleet/rollout", {200, R"({"results":[{"node":"local","ok":true,"message":"profile=prod"},
                                 {"node":"a-very-long-node-name","ok":false,"message":"invalid profile"}]})"});
  struct Row {
    std::vector<std::string> args;
    const char* body;
  };
  // Unused keys are sent as "" and not left out. Only update fills in a channel by default,
  // "latest", and --continue changes nothing but continue_on_error. The WAF mode "bogus" goes out
  // unchanged, so judging it is left to the daemon.
  for (const Row& row : {
           Row{{"fleet", "up"}, R"({"action":"up","value":"","channel":"","continue_on_error":false})"},
           Row{{"fleet", "down", "--continue"},
               R"({"action":"down","value":"","channel":"","continue_on_error":true})"},
           Row{{"fleet", "reload"}, R"({"action":"reload","value":"","channel":"","continue_on_error":false})"},
           Row{{"fleet", "waf", "bogus"}, R"({"action":"waf","value":"bogus","channel":"","continue_on_error":false})"},
           Row{{"fleet", "profile", "prod"},
               R"({"action":"profile","value":"prod","channel":"","continue_on_error":false})"},
           Row{{"fleet", "update", "php"},
               R"({"action":"update","value":"php","channel":"latest","continue_on_error":false})"},
           Row{{"fleet", "update", "php", "--channel", "lts", "--continue"},
               R"({"action":"update","value":"php","channel":"lts","continue_on_error":true})"},
           Row{{"fleet", "rollback", "nginx"},
               R"({"action":"rollback","value":"nginx","channel":"","continue_on_error":false})"},
       }) {
    auto r = run(row.args);
    // The exit code is 0 even though one node in the reply failed; the failure shows only as FAIL
    // in its row.
    ASSERT_EQ(r.code, 0) << r.err;
    // Names are padded to 14 characters. The 21-character name is printed whole and pushes its
    // result to the right.
    EXPECT_EQ(r.out, "  local          ok    profile=prod\n  a-very-long-node-name FAIL  invalid profile\n");
    EXPECT_EQ(daemon_.requests().back().body, row.body);
  }
  auto r = run({"fleet", "profile"});
  EXPECT_EQ(r.err, "error: accepts 1 arg(s), received 0\n");
}

}  // namespace
}  // namespace qova::cli::testing
