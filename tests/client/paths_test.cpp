// Names taken from arguments stay one path segment whatever they hold.
#include <gtest/gtest.h>

#include "client/client.h"
#include "fake_daemon.h"

namespace qova::client {
namespace {

// Letters, digits and "-", "_", ".", "~" pass through; other bytes become %XX one by one, so the
// two bytes of "é" give %C3%A9. A "%" is escaped again, so "%41" is not taken for "A". "." and
// ".." are escaped whole, but "a..b" is kept.
TEST(PathSegment, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"blog", "blog"},
      {"my-site_1.test~x", "my-site_1.test~x"},
      {"a#b", "a%23b"},
      {"a?b=c", "a%3Fb%3Dc"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"%41", "%2541"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pathSegment(c.in), c.want) << c.in;
}

TEST(PathSegment, NameWithHashDoesNotAddressAnotherSite) {
  qova::testing::FakeDaemon d;
  // A raw "#" would start a fragment and cut the target to this route, whose 204 would pass for
  // success.
  d.on("DELETE", "/api/sites/a", {204, ""});
  d.on("DELETE", "/api/sites/a%23b", {400, R"({"error":"site \"a#b\" not found"})"});
  auto st = Client(d.base(), "t").RemoveSite("a#b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(site "a#b" not found)");
  auto r = d.only();
  EXPECT_EQ(r.target, "/api/sites/a%23b");
  EXPECT_EQ(r.path, "/api/sites/a#b");
}

TEST(PathSegment, DotsAreNotFolded) {
  qova::testing::FakeDaemon d;
  // No routes are set, so both calls get 404 and their results are dropped; only the targets
  // count.
  Client c(d.base(), "t");
  (void)c.EnableTool("..");
  (void)c.DisableTool("../../dezuv/down");
  auto all = d.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "/api/tools/%2E%2E/enable");
  EXPECT_EQ(all[1].target, "/api/tools/..%2F..%2Fdezuv%2Fdown/disable");
}

}  // namespace
}  // namespace qova::client
