// The request routine: what reaches the daemon (headers, body) and how each
// kind of reply or failure becomes the operation's result.
#include <gtest/gtest.h>

#include "client/client.h"
#include "fake_daemon.h"
#include "testsupport.h"

namespace qova::client {
namespace {

using qova::testing::Canned;
using qova::testing::FakeDaemon;

const std::string kToken(64, 'f');

TEST(Request, SendsBearerTokenAndJsonBody) {
  FakeDaemon d;
  d.on("POST", "/api/profile", {200, R"({"running":false})"});
  Client c(d.base(), kToken);
  ASSERT_TRUE(c.SetProfile("prod<&>"));
  auto r = d.only();
  EXPECT_EQ(r.header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compact, with the HTML-sensitive characters escaped.
  EXPECT_EQ(r.body, R"({"profile":"prod\u003c\u0026\u003e"})");
}

// An empty token means no header at all, not "Bearer " with nothing after it.
TEST(Request, EmptyTokenSendsNoAuthorizationAndNoBodyNoContentType) {
  FakeDaemon d;
  d.on("POST", "/api/dezuv/down", {200, "{}"});
  Client c(d.base(), "");
  ASSERT_TRUE(c.Down());
  auto r = d.only();
  EXPECT_FALSE(r.hasHeader("authorization"));
  EXPECT_FALSE(r.hasHeader("content-type"));
  // A POST without a body still states its length.
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST(Request, UnreachableDaemon) {
  int port = qova::testing::freePort();  // nothing listens there
  Client c("http://127.0.0.1:" + std::to_string(port), kToken);
  auto st = c.Status();
  ASSERT_FALSE(st);
  const std::string prefix = "cannot reach QOVA daemon (is `qova serve` running?): ";
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
  // Some cause must follow the prefix. Its wording is not checked because it depends on the
  // system.
  EXPECT_GT(st.error().message().size(), prefix.size());
  EXPECT_TRUE(st.error().is(ErrorKind::Unavailable));
}

// The reply is held for 1500 ms and the cap is 200 ms, so the deadline passes well before the
// answer. The text is the same as for a dead daemon; only the kind, Timeout instead of
// Unavailable, tells them apart.
TEST(Request, DeadlineIsReportedAsUnreachable) {
  FakeDaemon d;
  d.on("POST", "/api/dezuv/up", {200, R"({"status":"ok"})", "application/json", std::chrono::milliseconds(1500)});
  Client c = Client(d.base(), kToken).withLimitCap(std::chrono::milliseconds(200));
  auto st = c.Up();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(std::string(kUnreachable) + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout));
}

struct ReplyCase {
  const char* name;
  Canned reply;
  std::string want;  // the error text; empty for success
};

class ReplyMapping : public ::testing::TestWithParam<ReplyCase> {};

// Runs each reply through Reload, which accepts 200 alone, so the 201 and 202 cases are failures.
TEST_P(ReplyMapping, ReloadReply) {
  const auto& tc = GetParam();
  FakeDaemon d;
  d.on("POST", "/api/dezuv/reload", tc.reply);
  auto st = Client(d.base(), kToken).Reload();
  if (tc.want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.want);
  }
}

// A non-empty text under "error" becomes the whole message. Otherwise the message is "HTTP <code>:
// " and the raw body, so {"error":""} and {"error":5} are shown as they came, and an empty 401
// ends right after the colon and space.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyMapping,
    ::testing::Values(ReplyCase{"ok", {200, R"({"running":true})"}, ""}, ReplyCase{"okEmptyBody", {200, ""}, ""},
                      ReplyCase{"errorText", {500, R"({"error":"dezuv is not running"})"}, "dezuv is not running"},
                      ReplyCase{"plainText502", {502, "bad gateway", "text/plain"}, "HTTP 502: bad gateway"},
                      ReplyCase{"emptyErrorText", {400, R"({"error":""})"}, R"(HTTP 400: {"error":""})"},
                      ReplyCase{"errorNotText", {400, R"({"error":5})"}, R"(HTTP 400: {"error":5})"},
                      ReplyCase{"emptyBody401", {401, ""}, "HTTP 401: "},
                      // A redirect is not the route's answer: it must not pass for success.
                      ReplyCase{"redirect",
                                {302, "", "text/plain", std::chrono::milliseconds(0), {{"Location", "/elsewhere"}}},
                                "HTTP 302: "},
                      ReplyCase{"unexpectedSuccessCode", {202, "accepted", "text/plain"}, "HTTP 202: accepted"},
                      ReplyCase{"errorInNonSuccess2xx", {201, R"({"error":"odd"})"}, "odd"}),
    [](const auto& info) { return std::string(info.param.name); });

// The redirect points to a route that would answer 204, so a client that followed it would report
// success after removing a different site. The request count confirms that it stops at the first
// reply.
TEST(Request, RedirectIsNotFollowed) {
  FakeDaemon d;
  d.on("DELETE", "/api/sites/blog", {307, "", "text/plain", {}, {{"Location", "/api/sites/other"}}});
  d.on("DELETE", "/api/sites/other", {204, ""});
  auto st = Client(d.base(), kToken).RemoveSite("blog");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 307: ");
  EXPECT_EQ(d.requests().size(), 1u);
}

// RemoveSite accepts 204 only. The 200 reply has no "error" text, so its message falls back to the
// code and body.
TEST(Request, RouteSuccessCodesAreExact) {
  FakeDaemon d;
  d.on("DELETE", "/api/sites/blog", {204, ""});
  d.on("DELETE", "/api/sites/old", {200, R"({"ok":true})"});
  Client c(d.base(), kToken);
  EXPECT_TRUE(c.RemoveSite("blog"));
  auto st = c.RemoveSite("old");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(HTTP 200: {"ok":true})");
}

// The first body is not JSON, so only the prefix is checked, not the parser's wording. The second
// parses but has a text where an integer belongs, and that message is checked in full.
TEST(Request, SuccessThatDoesNotDecodeIsAnError) {
  FakeDaemon d;
  d.on("GET", "/api/status", {200, "not json"});
  d.on("GET", "/api/tune", {200, R"({"resources":{"cpus":"four"}})"});
  Client c(d.base(), kToken);
  auto st = c.Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("decode reply: ", 0), 0u) << st.error().message();
  auto tune = c.Tune();
  ASSERT_FALSE(tune);
  EXPECT_EQ(tune.error().message(), R"(decode reply: key "cpus": want an integer, got text)");
}

// An empty body is not parsed as JSON; the record keeps its defaults and its lists stay unset.
TEST(Request, EmptySuccessBodyLeavesRecordEmpty) {
  FakeDaemon d;
  d.on("GET", "/api/status", {200, ""});
  auto st = Client(d.base(), kToken).Status();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->running);
  EXPECT_FALSE(st->components.has_value());
}

// The bracket is never closed, so the address cannot be parsed. The message must not contain the
// unreachable text, which would send the user looking for a stopped daemon.
TEST(Request, MalformedBaseAddressIsItsOwnError) {
  auto st = Client("http://[::1", kToken).Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find(std::string(kUnreachable)), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace qova::client
