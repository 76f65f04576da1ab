// The page's server: what each path answers, the security headers on every
// answer, and the policy's digests of the inline script and style sheet.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/static.h"
#include "web/web.h"

namespace qova::web {
namespace {

api::Response serve(const std::string& method, const std::string& path) {
  auto handler = Handler();
  EXPECT_TRUE(handler) << handler.error().message();
  api::Request req;
  req.method = method;
  req.target = req.rawPath = req.path = path;
  api::Response res;
  (*handler)(req, res);
  return res;
}

std::string page() {
  for (const auto& f : embeddedFiles()) {
    if (f.name == kIndexFile) return std::string(f.bytes);
  }
  return "";
}

TEST(WebHandler, AnswersEachPathAsThePageServer) {
  struct Case {
    std::string method, path;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, ""},
      {"HEAD", "/", 200, ""},
      {"GET", "/index.html", 301, "/"},
      {"GET", "/favicon.ico", 404, ""},
      {"GET", "/static/index.html", 404, ""},
      {"GET", "/api/no-such-route", 404, ""},
      {"GET", "/index.html/", 404, ""},
      {"POST", "/", 405, ""},
      {"DELETE", "/index.html", 301, "/"},
      {"POST", "/api/apps/provision", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = serve(c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Location"), c.location);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_TRUE(res.header("Content-Security-Policy").starts_with("default-src 'none'; "));
    if (c.status == 404) {
      EXPECT_EQ(res.body, api::kNotFoundText);
    }
  }
}

TEST(WebHandler, ServesTheEmbeddedPageAsHTML) {
  auto res = serve("GET", "/");
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, page());
  EXPECT_NE(res.body.find("<title>QOVA Dezuv — Control Panel</title>"), std::string::npos);
  auto policy = contentSecurityPolicy(res.body);
  ASSERT_TRUE(policy);
  EXPECT_EQ(res.header("Content-Security-Policy"), *policy);
}

// The page loads nothing from elsewhere and carries nothing the policy
// would refuse: no inline event handlers, no style attributes, no external
// scripts, style sheets, images or fonts.
TEST(WebHandler, PageNeedsNothingThePolicyRefuses) {
  const std::string p = page();
  ASSERT_FALSE(p.empty());
  for (const char* banned : {" onclick=", " onload=", " onerror=", " onsubmit=", " onchange=", " style=", " src=",
                             "<link", "@import", "url(", "innerHTML", "outerHTML", "insertAdjacentHTML",
                             "document.write", "eval(", "localStorage", "sessionStorage"}) {
    EXPECT_EQ(p.find(banned), std::string::npos) << banned;
  }
}

TEST(WebHandler, PolicyNamesEachInlineBlockByItsDigest) {
  struct Case {
    std::string page;
    std::string want;  // the policy, or the error
  };
  const std::string tail = "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  const std::vector<Case> cases = {
      {"<style>b{}</style><script>alert(1)</script>",
       "default-src 'none'; script-src 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='; style-src "
       "'sha256-7yqHVAesot11p6HczDsgKRipvI5UPgs97z80zNXlans='" +
           tail},
      {"<style>b{}</style><script>alert(1)</script><p><script>x()</script>",
       "default-src 'none'; script-src 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
       "'sha256-D6IGS8VMvCoyaR/l0h9tERrBTATY01CoPS7l6xDv0kI='; style-src "
       "'sha256-7yqHVAesot11p6HczDsgKRipvI5UPgs97z80zNXlans='" +
           tail},
      {"<style>b{}</style><script src=x.js></script>", "page has no inline script"},
      {"<script>alert(1)</script>", "page has no inline style sheet"},
      {"<style>b{}</style><script>alert(1)", "page has no inline script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto policy = contentSecurityPolicy(c.page);
    EXPECT_EQ(policy ? *policy : policy.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qova::web
