// The database, Redis and mail routes over a real server with fake
// operations: status codes, reply bodies with their key order, and what
// reaches the operations (engine from the query or the body, name from the
// path).
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"

namespace qova::api::testing {
namespace {

class ApiServices : public ::testing::Test {
 protected:
  std::vector<std::string> calls_;
  std::string failure_;
  qova::Status outcome() {
    if (failure_.empty()) return {};
    return fail("{}", failure_);
  }
  template <class T>
  Result<T> answer(std::string call, T value) {
    calls_.push_back(std::move(call));
    if (auto ok = outcome(); !ok) return std::unexpected(ok.error());
    return value;
  }
  TestServer srv_{[this](Deps& d) {
    d.SetDatabase = [this](bool on, std::string e) {
      return calls_.push_back(fmt::format("SetDatabase {} {}", on, e)), outcome();
    };
    d.SetRedis = [this](bool on) { return calls_.push_back(fmt::format("SetRedis {}", on)), outcome(); };
    d.SetMail = [this](bool on) { return calls_.push_back(fmt::format("SetMail {}", on)), outcome(); };
    d.RedisInfo = [this] { return answer("RedisInfo", wire::RedisInfo{true, "127.0.0.1", 6379}); };
    d.MailInfo = [this] { return answer("MailInfo", wire::MailInfo{true, "127.0.0.1:1025", "http://127.0.0.1:8025"}); };
    d.DBEngines = [this] { return answer("DBEngines", wire::DBEngines{"postgres", std::nullopt}); };
    d.DBInfo = [this](std::string e) {
      return answer("DBInfo " + e, wire::DBInfo{"postgres", "127.0.0.1", 5432, "postgres", "pw<&>", "/d"});
    };
    d.DBList = [this](std::string e) { return answer("DBList " + e, List<std::string>{{"shop"}}); };
    d.DBUsers = [this](std::string e) { return answer("DBUsers " + e, List<std::string>()); };
    d.DBCreate = [this](std::string e, std::string n, std::string o) {
      return calls_.push_back("DBCreate " + e + " " + n + " " + o), outcome();
    };
    d.DBDrop = [this](std::string e, std::string n) { return calls_.push_back("DBDrop " + e + " " + n), outcome(); };
    d.DBUserAdd = [this](std::string e, std::string n, std::string p) {
      return answer("DBUserAdd " + e + " " + n + " " + p, p.empty() ? std::string("0123456789abcdef01234567") : p);
    };
    d.DBBackup = [this](std::string e, std::string n) {
      return answer("DBBackup " + e + " " + n, std::string("/b/shop.sql"));
    };
    d.DBImport = [this](std::string e, std::string n, std::string p) {
      return answer("DBImport " + e + " " + n + " " + p, std::string(""));
    };
  }};
};

TEST_F(ApiServices, RepliesOnSuccess) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;  // exact body; "" for none; "status" for the status reply
    std::string call;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/db/enable", R"({"enabled":true,"engine":"mariadb"})", 200, "status", "SetDatabase true mariadb"},
      {"POST", "/api/redis/enable", R"({"Enabled":true})", 200, "status", "SetRedis true"},
      {"POST", "/api/mail/enable", "{}", 200, "status", "SetMail false"},
      {"GET", "/api/redis/info", "", 200, "{\n  \"enabled\": true,\n  \"host\": \"127.0.0.1\",\n  \"port\": 6379\n}\n",
       "RedisInfo"},
      {"GET", "/api/mail/info", "", 200,
       "{\n  \"enabled\": true,\n  \"smtp\": \"127.0.0.1:1025\",\n  \"web_ui\": \"http://127.0.0.1:8025\"\n}\n",
       "MailInfo"},
      {"GET", "/api/db/engines", "", 200, "{\n  \"default\": \"postgres\",\n  \"enabled\": null\n}\n", "DBEngines"},
      {"GET", "/api/db/info?engine=mariadb", "", 200,
       "{\n  \"data_dir\": \"/d\",\n  \"engine\": \"postgres\",\n  \"host\": \"127.0.0.1\",\n  \"password\": "
       "\"pw\\u003c\\u0026\\u003e\",\n  \"port\": 5432,\n  \"superuser\": \"postgres\"\n}\n",
       "DBInfo mariadb"},
      {"GET", "/api/db", "", 200, "{\n  \"databases\": [\n    \"shop\"\n  ]\n}\n", "DBList "},
      {"GET", "/api/db/users?engine=postgres", "", 200, "{\n  \"users\": null\n}\n", "DBUsers postgres"},
      {"POST", "/api/db", R"({"engine":"","name":"shop","owner":"app"})", 201, "{\n  \"name\": \"shop\"\n}\n",
       "DBCreate  shop app"},
      {"POST", "/api/db/users", R"({"name":"app"})", 201,
       "{\n  \"name\": \"app\",\n  \"password\": \"0123456789abcdef01234567\"\n}\n", "DBUserAdd  app "},
      {"DELETE", "/api/db/shop?engine=mariadb", "", 204, "", "DBDrop mariadb shop"},
      {"POST", "/api/db/shop/backup", "", 200, "{\n  \"path\": \"/b/shop.sql\"\n}\n", "DBBackup  shop"},
      {"POST", "/api/db/shop/import", R"({"engine":"mariadb","path":"/x.sql"})", 200,
       "{\n  \"safety_backup\": \"\"\n}\n", "DBImport mariadb shop /x.sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    calls_.clear();
    auto r = srv_.callToken(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.reply == "status") {
      EXPECT_NE(r.body.find("\"running\""), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
  }
}

// The superuser's password runs programs as the database server's account;
// the panel never asks for it, so a session gets every fact but that.
TEST_F(ApiServices, TheSuperuserPasswordGoesToTheTokenOnly) {
  const std::string cookie = "Cookie: qova_session=" + srv_.session();
  const std::string before =
      "{\n  \"data_dir\": \"/d\",\n  \"engine\": \"postgres\",\n  \"host\": \"127.0.0.1\",\n  \"password\": ";
  const std::string after = ",\n  \"port\": 5432,\n  \"superuser\": \"postgres\"\n}\n";
  struct Case {
    const char* who;
    std::vector<std::string> headers;
    std::string password;
  } cases[] = {
      {"session", {cookie}, "\"\""},
      {"session and a wrong token", {cookie, "Authorization: Bearer " + std::string(64, 'b')}, "\"\""},
      {"token", {"Authorization: Bearer " + kToken}, "\"pw\\u003c\\u0026\\u003e\""},
  };
  for (const auto& c : cases) {
    calls_.clear();
    auto r = srv_.call("GET", "/api/db/info?engine=postgres", "", c.headers);
    EXPECT_EQ(r.status, 200) << c.who;
    EXPECT_EQ(r.body, before + c.password + after) << c.who;
    EXPECT_EQ(calls_, std::vector<std::string>{"DBInfo postgres"}) << c.who;
  }
}

TEST_F(ApiServices, FailuresAnswer400WithTheOperationsText) {
  failure_ = "database is not enabled (run `qova db enable`)";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/db/enable"},
      {"POST", "/api/redis/enable"},
      {"GET", "/api/redis/info"},
      {"GET", "/api/db/info"},
      {"GET", "/api/db"},
      {"GET", "/api/db/users"},
      {"POST", "/api/db"},
      {"POST", "/api/db/users"},
      {"DELETE", "/api/db/shop"},
      {"POST", "/api/db/shop/backup"},
      {"POST", "/api/db/shop/import"},
  };
  for (const auto& [method, target] : routes) {
    auto r = srv_.callToken(method, target, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 400) << method << " " << target;
    EXPECT_EQ(r.body, "{\n  \"error\": \"database is not enabled (run `qova db enable`)\"\n}\n");
  }
}

TEST_F(ApiServices, ABodyThatDoesNotDecodeReachesNoOperation) {
  for (const char* target : {"/api/db/enable", "/api/db", "/api/db/users", "/api/db/shop/import", "/api/mail/enable"}) {
    auto r = srv_.callToken("POST", target, R"({"enabled":"yes","name":1,"path":[]})");
    EXPECT_EQ(r.status, 400) << target;
  }
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace qova::api::testing
