// security audit and harden against the real daemon and nginx: a fresh
// installation audits to the two settings hardening fixes; the dry run
// changes nothing; the real run switches the WAF to block and the profile
// to prod, restarts the running stack, and nginx then refuses a request the
// WAF rules match.
#include <signal.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "daemon_fixture.h"

namespace qova::cli::testing {
namespace {

std::string loopback() { return fmt::format("127.0.0.1:{}", qova::testing::freePort()); }

TEST(SecurityReal, HardenMakesNginxBlockWhatTheWAFMatches) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl");
  Daemon d;
  config::Config cfg = d.stackConfig();
  const std::string http = cfg.Server.Listen;
  cfg.Server.ToolsListen = loopback();
  ASSERT_NO_FATAL_FAILURE(d.serve(cfg));

  // A fresh installation: only the two settings hardening switches, nothing
  // high, so the strict gate passes and the data folder is not reported.
  auto r = d.run({"security", "audit", "--strict"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "[MEDIUM] Web application firewall disabled\n"
            "     No request inspection: app-layer attacks (SQLi/XSS/traversal/scanners) reach the application "
            "unfiltered. The app QOVA serves is the primary attack surface.\n"
            "     fix: Enable `qova security waf block` (built-in) or `qova security waf modsecurity` (OWASP CRS, "
            "Linux).\n"
            "[MEDIUM] Running in the dev profile\n"
            "     The dev profile shows PHP errors to visitors (display_errors on) and uses Let's Encrypt staging "
            "(untrusted certs) \u2014 leaking paths/dezuv traces on a live site.\n"
            "     fix: For production run `qova profile prod`.\n");
  r = d.run({"security", "harden", "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Would apply:\n  - WAF \"off\" \u2192 block\n  - profile \"dev\" \u2192 prod\n\n"
            "(dry run \u2014 nothing was changed; re-run without --dry-run to apply)\n");

  auto root = d.home / "demo";
  qova::testing::writeText(root / "index.php", "<?php echo 'ok';\n");
  r = d.run({"site", "add", "demo", "--domain", "demo.test", "--root", root.string(), "--engine", "lean"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = d.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();

  auto code = [&](const std::string& target) {
    return qova::testing::shell("curl -s -o /dev/null -w '%{http_code}' -H 'Host: demo.test' 'http://" + http + target +
                                "'");
  };
  const std::string attack = "/index.php?id=1%20union%20select%20password%20from%20users";
  EXPECT_EQ(code(attack), "200");

  const std::string before = readFile(d.paths.ConfigFile()).value();
  r = d.run({"security", "harden", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Would apply:\n  - WAF \"off\" \u2192 block\n  - profile \"dev\" \u2192 prod\n"))
      << r.out;
  EXPECT_EQ(readFile(d.paths.ConfigFile()).value(), before);
  EXPECT_EQ(code(attack), "200");

  r = d.run({"security", "harden"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_TRUE(r.out.starts_with("Applied:\n  - WAF \"off\" \u2192 block\n  - profile \"dev\" \u2192 prod\n")) << r.out;
  auto saved = config::Load(d.paths.ConfigFile());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Security.WAF, "block");
  EXPECT_EQ(saved->Profile, "prod");

  EXPECT_EQ(code(attack), "403");
  EXPECT_EQ(code("/index.php?id=1"), "200");

  // What a browser sends for the same payloads: percent-encoded.
  for (const char* encoded : {"/index.php?q=%3Cscript%3Ealert(1)%3C/script%3E", "/index.php?f=..%2F..%2Fetc%2Fpasswd",
                              "/index.php?id=1%20and%20sleep%285%29"}) {
    EXPECT_EQ(code(encoded), "403") << encoded;
  }

  // ModSecurity is not built in: the command and the status say the
  // built-in rules are in force.
  r = d.run({"security", "waf", "modsecurity"});
  ASSERT_EQ(r.code, 0) << r.err << d.output();
  EXPECT_EQ(r.out,
            "WAF set to \"modsecurity\".\n"
            "The ModSecurity module is not available on this host: the built-in rules are in force (block).\n");
  r = d.run({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("WAF: modsecurity (in force: built-in block)\n"), std::string::npos) << r.out;
  EXPECT_EQ(code("/index.php?q=%3cscript%3e"), "403");

  // Still high: the site has no TLS. The gate says so with status 3.
  r = d.run({"security", "audit", "--strict"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("[HIGH] Site served without TLS: demo\n"), std::string::npos) << r.out;

  r = d.run({"down"});
  EXPECT_EQ(r.code, 0) << r.err;
  d.signal(SIGINT);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(60)), 0) << d.output();
}

}  // namespace
}  // namespace qova::cli::testing
