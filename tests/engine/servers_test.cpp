// Rendered trees pass the real servers' own test modes: nginx -t,
// apache2 -t and php-fpm8.2 -t, for every engine, TLS on and off, each WAF
// mode, the tools site and no site at all.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/renderer.h"
#include "fixture.h"
#include "servers.h"

namespace qova::engine {
namespace {

using qova::testing::TempDir;
using qova::testing::writeText;
using testing::makeSite;

// Turns each row of a table into a full tree in a temporary folder and lets the server programs
// judge it in their check modes, so no server is left running. A row's folders, pages and
// certificates are made first, then Apply writes the config files, and only then do the checks
// run, because nginx opens the certificates and logs that a config names even when it only tests.
// The second test breaks one path to prove that a bad tree is noticed.
struct Case {
  std::string label;
  std::vector<std::pair<std::string, std::string>> sites;  // engine, TLS mode
  std::string waf;
  bool tools = false;
  bool acme = false;
};

// Rows that leave out the last two values get no tools site and no challenge folder, from the
// defaults in Case.
const std::vector<Case> kCases = {
    {"no sites", {}, "off"},
    {"no sites with tools", {}, "", true},
    {"lean plain", {{"lean", "off"}}, "off"},
    {"lean tls", {{"lean", "selfsigned"}}, "detect"},
    {"hybrid plain", {{"hybrid", "off"}}, "block"},
    {"hybrid tls", {{"hybrid", "selfsigned"}}, "off"},
    {"proxy plain", {{"proxy", "off"}}, "detect"},
    {"proxy acme", {{"proxy", "acme"}}, "block", false, true},
    {"all engines, tools, block", {{"lean", "selfsigned"}, {"hybrid", "acme"}, {"proxy", "off"}}, "block", true, true},
};

TEST(ServersTest, RenderedTreesPassTheServersOwnChecks) {
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "openssl");
  auto renderer = Renderer::New();
  ASSERT_TRUE(renderer) << renderer.error().message();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The PHP port is only written into the configs; no PHP server is started, as the check modes
    // don't connect to it.
    int php = qova::testing::freePort();
    Layout layout = testing::testLayout(dir.path(), "127.0.0.1:" + std::to_string(php));
    layout.WAF = c.waf;
    if (c.tools) {
      layout.ToolsListen = "127.0.0.1:" + std::to_string(qova::testing::freePort());
      layout.ToolsRoot = (dir / "tools").string();
    }
    if (c.acme) layout.ACMEChallengeDir = (dir / "data" / "acme" / "challenge").string();
    config::Config cfg =
        testing::testConfig(qova::testing::freePort(), qova::testing::freePort(), qova::testing::freePort());
    testing::prepareDirs(layout);
    for (size_t i = 0; i < c.sites.size(); ++i) {
      std::string name = "s" + std::to_string(i);
      auto site = makeSite(name, c.sites[i].first, {name + ".test", "www." + name + ".test"},
                           (dir / "www" / name).string(), c.sites[i].second);
      writeText(dir / "www" / name / "index.php", "<?php echo 'ok';\n");
      // nginx fails its check on a missing certificate, and the rendered path holds the site's
      // name, so the pair is made under that name.
      if (site.TLS.Mode != "off") testing::makeCert(layout, name);
      cfg.Sites.push_back(site);
    }
    // The TLS catch-all's own pair, which the apply step makes.
    bool anyTls = std::any_of(c.sites.begin(), c.sites.end(), [](const auto& s) { return s.second != "off"; });
    if (anyTls) testing::makeCert(layout, std::string(kCatchAllCertName));
    auto st = renderer->Apply(cfg, layout);
    ASSERT_TRUE(st) << st.error().message();

    bool ok = false;
    std::string out = testing::check("nginx -t -p '" + layout.NginxPrefix() + "' -c '" + layout.NginxConf() + "'", &ok);
    EXPECT_TRUE(ok) << out;
    out = testing::check("php-fpm8.2 -t -y '" + layout.phpfpmConf("8.2") + "' -c '" + layout.PHPIni() + "'", &ok);
    EXPECT_TRUE(ok) << out;
    // Apache's main file is only rendered when a hybrid site is present, and the folder is new for
    // each row, so its existence decides whether Apache has anything to check.
    bool hybrid = std::filesystem::exists(layout.ApacheConf());
    if (hybrid) {
      out = testing::check("apache2 -t -d '" + layout.ApacheServerRoot + "' -f '" + layout.ApacheConf() + "'", &ok);
      EXPECT_TRUE(ok) << out;
    }
  }
}

TEST(ServersTest, NginxRejectsWhatItShould) {
  // The check is only worth something if a broken file fails it.
  QOVA_REQUIRE_PROGRAMS("nginx");
  auto renderer = Renderer::New();
  ASSERT_TRUE(renderer);
  TempDir dir;
  Layout layout = testing::testLayout(dir.path(), "127.0.0.1:9000");
  layout.NginxConfDir = (dir / "no-such-conf").string();  // mime.types missing
  testing::prepareDirs(layout);
  config::Config cfg = testing::testConfig(qova::testing::freePort(), qova::testing::freePort(), 8081);
  ASSERT_TRUE(renderer->Apply(cfg, layout));
  bool ok = true;
  std::string out = testing::check("nginx -t -p '" + layout.NginxPrefix() + "' -c '" + layout.NginxConf() + "'", &ok);
  EXPECT_FALSE(ok);
  // A failed check alone could have another cause; the name in the output ties it to the missing
  // file.
  EXPECT_THAT(out, ::testing::HasSubstr("mime.types"));
}

}  // namespace
}  // namespace qova::engine
