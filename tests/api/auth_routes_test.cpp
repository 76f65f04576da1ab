// The sign-in routes over the real auth service and state store.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fixture.h"

namespace qova::api::testing {
namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Takes what lies between the first '=' and the first ';'. In "qova_session=abc; Path=/" these sit
// at 12 and 16, so three characters are read from 13. Without the header the result is empty.
std::string cookieValue(const Reply& r) {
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
  // The token counts as signed in, under the name "local", even while no account exists;
  // setup_required stays true because it speaks of accounts only.
  r = srv.callToken("GET", "/api/auth/status");
  EXPECT_EQ(r.body, "{\n  \"authenticated\": true,\n  \"setup_required\": true,\n  \"user\": \"local\"\n}\n");
}

TEST(ApiAuthRoutes, SetupOnceThenLogin) {
  TestServer srv;
  // The odd case of the keys and the spaces round the name are deliberate: the login further down
  // uses plain "admin", so it passes only if keys match in any case and the name was stored
  // trimmed.
  const std::string body = R"({"Username":"  admin ","PASSWORD":"correct horse"})";
  auto r = srv.callToken("POST", "/api/auth/setup", body, kJson);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\n  \"status\": \"ok\"\n}\n");
  // The same body and a valid token again: the existing account alone is the reason for the
  // refusal.
  r = srv.callToken("POST", "/api/auth/setup", body, kJson);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"already set up\"\n}\n");

  r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"status\": \"ok\"\n}\n");
  std::string set = r.header("set-cookie");
  std::string token = cookieValue(r);
  EXPECT_EQ(token.size(), 64u);
  // 604800 seconds are seven days. The whole string is compared, so an added, dropped or reordered
  // attribute fails here; Secure is absent because the panel does not use TLS in this test.
  EXPECT_EQ(set, "qova_session=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(r.body.find(token), std::string::npos);  // the token travels only in the cookie

  r = srv.call("GET", "/api/auth/status", "", {"Cookie: qova_session=" + token});
  // A session reply carries totp_enabled, which the token's reply does not have.
  EXPECT_EQ(r.body,
            "{\n  \"authenticated\": true,\n  \"setup_required\": false,\n  \"totp_enabled\": false,\n  \"user\": "
            "\"admin\"\n}\n");
}

// Code of a hosted site runs on this machine too: coming from loopback
// proves nothing. Setup needs the API token or the one-time setup code.
TEST(ApiAuthRoutes, SetupNeedsTheTokenOrTheSetupCode) {
  TestServer srv;
  qova::testing::TempDir data;
  const auto file = data.path() / "setup-code";
  auto armed = srv.auth().armSetupCode(file.string());
  // Two separate answers: the result says whether the call worked, the value whether a code was
  // really armed. Near the end of this test the call works but the value is false.
  ASSERT_TRUE(armed && *armed);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  const std::string code(trimSpace(qova::testing::readText(file)));
  EXPECT_EQ(code.size(), 32u);

  auto with = [](const std::string& code) {
    return fmt::format(R"({{"username":"admin","password":"correct horse","setup_code":"{}"}})", code);
  };
  // Every entry must end in 403 with a hint at the setup code. The first shows that a loopback
  // Host header opens nothing, and the third that 31 of the 32 characters are not enough: a
  // matching prefix does not count.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
  } refused[] = {
      {"loopback host, no code", with(""), {"Content-Type: application/json", "Host: localhost:9444"}},
      {"wrong code", with(std::string(32, '0')), kJson},
      {"code cut short", with(code.substr(0, 31)), kJson},
      {"wrong bearer token",
       with(""),
       {"Content-Type: application/json", "Authorization: Bearer " + std::string(64, 'b')}},
  };
  for (const auto& c : refused) {
    auto r = srv.call("POST", "/api/auth/setup", c.body, c.headers);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_NE(r.body.find("setup code"), std::string::npos) << c.name << r.body;
  }
  // The refusals created no account and did not use up the code, since the right one still works
  // next.
  EXPECT_TRUE(srv.auth().SetupRequired());
  // The doubled backslash puts a JSON \n escape in the body, which decodes to a line break. The
  // code arrives with a space before it and a newline after it, as if pasted, and must be trimmed
  // before it is compared.
  auto r = srv.call("POST", "/api/auth/setup", with(" " + code + "\\n"), kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  // Once an account exists the code is gone, file and all.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(srv.auth().setupCodeMatches(code));
  r = srv.call("POST", "/api/auth/setup", with(code), kJson);
  // 400 and not 403: once an account exists the reply is about that, even to a caller who sends
  // the former code.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"already set up\"\n}\n");
  // A daemon started later arms nothing and clears a stale file.
  qova::testing::writeText(file, "stale\n");
  armed = srv.auth().armSetupCode(file.string());
  ASSERT_TRUE(armed);
  EXPECT_FALSE(*armed);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ApiAuthRoutes, AnAccountMadeByResetRemovesTheSetupCode) {
  TestServer srv;
  qova::testing::TempDir data;
  const auto file = data.path() / "setup-code";
  ASSERT_TRUE(srv.auth().armSetupCode(file.string()));
  // Reset creates the first account here without going through the setup route, so removing the
  // code must not depend on that route alone.
  EXPECT_EQ(srv.callToken("POST", "/api/auth/reset", R"({"username":"ops","password":"correct horse"})").status, 200);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(ApiAuthRoutes, SetupWithTokenFromAnyHost) {
  TestServer srv;
  // A Host header passed in replaces the loopback one that call() would add.
  auto r = srv.callToken("POST", "/api/auth/setup", R"({"username":"admin","password":"correct horse"})",
                         {"Host: panel.example.com"});
  EXPECT_EQ(r.status, 201);
}

TEST(ApiAuthRoutes, ConcurrentSetupCreatesOneAccount) {
  TestServer srv;
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs; the rest
    // is captured by reference and outlives the threads, which are joined below. The names differ,
    // so a clash of user names cannot be what stops the other five.
    threads.emplace_back([&, i] {
      auto body = fmt::format(R"({{"username":"admin{}","password":"correct horse"}})", i);
      if (srv.callToken("POST", "/api/auth/setup", body, kJson).status == 201) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
}

TEST(ApiAuthRoutes, LoginFailuresAndLockout) {
  TestServer srv;
  srv.session("admin", "correct horse");
  const std::string wrong = R"({"username":"admin","password":"wrong password"})";
  // Five failures are still answered as plain wrong passwords. The lock shows only on the sixth
  // attempt, which is refused although its password is right.
  for (int i = 0; i < 5; ++i) {
    auto r = srv.call("POST", "/api/auth/login", wrong, kJson);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\n  \"error\": \"invalid username or password\"\n}\n");
  }
  auto r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  EXPECT_EQ(r.status, 429);
  // The message rounds to 15 minutes, 900 seconds, while the header says 901. Moving the test
  // clock by exactly the header's value must be enough to get in again, so a client that obeys it
  // is not refused twice.
  EXPECT_EQ(r.header("retry-after"), "901");
  EXPECT_EQ(r.body, "{\n  \"error\": \"too many failed login attempts; retry in 15m0s\"\n}\n");
  srv.clock().advance(std::chrono::seconds(901));
  EXPECT_EQ(srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson).status,
            200);
}

// Attempts in flight count: of six parallel wrong guesses the sixth is
// refused whichever order they end in.
TEST(ApiAuthRoutes, TheSixthParallelGuessIsRefused) {
  TestServer srv;
  srv.session("admin", "correct horse");
  std::vector<std::thread> threads;
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::string> retryAfter;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = srv.call("POST", "/api/auth/login",
                        fmt::format(R"({{"username":"admin","password":"wrong guess {}"}})", i), kJson);
      // The lock guards both the map and the vector; the expectations read them without it only
      // because all threads have been joined by then.
      std::lock_guard lock(mu);
      ++statuses[r.status];
      if (r.status == 429) retryAfter.push_back(r.header("retry-after"));
    });
  }
  for (auto& t : threads) t.join();
  // Indexing a status that never occurred yields 0, so a wrong mix of replies shows as a failed
  // count.
  EXPECT_EQ(statuses[401], 5);
  EXPECT_EQ(statuses[429], 1);
  ASSERT_EQ(retryAfter.size(), 1u);
  EXPECT_FALSE(retryAfter[0].empty());
}

TEST(ApiAuthRoutes, BadBodies) {
  TestServer srv;
  // An empty body, a cut-off one, a field of the wrong type and an array in place of an object.
  // The setup entry sends neither token nor code and still gets 400 instead of 403, so the body is
  // parsed before the right to set up is checked.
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
    // The size check keeps the reply to the error alone, with no further fields beside it.
    EXPECT_TRUE(j.contains("error") && j.size() == 1) << r.body;
  }
}

TEST(ApiAuthRoutes, LogoutClearsCookie) {
  TestServer srv;
  // No cookie is sent: logging out without a session succeeds as well, and Max-Age=0 makes the
  // browser drop whatever it holds.
  auto r = srv.call("POST", "/api/auth/logout", "", kJson);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("set-cookie"), "qova_session=; Path=/; Max-Age=0; HttpOnly");
}

TEST(ApiAuthRoutes, SecureCookieWhenPanelTls) {
  TestServer srv;
  srv.session();
  {
    // The server copies the config under this same mutex. The inner block releases it before the
    // request is sent; held any longer, it would block the handler's snapshot while the test waits
    // for the reply.
    std::lock_guard lock(srv.mu);
    srv.config.Panel.TLS = true;
  }
  auto r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  EXPECT_NE(r.header("set-cookie").find("; Secure; SameSite=Lax"), std::string::npos) << r.header("set-cookie");
}

TEST(ApiAuthRoutes, AccountRoutes) {
  TestServer srv;
  std::string cookie = "Cookie: qova_session=" + srv.session();
  std::vector<std::string> asUser = {cookie, "Content-Type: application/json"};

  // The token stands for the machine's operator and not for an account with a password, so it gets
  // 400 here. No credentials at all give 401, and a session with a wrong old password gives 400
  // with the login's own message.
  auto r = srv.callToken("POST", "/api/auth/password", R"({"old":"correct horse","new":"new password"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"manage panel credentials via a logged-in session, not the local token\"\n}\n");
  r = srv.call("POST", "/api/auth/password", R"({"old":"x","new":"new password"})", kJson);
  EXPECT_EQ(r.status, 401);
  r = srv.call("POST", "/api/auth/password", R"({"old":"wrong one","new":"new password"})", asUser);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"invalid username or password\"\n}\n");
  r = srv.call("POST", "/api/auth/password", R"({"old":"correct horse","new":"new password"})", asUser);
  EXPECT_EQ(r.status, 200);

  r = srv.call("POST", "/api/auth/totp/enroll", "", asUser);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\\u0026"), std::string::npos);  // the URL's "&" travels escaped
  // Parsing turns the escape back into "&", which is why the check on the URL below can look for
  // the plain character.
  auto key = nlohmann::json::parse(r.body);
  EXPECT_EQ(key["secret"].get<std::string>().size(), 32u);
  EXPECT_TRUE(key["url"].get<std::string>().starts_with("otpauth://totp/"));
  EXPECT_NE(key["url"].get<std::string>().find("&digits=6&"), std::string::npos);
  // Enrolling only hands out a secret. The second factor stays off until a code made from it has
  // been verified, so an abandoned enrolment cannot lock the user out.
  EXPECT_FALSE(srv.auth().TOTPEnabled("admin"));

  // Seven characters, one of them a letter: this can never equal a six-digit code, so the refusal
  // does not depend on the time of the run.
  r = srv.call("POST", "/api/auth/totp/verify",
               R"({"secret":")" + key["secret"].get<std::string>() + R"(","code":"000000x"})", asUser);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"invalid code\"\n}\n");
  r = srv.call("POST", "/api/auth/totp/disable", R"({"password":"wrong pass"})", asUser);
  EXPECT_EQ(r.status, 400);
}

TEST(ApiAuthRoutes, TotpEnrolVerifyAndLogin) {
  QOVA_REQUIRE_PROGRAMS("oathtool");
  TestServer srv;
  // Codes depend on the time, so the server's clock must agree with the tool's. It is set before
  // session(), so that the session is dated by the same time.
  srv.clock().now = std::chrono::system_clock::now();  // oathtool reads the real clock
  std::vector<std::string> asUser = {"Cookie: qova_session=" + srv.session(), "Content-Type: application/json"};
  auto key = nlohmann::json::parse(srv.call("POST", "/api/auth/totp/enroll", "", asUser).body);
  std::string secret = key["secret"];
  std::string code(trimSpace(qova::testing::shell("oathtool --totp -b " + secret)));
  // The code is sent with a space on each side and must be trimmed before it is checked.
  auto r =
      srv.call("POST", "/api/auth/totp/verify", R"({"secret":")" + secret + R"(","code":" )" + code + R"( "})", asUser);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(srv.auth().TOTPEnabled("admin"));

  // The password is right, yet the reply is 401; totp_required lets a client tell this from a
  // wrong password and ask for the code.
  r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse"})", kJson);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\n  \"error\": \"totp code required\",\n  \"totp_required\": true\n}\n");
  // The key is in capitals and must still match. The code is the one just used to verify, so
  // verifying does not use it up.
  r = srv.call("POST", "/api/auth/login", R"({"username":"admin","password":"correct horse","TOTP":")" + code + R"("})",
               kJson);
  EXPECT_EQ(r.status, 200);

  r = srv.call("POST", "/api/auth/totp/disable", R"({"password":"correct horse"})", asUser);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(srv.auth().TOTPEnabled("admin"));
}

// The password change guesses the old password: the limiter counts its
// attempts in flight, so of six parallel guesses the sixth is refused
// before any of them has failed; a change ends the user's other sessions.
TEST(ApiAuthRoutes, PasswordChangeIsLimitedAndEndsOtherSessions) {
  TestServer srv;
  const std::string mine = srv.session();
  // An account exists by now, so this second call resets it to the same password before logging
  // in. The first session survives that: the guesses below get 400 or 429, not 401.
  const std::string other = srv.session();
  std::vector<std::string> asUser = {"Cookie: qova_session=" + mine, "Content-Type: application/json"};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::map<int, int> statuses;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto r = srv.call("POST", "/api/auth/password",
                        fmt::format(R"({{"old":"wrong guess {}","new":"new password"}})", i), asUser);
      std::lock_guard lock(mu);
      ++statuses[r.status];
    });
  }
  for (auto& t : threads) t.join();
  // A wrong old password is 400 on this route, where a wrong login is 401.
  EXPECT_EQ(statuses[400], 5);
  EXPECT_EQ(statuses[429], 1);
  // Five failures lock the key: even the right password waits now.
  auto r = srv.call("POST", "/api/auth/password", R"({"old":"correct horse","new":"new password"})", asUser);
  EXPECT_EQ(r.status, 429);
  EXPECT_FALSE(r.header("retry-after").empty());

  srv.clock().advance(std::chrono::seconds(901));
  r = srv.call("POST", "/api/auth/password", R"({"old":"correct horse","new":"new password"})", asUser);
  // The refused attempts changed nothing: the old password is still the right one once the lock
  // has run out.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(srv.auth().Authenticate("", mine), "admin");  // the session that changed it stays
  EXPECT_EQ(srv.auth().Authenticate("", other), std::nullopt);
  EXPECT_TRUE(srv.auth().Login("admin", "new password", "", "127.0.0.1").has_value());
}

// Parsing is bounded before a document is built: nesting past 64 levels
// is refused on every route, and strangers may not send large bodies.
TEST(ApiAuthRoutes, NestingAndBodyLimits) {
  // The profile cases need an operation that succeeds, so that only the limits can refuse them.
  TestServer srv([](Deps& d) { d.SetProfile = [](std::string) -> qova::Status { return {}; }; });
  // nested(2) is "[[]]", and nested(64) is 64 opening brackets followed by 64 closing ones.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Depth 64 gets through the parser and fails only for not being an object, while 65 is stopped
  // by the limit. A megabyte of brackets gives 413, so size is judged before nesting. 100 KiB on
  // the profile route is refused without a token and accepted with one. In that last case the text
  // to find belongs to the successful reply.
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    bool token;
    int status;
    const char* error;  // a part of the error, when refused
  } cases[] = {
      {"login, depth 64", "/api/auth/login", nested(64), false, 400, "want an object"},
      {"login, depth 65", "/api/auth/login", nested(65), false, 400, "nested deeper than 64"},
      {"login, 1 MiB of [", "/api/auth/login", std::string(1 << 20, '['), false, 413, "too large"},
      {"login, 64 KiB + 1", "/api/auth/login", R"({"username":")" + std::string(65536, 'u') + "\"}", false, 413,
       "too large"},
      {"login, deep inside a key", "/api/auth/login", R"({"x":)" + nested(70) + "}", false, 400, "nested deeper"},
      {"protected route, no token, 100 KiB", "/api/profile", std::string(100 << 10, ' '), false, 413, "too large"},
      {"protected route with token, depth 65", "/api/profile", nested(65), true, 400, "nested deeper than 64"},
      {"protected route with token, 100 KiB", "/api/profile", R"({"profile":"dev")" + std::string(100 << 10, ' ') + "}",
       true, 200, "running"},
  };
  for (const auto& c : cases) {
    auto r = c.token ? srv.callToken("POST", c.path, c.body, kJson) : srv.call("POST", c.path, c.body, kJson);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.name << ": " << r.body.substr(0, 200);
  }
  // A chunked body without a declared length stops at the limit too.
  const std::string chunk(32 << 10, ' ');
  std::string chunks;
  for (int i = 0; i < 3; ++i) chunks += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  // Written by hand because the request must carry chunked framing, which call() does not produce.
  auto r = rawExchange(srv.port(),
                       "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunks + "0\r\n\r\n");
  EXPECT_EQ(r.status, 413);
}

TEST(ApiAuthRoutes, ResetNeedsToken) {
  TestServer srv;
  std::string cookie = "Cookie: qova_session=" + srv.session();
  const std::string body = R"({"username":"second","password":"another one"})";
  // A signed-in session is not enough: reset sets a password without asking for the old one, so it
  // takes the token.
  auto r = srv.call("POST", "/api/auth/reset", body, {cookie, "Content-Type: application/json"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\n  \"error\": \"reset requires local CLI access (API token)\"\n}\n");
  // The body is broken JSON; a 400 here would mean that it was parsed before the caller was
  // checked.
  r = srv.call("POST", "/api/auth/reset", "{", {});  // refused before the body is read
  EXPECT_EQ(r.status, 403);
  r = srv.callToken("POST", "/api/auth/reset", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(srv.auth().Login("second", "another one", "", "127.0.0.1").has_value());
  // "short" has five characters, and the minimum of eight holds for the token's holder too.
  r = srv.callToken("POST", "/api/auth/reset", R"({"username":"second","password":"short"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\n  \"error\": \"password must be at least 8 characters\"\n}\n");
}

}  // namespace
}  // namespace qova::api::testing
