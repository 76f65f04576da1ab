// Add-on tools against the real daemon: Adminer from the distribution's
// package, served by the real nginx and php-fpm on the tools port.
#include <filesystem>

#include <gtest/gtest.h>

#include "client/types.h"
#include "daemon_fixture.h"

namespace qova::cli::testing {
namespace {

TEST(ToolsReal, AdminerFromThePackageServesItsLoginPage) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl");
  if (!std::filesystem::exists("/usr/share/adminer/adminer.php")) {
    // In CI a missing package fails the test, so the coverage cannot vanish unnoticed; elsewhere
    // it only skips.
    if (qova::testing::inCi()) FAIL() << "Debian's adminer package is not installed";
    GTEST_SKIP() << "Debian's adminer package is not installed";
  }
  Daemon d;
  config::Config cfg = d.stackConfig();
  const std::string tools = fmt::format("127.0.0.1:{}", qova::testing::freePort());
  cfg.Server.ToolsListen = tools;
  // A fatal assertion inside a helper returns only from that helper. This wrapper ends the test
  // too, so nothing below runs against a daemon that failed to start.
  ASSERT_NO_FATAL_FAILURE(d.serve(cfg));

  auto r = d.run({"tools", "enable", "adminer"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();

  std::string page = qova::testing::shell("curl -s -m 20 http://" + tools + "/adminer/");
  EXPECT_NE(page.find("<title>Login - Adminer</title>"), std::string::npos) << page.substr(0, 2000);

  r = d.run({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const client::Json status = client::Json::parse(r.out);
  std::string version;
  for (const auto& t : status["tools"]) {
    if (t["name"] == "adminer" && t.contains("version")) version = t["version"];
  }
  // The single quotes keep the shell from expanding `${Version}`, which dpkg-query must receive as
  // written.
  std::string want = qova::testing::shell("dpkg-query -W -f '${Version}' adminer");
  EXPECT_EQ(version, want);
  // Needed beside the comparison above, because two lookups that both came back empty would be
  // equal.
  EXPECT_FALSE(version.empty());
  (void)d.run({"down"});
}

}  // namespace
}  // namespace qova::cli::testing
