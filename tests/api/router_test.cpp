// The route table: named segments on the raw path, HEAD for GET, the most
// specific route, clean-path redirects and the fallback.
#include <gtest/gtest.h>

#include "api/http.h"

namespace qova::api {
namespace {

// Requests are built by hand and given straight to the router, with no network between. The helper
// splits a target at its question mark and keeps the path both raw and decoded. The fixture's
// handlers write their own tag and the named segments into the body, so a body tells which route
// ran and with what values. The remaining tests check the path, query and cookie helpers directly.
Request make(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  // Taking the value throws on a malformed escape, so targets given here must decode; bad escapes
  // are tested on decodePath itself.
  r.path = decodePath(r.rawPath).value();
  return r;
}

class ApiRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tag = [](std::string name) {
      return [name](Request& req, Response& res) {
        res.body = name;
        for (const auto& [k, v] : req.params) res.body += " " + k + "=" + v;
      };
    };
    // Registered before the literal search route on purpose of the match: search must win by being
    // more specific, not by coming first.
    router_.handle("GET", "/api/logs/{name}", tag("log"));
    router_.handle("GET", "/api/logs/search", tag("search"));
    router_.handle("DELETE", "/api/sites/{name}", tag("delete-site"));
    router_.handle("POST", "/api/tools/{name}/enable", tag("enable"));
  }
  Response serve(const std::string& method, const std::string& target) {
    Request req = make(method, target);
    Response res;
    router_.serve(req, res);
    return res;
  }
  Router router_;
};

TEST_F(ApiRouter, Matching) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/logs/search", 200, "search"},  // literal beats a named segment
      {"GET", "/api/logs/nginx.out.log", 200, "log name=nginx.out.log"},
      {"HEAD", "/api/logs/x", 200, "log name=x"},
      {"DELETE", "/api/sites/a%2Fb", 200, "delete-site name=a/b"},  // one segment, decoded after matching
      {"DELETE", "/api/sites/caf%C3%A9", 200, "delete-site name=caf\xC3\xA9"},
      {"POST", "/api/tools/adminer/enable", 200, "enable name=adminer"},
      {"GET", "/api/sites/x", 404, "404 page not found\n"},    // method without a route
      {"DELETE", "/api/sites/", 404, "404 page not found\n"},  // an empty segment is no name
      {"POST", "/api/tools/adminer/enable/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(ApiRouter, RedirectsUncleanPaths) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/api//logs/x", "/api/logs/x"},
      {"/api/auth/../logs/x", "/api/logs/x"},
      {"/api/./logs/x?a=1", "/api/logs/x?a=1"},
      {"/api/logs/%2E%2E/x", "/api/x"},  // dot segments hidden by escapes are cleaned too
      {"/api/logs/x/", ""},              // a trailing slash is clean
  };
  for (const auto& c : cases) {
    auto res = serve("GET", c.target);
    // An empty location marks a path that must not redirect; whatever other status it gets is not
    // checked.
    if (*c.location == '\0') {
      EXPECT_NE(res.status, 301) << c.target;
      continue;
    }
    EXPECT_EQ(res.status, 301) << c.target;
    // The query string has to survive the redirect, as in the case with a=1.
    EXPECT_EQ(res.header("Location"), c.location) << c.target;
  }
}

TEST_F(ApiRouter, FallbackTakesEverythingUnmatched) {
  // The fallback replaces the 404 reply, also for a method that has no routes at all.
  router_.fallback([](Request& req, Response& res) { res.body = "page " + req.method + " " + req.path; });
  EXPECT_EQ(serve("PUT", "/api/nothing").body, "page PUT /api/nothing");
  EXPECT_EQ(serve("GET", "/").body, "page GET /");
}

TEST(ApiPaths, CleanAndEncode) {
  EXPECT_EQ(cleanRequestPath(""), "/");
  // Surplus parent segments stop at the root.
  EXPECT_EQ(cleanRequestPath("/a/b/../../.."), "/");
  EXPECT_EQ(cleanRequestPath("/a//b/"), "/a/b/");
  EXPECT_EQ(encodePath("/a b/c%d"), "/a%20b/c%25d");
  EXPECT_FALSE(decodePath("/a%2").has_value());
  EXPECT_FALSE(decodePath("/a%zz").has_value());
  // A plus is literal in a path and a space only in a query.
  EXPECT_EQ(decodePath("/a+b").value(), "/a+b");
  EXPECT_EQ(decodeQuery("a+b%21").value(), "a b!");
}

TEST(ApiRequestFields, QueryAndCookie) {
  Request r = make("GET", "/x?engine=maria%20db&empty=&flag");
  // The quotes around a cookie value are stripped, and the first of two cookies with one name
  // wins.
  r.headers.emplace("cookie", "theme=dark; qova_session=\"abc\"; qova_session=second");
  EXPECT_EQ(r.query("engine"), "maria db");
  EXPECT_EQ(r.query("empty"), "");
  // A missing parameter reads the same as an empty one, whereas a missing cookie can be told
  // apart.
  EXPECT_EQ(r.query("missing"), "");
  EXPECT_EQ(r.cookie("qova_session").value(), "abc");
  EXPECT_FALSE(r.cookie("other").has_value());
}

}  // namespace
}  // namespace qova::api
