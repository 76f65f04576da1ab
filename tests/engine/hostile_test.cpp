// Values that would change what a directive says are refused at render time,
// even when they reached the renderer without validation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "engine/renderer.h"
#include "fixture.h"

namespace qova::engine {
namespace {

using testing::makeSite;

// Plants one bad value at a time into an otherwise valid configuration or layout and expects
// `Render` to refuse it. Each table entry carries a label for failure messages, the value itself
// and a function that puts it in place. The loop builds a new configuration and layout for each
// entry, calls that function, renders, and then checks the kind of error and that the message
// quotes the value. Nothing is written to disk, and the configuration goes to the renderer without
// a validation step before it. A separate test covers a proxy site that has lost its app settings.
struct Hostile {
  std::string label;
  std::string value;  // must appear, quoted, in the error
  std::function<void(config::Config&, Layout&, const std::string&)> plant;
};

// Replaces the whole list, so the planted site is the only one that can cause the error.
void setSite(config::Config& c, const config::Site& s) { c.Sites = {s}; }

TEST(HostileTest, EachValueIsRefusedWithAClearError) {
  // The lambdas take both objects and leave the one they don't need unnamed, so all entries fit
  // the same function type.
  const std::vector<Hostile> cases = {
      {"domain with ;", "a.test; include /etc/shadow",
       [](auto& c, auto&, auto& v) { setSite(c, makeSite("a", "lean", {v}, "/srv/a")); }},
      {"domain with {", "a.test{", [](auto& c, auto&, auto& v) { setSite(c, makeSite("a", "lean", {v}, "/srv/a")); }},
      {"domain with newline", "a.test\nb",
       [](auto& c, auto&, auto& v) {
         // A good domain comes first, so a check that stopped after the first name would let this
         // one through.
         setSite(c, makeSite("a", "hybrid", {"ok.test", v}, "/srv/a"));
       }},
      {"root with quote", "/srv/a\" ; x",
       [](auto& c, auto&, auto& v) { setSite(c, makeSite("a", "lean", {"a.test"}, v)); }},
      {"root with $", "/srv/$document_root",
       [](auto& c, auto&, auto& v) { setSite(c, makeSite("a", "hybrid", {"a.test"}, v)); }},
      {"root with newline", "/srv/a\nroot /",
       [](auto& c, auto&, auto& v) { setSite(c, makeSite("a", "lean", {"a.test"}, v)); }},
      {"name with slash", "../a",
       [](auto& c, auto&, auto& v) { setSite(c, makeSite(v, "lean", {"a.test"}, "/srv/a")); }},
      {"listen with ;", "127.0.0.1:80; listen 0.0.0.0:81", [](auto& c, auto&, auto& v) { c.Server.Listen = v; }},
      {"https listen with space", "127.0.0.1:443 ssl",
       [](auto& c, auto&, auto& v) {
         // TLS is switched on for the site, so the HTTPS address is one that a site depends on.
         setSite(c, makeSite("a", "lean", {"a.test"}, "/srv/a", "selfsigned"));
         c.Server.HTTPSListen = v;
       }},
      {"log folder with quote", "/var/log/\"qova", [](auto&, auto& l, auto& v) { l.LogDir = v; }},
      {"runtime folder with $", "/var/lib/$qova", [](auto&, auto& l, auto& v) { l.RuntimeDir = v; }},
      {"nginx user with ;", "www-data; daemon on", [](auto&, auto& l, auto& v) { l.nginxUser = v; }},
      {"PHP version in a file name", "../8.2",
       [](auto&, auto& l, auto& v) {
         // The version becomes part of the pool's file name, where a slash would act as a path
         // separator.
         l.phpServers = {{v, "127.0.0.1:9000"}};
       }},
      {"site PHP address", "127.0.0.1:9000;",
       [](auto& c, auto& l, auto& v) {
         // The address is looked up by site name, so the key set below has to match this site's
         // name, "a".
         setSite(c, makeSite("a", "lean", {"a.test"}, "/srv/a"));
         l.SitePHPAddr["a"] = v;
       }},
  };
  auto renderer = Renderer::New();
  ASSERT_TRUE(renderer) << renderer.error().message();
  for (const auto& c : cases) {
    // Built anew for each entry; otherwise an earlier bad value would still be there and could
    // cause the error in place of the current one.
    config::Config cfg = testing::testConfig(8080, 8443, 8081);
    Layout layout = testing::testLayout("/q", "127.0.0.1:9000");
    c.plant(cfg, layout, c.value);
    auto files = renderer->Render(cfg, layout);
    // Stops the whole test at the first value that gets through, since the checks below read the
    // error; the label tells which entry it was.
    ASSERT_FALSE(files) << c.label;
    EXPECT_EQ(files.error().kind(), ErrorKind::Invalid) << c.label;
    // The value is compared in its quoted form, because some entries contain newlines or quotes
    // that would not appear raw in the message.
    EXPECT_THAT(files.error().message(), ::testing::HasSubstr(quote(c.value))) << c.label;
  }
}

TEST(HostileTest, ProxySiteWithoutAppIsRefused) {
  auto renderer = Renderer::New();
  ASSERT_TRUE(renderer);
  config::Config cfg = testing::testConfig(8080, 8443, 8081);
  auto site = makeSite("p", "proxy", {"p.test"}, "/srv/p");
  // `makeSite` fills in an app with port 3000 for the proxy engine, so it has to be taken away
  // again to reach this case.
  site.App.reset();
  cfg.Sites = {site};
  auto files = renderer->Render(cfg, testing::testLayout("/q", "127.0.0.1:9000"));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "site \"p\": engine proxy requires app.port (1-65535)");
}

}  // namespace
}  // namespace qova::engine
