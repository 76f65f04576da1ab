// The command line against the real daemon: `qova serve` on a temporary
// home with free ports, a site served by the real nginx, Apache and php-fpm,
// then the unreachable-daemon error once it has stopped.
#include <signal.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "client/types.h"
#include "daemon_fixture.h"

namespace qova::cli::testing {
namespace {

// Takes one real daemon through a whole life on the command line: it is configured and started,
// given a site, brought up, queried, emptied, brought down and ended, and then commands run with
// nothing left to answer them. The steps depend on each other, so an ASSERT stops the test where
// going on would be pointless. The function here gives a listener a loopback address on a free
// port, which keeps the test off fixed ports.
std::string loopback() { return fmt::format("127.0.0.1:{}", qova::testing::freePort()); }

TEST(ClientReal, SiteServedThenDaemonGone) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "curl");
  Daemon d;
  config::Config cfg = d.stackConfig();
  // Kept because the page is later fetched from this address; it is joined straight into the URL
  // as host and port.
  const std::string http = cfg.Server.Listen;
  cfg.Server.ToolsListen = loopback();
  ASSERT_NO_FATAL_FAILURE(d.serve(cfg));

  auto root = d.home / "demo";
  qova::testing::writeText(root / "index.php", "<?php echo 'demo says ' . (6 * 7);\n");

  auto r = d.run({"site", "add", "demo", "--domain", "demo.test", "--root", root.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created site \"demo\" [hybrid] for [demo.test]\n"
            "Run `qova up` (or `qova reload` if already running) to serve it.\n");

  r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_NE(r.out.find("Dezuv: running"), std::string::npos) << r.out;

  // The Host header selects the site by its domain, so demo.test needs no name lookup. PHP has to
  // run the file to print 42 from 6 * 7; unexecuted source would not match.
  std::string page = qova::testing::shell("curl -s -H 'Host: demo.test' http://" + http + "/index.php");
  EXPECT_EQ(page, "demo says 42");

  r = d.run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nnginx "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  demo             hybrid  [demo.test]\n"), std::string::npos) << r.out;

  r = d.run({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto status = client::Json::parse(r.out);
  EXPECT_TRUE(status["running"].get<bool>());
  bool nginxRunning = false;
  // The flag stays false if no entry is named nginx, so a missing component fails the test too.
  // The pid is read only once the state is "running".
  for (const auto& c : status["components"]) {
    EXPECT_TRUE(c.contains("pid") && c.contains("error")) << c.dump();
    if (c["name"] == "nginx") nginxRunning = c["state"] == "running" && c["pid"].get<int64_t>() > 0;
  }
  EXPECT_TRUE(nginxRunning) << r.out;

  r = d.run({"site", "rm", "demo"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed site \"demo\"\n");
  r = d.run({"down"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Dezuv stopped.\n");

  d.signal(SIGINT);
  ASSERT_EQ(d.waitExit(std::chrono::seconds(60)), 0) << d.output();

  // The first element spells out its type because the list's element type is deduced from it; bare
  // braces alone would not compile. The daemon has already exited here, so the commands find no
  // listener.
  for (std::vector<std::string> args : {std::vector<std::string>{"status"},
                                        {"status", "--json"},
                                        {"up"},
                                        {"down"},
                                        {"reload"},
                                        {"site", "list"},
                                        {"tools", "list"},
                                        {"tune"}}) {
    r = d.run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err.rfind("error: cannot reach QOVA daemon (is `qova serve` running?): ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace qova::cli::testing
