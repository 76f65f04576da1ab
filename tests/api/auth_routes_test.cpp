// The sign-in routes over the real auth service and state store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fixture.h"

namespace qova::api::testing {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

std::string cookie_value(const Reply& r) {
  auto set = r.header("set-cookie");
  auto eq = set.find('=');
  return set.substr(eq + 1, set.find(';') - eq - 1);
}

TEST(ApiAuthRoutes, StatusOnFreshInstallAndForToken) {
  TestServer srv;
  auto r = srv.call("GET", "/api/auth/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\n  \"authenticated\": false,\n  \"setup_required\": true,\n  \"user\": \"\"\n}\n");
  r = srv.call_token("GET", "/api/auth/status");
  EXPECT_EQ(r.body, "{\n  \"authenticated\": true,\n  \"setup_required\": true,\n  \"user\": \"local\"\n}\n");
}

TEST(ApiAuthRoutes, SetupOnceThenLogin) {
  TestServer srv;
  const std::string body = R"({"Username":"  admin ","PASSWORD":"correct horse"})";
  auto r = srv.call("POST", "/api/auth/setup", body, kJson);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\n  \"status\": \"ok\"\n}\n");
  r = srv.call("POST", "/api/auth/setup", body, kJson);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"already set up\"\n}\n");

  r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"status\": \"ok\"\n}\n");
  std::string set = r.header("set-cookie");
  std::string token = cookie_value(r);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(set, "qova_session=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(r.body.find(token), std::string::npos);  // the token travels only in the cookie

  r = srv.call("GET", "/api/auth/status", "", {"Cookie: qova_session=" + token});
  EXPECT_EQ(r.body,
            "{\n  \"authenticated\": true,\n  \"setup_required\": false,\n  \"totp_enabled\": false,\n  \"user\": "
            "\"admin\"\n}\n");
}

TEST(ApiAuthRoutes, SetupOnlyFromThisMachine) {
  TestServer srv;
  const std::string body = R"({"username":"admin","password":"correct horse"})";
  // A page that rebinds its DNS name to 127.0.0.1 sends its own name as Host.
  auto r = srv.call("POST", "/api/auth/setup", body, {"Content-Type: application/json", "Host: evil.example:9444"});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(srv.auth().SetupRequired());
  r = srv.call("POST", "/api/auth/setup", body, {"Content-Type: application/json", "Host: localhost:9444"});
  EXPECT_EQ(r.status, 201);
}

TEST(ApiAuthRoutes, SetupWithTokenFromAnyHost) {
  TestServer srv;
  auto r = srv.call_token("POST", "/api/auth/setup", R"({"username":"admin","password":"correct horse"})",
                          {"Host: panel.example.com"});
  EXPECT_EQ(r.status, 201);
}

TEST(ApiAuthRoutes, ConcurrentSetupCreatesOneAccount) {
  TestServer srv;
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto body = fmt::format(R"({{"username":"admin{}","password":"correct horse"}})", i);
      if (srv.call("POST", "/api/auth/setup", body, kJson).status == 201) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
}

TEST(ApiAuthRoutes, LoginFailuresAndLockout) {
  TestServer srv;
  srv.session("admin", "correct horse");
  const std::string wrong = R"({"username":"admin","password":"wrong password"})";
  for (int i = 0; i < 5; ++i) {
    auto r = srv.call("POST", "/api/auth/login", wrong, kJson);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\n  \"error\": \"invalid username or password\"\n}\n");
  }
  auto r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("retry-after"), "901");
  EXPECT_EQ(r.body, "{\n  \"error\": \"too many failed login attempts; retry in 15m0s\"\n}\n");
  srv.clock().advance(std::chrono::seconds(901));
  EXPECT_EQ(srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson).status,
            200);
}

TEST(ApiAuthRoutes, BadBodies) {
  TestServer srv;
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/auth/login", ""},
      {"/api/auth/login", "{"},
      {"/api/auth/login", R"({"username":1})"},
      {"/api/auth/setup", "[]"},
  };
  for (const auto& c : cases) {
    auto r = srv.call("POST", c.path, c.body, kJson);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(j.contains("error") && j.size() == 1) << r.body;
  }
}

TEST(ApiAuthRoutes, LogoutClearsCookie) {
  TestServer srv;
  auto r = srv.call("POST", "/api/auth/logout", "", kJson);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("set-cookie"), "qova_session=; Path=/; Max-Age=0; HttpOnly");
}

TEST(ApiAuthRoutes, SecureCookieWhenPanelTls) {
  TestServer srv;
  srv.session();
  {
    std::lock_guard lock(srv.mu);
    srv.config.Panel.TLS = true;
  }
  auto r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  EXPECT_NE(r.header("set-cookie").find("; Secure; SameSite=Lax"), std::string::npos) << r.header("set-cookie");
}

TEST(ApiAuthRoutes, AccountRoutes) {
  TestServer srv;
  std::string cookie = "Cookie: qova_session=" + srv.session();
  std::vector<std::string> as_user = {cookie, "Content-Type: application/json"};

  auto r = srv.call_token("POST", "/api/auth/password", R"({"old":"correct horse","new":"new password"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\n  \"error\": \"manage panel credentials via a logged-in session, not the local token\"\n}\n");
  r = srv.call("POST", "/api/auth/password", R"({"old":"x","new":"new password"})", kJson);
  EXPECT_EQ(r.status, 401);
  r = srv.call("POST", "/api/auth/password", R"({"old":"wrong one","new":"new password"})", as_user);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"invalid username or password\"\n}\n");
  r = srv.call("POST", "/api/auth/password", R"({"old":"correct horse","new":"new password"})", as_user);
  EXPECT_EQ(r.status, 200);

  r = srv.call("POST", "/api/auth/totp/enroll", "", as_user);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\\u0026"), std::string::npos);  // the URL's "&" travels escaped
  auto key = nlohmann::json::parse(r.body);
  EXPECT_EQ(key["secret"].get<std::string>().size(), 32u);
  EXPECT_TRUE(key["url"].get<std::string>().starts_with("otpauth://totp/"));
  EXPECT_NE(key["url"].get<std::string>().find("&digits=6&"), std::string::npos);
  EXPECT_FALSE(srv.auth().TOTPEnabled("admin"));

  r = srv.call("POST", "/api/auth/totp/verify", R"({"secret":")" + key["secret"].get<std::string>() + R"(","code":"000000x"})",
               as_user);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"invalid code\"\n}\n");
  r = srv.call("POST", "/api/auth/totp/disable", R"({"password":"wrong pass"})", as_user);
  EXPECT_EQ(r.status, 400);
}

TEST(ApiAuthRoutes, TotpEnrolVerifyAndLogin) {
  QOVA_REQUIRE_PROGRAMS("oathtool");
  TestServer srv;
  srv.clock().now = std::chrono::system_clock::now();  // oathtool reads the real clock
  std::vector<std::string> as_user = {"Cookie: qova_session=" + srv.session(), "Content-Type: application/json"};
  auto key = nlohmann::json::parse(srv.call("POST", "/api/auth/totp/enroll", "", as_user).body);
  std::string secret = key["secret"];
  std::string code(trim_space(qova::testing::shell("oathtool --totp -b " + secret)));
  auto r = srv.call("POST", "/api/auth/totp/verify", R"({"secret":")" + secret + R"(","code":" )" + code + R"( "})",
                    as_user);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(srv.auth().TOTPEnabled("admin"));

  r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\n  \"error\": \"totp code required\",\n  \"totp_required\": true\n}\n");
  r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse","TOTP":")" + code + R"("})",
               kJson);
  EXPECT_EQ(r.status, 200);

  r = srv.call("POST", "/api/auth/totp/disable", R"({"password":"correct horse"})", as_user);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(srv.auth().TOTPEnabled("admin"));
}

TEST(ApiAuthRoutes, ResetNeedsToken) {
  TestServer srv;
  std::string cookie = "Cookie: qova_session=" + srv.session();
  const std::string body = R"({"username":"second","password":"another one"})";
  auto r = srv.call("POST", "/api/auth/reset", body, {cookie, "Content-Type: application/json"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\n  \"error\": \"reset requires local CLI access (API token)\"\n}\n");
  r = srv.call("POST", "/api/auth/reset", "{", {});  // refused before the body is read
  EXPECT_EQ(r.status, 403);
  r = srv.call_token("POST", "/api/auth/reset", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(srv.auth().Login("second", "another one", "", "127.0.0.1").has_value());
  r = srv.call_token("POST", "/api/auth/reset", R"({"username":"second","password":"short"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"password must be at least 8 characters\"\n}\n");
}

}  // namespace
}  // namespace qova::api::testing
