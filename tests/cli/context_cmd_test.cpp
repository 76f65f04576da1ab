// context: the document's keys and their order, each section dropped alone
// when its request fails, the hints, and what must never appear in it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

using Json = nlohmann::ordered_json;
using qova::testing::Canned;

// These nine keys open the document whether or not the daemon answers, so each full key list
// expected below starts with them. The lists are compared as vectors, which makes a change of
// order fail as well as a missing key.
const std::vector<std::string> kLocalKeys = {"version", "os",       "arch",      "home",          "config_file",
                                             "log_dir", "data_dir", "panel_url", "api_token_path"};

const std::string kHintHandbook = "run `qova handbook` for the operating rules before changing anything";
// Expected as the third hint when the status request gets no answer or fails with something other
// than a refused token.
const std::string kHintUnreachable =
    "daemon unreachable — start it with `qova serve` (or the OS service); only paths are reported";

// dbInfo() puts this in its replies as the superuser password, and context() then searches the
// printed text for it.
const std::string kSecret = "s3cret-superuser-password";

// Relies on ordered_json, which keeps the keys as they stand in the text; plain nlohmann::json
// would sort them and the order checks would lose their meaning.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Takes the first list by value, so the shared constant stays unchanged. With kLocalKeys and three
// more names the result has twelve keys.
std::vector<std::string> with(std::vector<std::string> keys, const std::vector<std::string>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

// Tests set the canned replies on daemon_, call context(), and then check the parsed document or
// the raw text left in `out`. Most start from plainDaemon() and replace single replies afterwards,
// so the plain set has to be registered first.
class ContextCommand : public ClientCommand {
 protected:
  // Runs `qova context`, which must succeed with a JSON document.
  Json context() {
    // The two extra words are passed on each call to show that positional arguments neither fail
    // the command nor print an error.
    auto r = run({"context", "ignored", "words"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    out = r.out;
    EXPECT_TRUE(out.ends_with("}\n")) << out;
    // The secrets are searched for in the raw text, so they are found under whatever key they
    // might appear.
    EXPECT_EQ(out.find(kSecret), std::string::npos) << "a password in:\n" << out;
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the token in:\n" << out;
    return Json::parse(out);
  }
  std::string data() const { return paths.Data; }

  // A daemon with a stopped stack and nothing enabled.
  void plainDaemon() {
    // Empty values and null lists are used here on purpose: an empty waf, no components and no
    // sites must leave their keys out, and null must be handled like an empty list.
    daemon_.on("GET", "/api/status", {200, R"({"running":false,"profile":"dev","waf":"","components":[],"sites":[]})"});
    daemon_.on("GET", "/api/db/engines", {200, R"({"default":"postgres","enabled":null})"});
    daemon_.on("GET", "/api/redis/info", {200, R"({"enabled":false,"host":"127.0.0.1","port":6379})"});
    daemon_.on("GET", "/api/workers", {200, R"({"cron":null,"workers":null})"});
    daemon_.on("GET", "/api/fleet/leader",
               {200, R"({"id":"c1","priority":0,"role":"leader","term":3,"leader_id":"c1","members":null})"});
  }
  // The doubled braces are fmt escapes for single ones. The reply carries superuser, password and
  // data_dir, none of which may reach the document.
  std::string dbInfo(const std::string& engine, int port) {
    return fmt::format(R"({{"engine":"{}","host":"127.0.0.1","port":{},"superuser":"root","password":"{}",)"
                       R"("data_dir":"/x"}})",
                       engine, port, kSecret);
  }

  std::string out;
};

TEST_F(ContextCommand, UnreachableDaemonLeavesTheLocalFacts) {
  // A port just found free has no listener, so the connection itself fails, unlike the error
  // replies in the next test.
  writeListen(fmt::format("127.0.0.1:{}", qova::testing::freePort()));
  Json j = context();
  EXPECT_EQ(keysOf(j), with(kLocalKeys, {"daemon_reachable", "running", "hints"}));
  EXPECT_EQ(j["home"], home.path().string());
  EXPECT_EQ(j["config_file"], paths.ConfigFile());
  EXPECT_EQ(j["api_token_path"], data() + "/api-token");
  EXPECT_EQ(j["daemon_reachable"], false);
  EXPECT_EQ(j["running"], false);
  ASSERT_EQ(j["hints"].size(), 3u);
  EXPECT_EQ(j["hints"][0], kHintHandbook);
  EXPECT_EQ(j["hints"][2], kHintUnreachable);
}

// A daemon that answers but refuses the token is reported as such, not as
// one to start; a daemon that fails otherwise counts as unreachable.
TEST_F(ContextCommand, FailedStatusNamesItsCause) {
  struct Case {
    Canned reply;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {{401, R"({"error":"unauthorized"})"}, "daemon answered but refused the API token"},
      {{500, R"({"error":"boom"})"}, kHintUnreachable},
  };
  for (const auto& c : cases) {
    daemon_.on("GET", "/api/status", c.reply);
    Json j = context();
    EXPECT_EQ(keysOf(j), with(kLocalKeys, {"daemon_reachable", "running", "hints"}));
    ASSERT_EQ(j["hints"].size(), 3u);
    EXPECT_TRUE(j["hints"][2].get<std::string>().starts_with(c.hint)) << j["hints"][2];
  }
  // The two cases make one status request each, so a total of two proves that no section was
  // requested after either failure.
  EXPECT_EQ(daemon_.requests().size(), cases.size()) << "nothing is asked after a failed status";
}

TEST_F(ContextCommand, ConfigurationThatDoesNotLoadIsNamedAndNoAddressGuessed) {
  // The unclosed bracket is invalid YAML. The canned daemon is up all the same, so the empty
  // request list below shows that no address was tried.
  qova::testing::writeText(paths.ConfigFile(), "panel: [unclosed\n");
  Json j = context();
  EXPECT_EQ(j["panel_url"], "");
  ASSERT_EQ(j["hints"].size(), 3u);
  EXPECT_TRUE(j["hints"][2].get<std::string>().starts_with("qova.yaml does not load (")) << j["hints"][2];
  EXPECT_TRUE(daemon_.requests().empty());
}

TEST_F(ContextCommand, RunningDaemonWithNothingEnabled) {
  plainDaemon();
  Json j = context();
  EXPECT_EQ(keysOf(j), with(kLocalKeys, {"daemon_reachable", "running", "profile", "database", "fleet", "hints"}));
  EXPECT_EQ(j["daemon_reachable"], true);
  EXPECT_EQ(j["panel_url"], daemon_.base());
  EXPECT_EQ(j["profile"], "dev");
  // With no engine enabled the database key stays and says so, while redis, workers and cron
  // disappear altogether.
  EXPECT_EQ(j["database"].dump(), R"({"enabled":false})");
  // A null member list counts as 0, and the id and priority of the reply are not passed on.
  EXPECT_EQ(j["fleet"].dump(), R"({"role":"leader","term":3,"leader_id":"c1","members":0})");
  EXPECT_EQ(j["hints"].size(), 2u);
}

TEST_F(ContextCommand, EveryDaemonSectionInOrder) {
  plainDaemon();
  daemon_.on("GET", "/api/status",
             {200, R"({"running":true,"profile":"prod","waf":"block",)"
                   R"("components":[{"name":"nginx","installed":true,"state":"running"}],)"
                   R"("sites":[{"name":"shop","domains":["shop.test"],"engine":"lean","tls":"off","enabled":true}]})"});
  // The default engine is listed second, so `database` can equal databases[1] only if the default
  // is looked up by name and not taken from the front.
  daemon_.on("GET", "/api/db/engines", {200, R"({"default":"mariadb","enabled":["postgres","mariadb"]})"});
  daemon_.on("GET", "/api/db/info?engine=postgres", {200, dbInfo("postgres", 5432)});
  daemon_.on("GET", "/api/db/info?engine=mariadb", {200, dbInfo("mariadb", 3306)});
  daemon_.on("GET", "/api/redis/info", {200, R"({"enabled":true,"host":"127.0.0.1","port":6379})"});
  daemon_.on("GET", "/api/workers",
             {200, R"({"cron":[{"name":"tick","command":["true"],"schedule":"hourly","enabled":true}],)"
                   R"("workers":[{"name":"q","command":["<x>","&","y"],"enabled":true,"state":"running"}]})"});
  daemon_.on("GET", "/api/fleet/leader",
             {200, R"({"role":"follower","term":7,"leader_id":"","members":[{"id":"a"},{"id":"b"}]})"});
  Json j = context();
  EXPECT_EQ(keysOf(j), with(kLocalKeys, {"daemon_reachable", "running", "profile", "waf", "components", "sites",
                                         "database", "databases", "redis", "workers", "cron", "fleet", "hints"}));
  // The reply gives only name, installed and state, yet all seven keys must be present.
  EXPECT_EQ(keysOf(j["components"][0]),
            (std::vector<std::string>{"name", "installed", "version", "state", "pid", "uptime", "error"}));
  EXPECT_EQ(keysOf(j["sites"][0]), (std::vector<std::string>{"name", "domains", "engine", "tls", "enabled"}));
  ASSERT_EQ(j["databases"].size(), 2u);
  EXPECT_EQ(j["databases"][0].dump(), fmt::format(R"({{"enabled":true,"engine":"postgres","host":"127.0.0.1",)"
                                                  R"("port":5432,"password_path":"{}/pg/superuser.pwd"}})",
                                                  data()));
  EXPECT_EQ(j["databases"][1]["password_path"], data() + "/mariadb/root.pwd");
  EXPECT_EQ(j["database"], j["databases"][1]);
  EXPECT_EQ(j["redis"].dump(), R"({"enabled":true,"host":"127.0.0.1","port":6379})");
  // The empty leader_id is left out, and the two members are reduced to their number.
  EXPECT_EQ(j["fleet"].dump(), R"({"role":"follower","term":7,"members":2})");
  EXPECT_EQ(j["workers"][0]["command"].dump(), R"(["<x>","&","y"])");
  EXPECT_NE(out.find(R"("\u003cx\u003e",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("\u0026",)"), std::string::npos) << out;
  EXPECT_EQ(out.find("<x>"), std::string::npos) << out;

  std::vector<std::string> asked;
  for (const auto& r : daemon_.requests()) asked.push_back(r.target);
  // Pins the whole sequence: status first, then one info request for each enabled engine in the
  // order of the engine list.
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/status", "/api/db/engines", "/api/db/info?engine=postgres",
                                             "/api/db/info?engine=mariadb", "/api/redis/info", "/api/workers",
                                             "/api/fleet/leader"}));
}

// Each failed request drops its own section only.
TEST_F(ContextCommand, FailedSectionsAreLeftOut) {
  plainDaemon();
  const Canned refused{500, R"({"error":"boom"})"};
  daemon_.on("GET", "/api/db/engines", {200, R"({"default":"mariadb","enabled":["postgres","mariadb"]})"});
  daemon_.on("GET", "/api/db/info?engine=postgres", {200, dbInfo("postgres", 5432)});
  // The default engine is the one that fails, so `database` must be missing and not filled from
  // postgres, which stays alone in `databases`.
  daemon_.on("GET", "/api/db/info?engine=mariadb", refused);
  daemon_.on("GET", "/api/redis/info", refused);
  daemon_.on("GET", "/api/workers", refused);
  daemon_.on("GET", "/api/fleet/leader", refused);
  Json j = context();
  EXPECT_EQ(keysOf(j), with(kLocalKeys, {"daemon_reachable", "running", "profile", "databases", "hints"}));
  EXPECT_EQ(j["databases"].size(), 1u);
  EXPECT_EQ(j["databases"][0]["engine"], "postgres");

  // When the engine list itself fails, the document reads as if no engine were enabled: `database`
  // remains with enabled false and `databases` is gone.
  daemon_.on("GET", "/api/db/engines", refused);
  j = context();
  EXPECT_EQ(j["database"].dump(), R"({"enabled":false})");
  EXPECT_FALSE(j.contains("databases"));
}

TEST_F(ContextCommand, HelpAndNoFlags) {
  auto r = run({"context", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Secrets are referenced by path, never\nincluded."), std::string::npos) << r.out;
  // Extra words are accepted, but an unknown flag is an error, even --json, although the output is
  // JSON anyway.
  EXPECT_EQ(run({"context", "--json"}).err, "error: unknown flag: --json\n");
}

}  // namespace
}  // namespace qova::cli::testing
