// The two transports: a daemon on a loopback address is spoken to without
// libcurl, with the same requests; any other address still goes through it.
#include <gtest/gtest.h>

#include "client/client.h"
#include "fake_daemon.h"
#include "lazylib/lazylib.h"
#include "testsupport.h"

namespace qova::client {
namespace {

using qova::testing::FakeDaemon;

const std::string kToken(64, 'e');

TEST(Transport, LoopbackRequestsKeepTheirFormWithoutLibcurl) {
  FakeDaemon d;
  d.on("DELETE", "/api/sites/a%20b", {204, ""});
  d.on("GET", "/api/fleet/config?group=web+eu", {200, R"({"profile":"prod"})"});
  Client c(d.base(), kToken);
  ASSERT_TRUE(c.RemoveSite("a b"));
  ASSERT_TRUE(c.GetFleetConfig("web eu"));
  auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A DELETE states that it has no body; escapes and a query's "+" reach
  // the daemon as they were written.
  EXPECT_EQ(reqs[0].target, "/api/sites/a%20b");
  EXPECT_EQ(reqs[0].header("content-length"), "0");
  EXPECT_FALSE(reqs[0].hasHeader("content-type"));
  EXPECT_EQ(reqs[1].target, "/api/fleet/config?group=web+eu");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer " + kToken);
  EXPECT_FALSE(lazylib::loaded(lazylib::kCurl));
}

TEST(Transport, OtherAddressesStillUseLibcurl) {
  // Not a loopback name: the request goes through libcurl (and fails there).
  auto st = Client("http://qova-test.invalid:1", kToken).withLimitCap(std::chrono::milliseconds(500)).Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(std::string(kUnreachable) + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(lazylib::loaded(lazylib::kCurl));
}

}  // namespace
}  // namespace qova::client
