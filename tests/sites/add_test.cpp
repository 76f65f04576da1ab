/*
 * Exercises adding a site to an in-memory configuration, with and without creating its folder on
 * disk. Each test fills in the options, calls Add and then looks at three things: the returned
 * site, the configuration and the temporary folder. Refused and failed calls must leave the
 * configuration as it was, so those tests compare it after the call as well as checking the error
 * text.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "sites/sites.h"
#include "testsupport.h"

namespace qova::sites {
namespace {

namespace fs = std::filesystem;

class AddTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Built from tmp_, which must therefore stay declared above it, since members are initialised in
  // declaration order. The folder itself is not created here, so a test can tell from its
  // existence whether Add wrote anything.
  std::string www = (tmp_ / "data/www").string();
  config::Config cfg = config::Default();

  AddOptions named(const std::string& name) {
    AddOptions opts;
    opts.Name = name;
    return opts;
  }
};

TEST_F(AddTest, Defaults) {
  auto site = Add(cfg, www, named("blog"));
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->Name, "blog");
  EXPECT_EQ(site->Domains, std::vector<std::string>{"blog.local"});
  EXPECT_EQ(site->Engine, "hybrid");
  EXPECT_EQ(site->TLS.Mode, "off");
  EXPECT_EQ(site->TLS.Email, "");
  EXPECT_EQ(site->Root, www + "/blog");
  EXPECT_TRUE(site->Enabled);
  EXPECT_FALSE(site->App.has_value());
  ASSERT_EQ(cfg.Sites.size(), 1u);
  EXPECT_EQ(cfg.Sites[0], *site);
  // Without Scaffold nothing touches the disk.
  EXPECT_FALSE(fs::exists(www));
}

TEST_F(AddTest, RootIsMadeAbsoluteAndClean) {
  AddOptions opts = named("docs");
  opts.Root = "relative/./x/../docs";
  auto site = Add(cfg, www, opts);
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->Root, (fs::current_path() / "relative/docs").string());
}

TEST_F(AddTest, RefusalsLeaveTheConfigurationAndDiskUntouched) {
  // This first site is what the table's conflicts run into: it holds the name "blog" and, by
  // default, the domain "blog.local". It also occupies index 0, which is why the invalid name
  // below is reported as sites[1].
  ASSERT_TRUE(Add(cfg, www, named("blog")));
  struct Case {
    std::string name;
    AddOptions opts;
    std::string error;
  };
  // Scaffold is switched on for each refused case so that a check made too late would show up as
  // files on disk. The change runs last and can override what is set before it.
  auto with = [&](std::string name, auto change) {
    AddOptions opts = named(std::move(name));
    opts.Scaffold = true;
    change(opts);
    return opts;
  };
  const Case cases[] = {
      {"blank name", with("  ", [](AddOptions&) {}), "site name is required"},
      {"taken name", with("blog", [](AddOptions&) {}), "site \"blog\" already exists"},
      {"domain in use", with("shop", [](AddOptions& o) { o.Domains = {"blog.local"}; }),
       "site \"shop\": domain \"blog.local\" already used by site \"blog\""},
      {"acme without email", with("shop", [](AddOptions& o) { o.TLS = "acme"; }),
       "site \"shop\": tls.email is required for acme"},
      {"proxy without command",
       with("api",
            [](AddOptions& o) {
              o.Engine = "proxy";
              o.AppPort = 3000;
            }),
       "site \"api\": engine proxy requires app.command"},
      {"name that walks out of www", with("../../etc", [](AddOptions&) {}),
       "sites[1]: invalid name \"../../etc\" (want letters, digits, '.', '_' or '-', starting with a letter or "
       "digit)"},
      {"unknown engine", with("shop", [](AddOptions& o) { o.Engine = "nginx"; }),
       "site \"shop\": invalid engine \"nginx\" (want hybrid|lean|proxy)"},
  };
  // Taken after "blog" was added, so the comparison covers the whole configuration including that
  // site, not just the number of sites.
  const config::Config before = cfg;
  for (const Case& c : cases) {
    auto site = Add(cfg, www, c.opts);
    ASSERT_FALSE(site) << c.name;
    EXPECT_EQ(site.error().message(), c.error) << c.name;
    EXPECT_EQ(cfg, before) << c.name;
  }
  EXPECT_FALSE(fs::exists(www)) << "a refused add scaffolded something";
  // The name "../../etc" appended to data/www would climb two levels and land in the temporary
  // folder's own "etc", so that is where an escape would be seen.
  EXPECT_FALSE(fs::exists(tmp_ / "etc"));
}

TEST_F(AddTest, ProxySiteGetsItsAppAndAnEmptyRoot) {
  AddOptions opts = named("api");
  opts.Engine = "proxy";
  opts.AppCommand = {"node", "server.js"};
  opts.AppPort = 3000;
  // Like a relative root, the app folder is resolved against the current directory, not against
  // the site's root.
  opts.AppDir = "app";
  opts.AppEnv = {"NODE_ENV=production"};
  opts.AppRuntime = "node";
  opts.AppPython = "3.11";
  opts.Scaffold = true;
  auto site = Add(cfg, www, opts);
  ASSERT_TRUE(site) << site.error().message();
  ASSERT_TRUE(site->App.has_value());
  EXPECT_EQ(site->App->Command, (std::vector<std::string>{"node", "server.js"}));
  EXPECT_EQ(site->App->Port, 3000);
  EXPECT_EQ(site->App->Dir, (fs::current_path() / "app").string());
  EXPECT_EQ(site->App->Env, std::vector<std::string>{"NODE_ENV=production"});
  EXPECT_EQ(site->App->Runtime, "node");
  EXPECT_EQ(site->App->Python, "3.11");
  EXPECT_TRUE(fs::is_directory(www + "/api"));
  // A proxy site is served by its own command, so scaffolding makes the folder but puts no starter
  // page in it.
  EXPECT_TRUE(fs::is_empty(www + "/api"));
}

TEST_F(AddTest, AppOptionsAreIgnoredForOtherEngines) {
  AddOptions opts = named("shop");
  // The command and port are valid, so the engine alone decides that no App is stored.
  opts.Engine = "lean";
  opts.AppCommand = {"node", "server.js"};
  opts.AppPort = 3000;
  auto site = Add(cfg, www, opts);
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_FALSE(site->App.has_value());
}

TEST_F(AddTest, FailedScaffoldLeavesTheConfigurationUnchanged) {
  // With a regular file in place of the www folder, no directory can be made beneath it, which
  // gives a mkdir failure that does not depend on permissions.
  testing::writeText(tmp_ / "data/www", "a file where the www folder should be");
  AddOptions opts = named("blog");
  opts.Scaffold = true;
  auto site = Add(cfg, www, opts);
  ASSERT_FALSE(site);
  EXPECT_TRUE(site.error().message().starts_with("scaffold docroot: mkdir ")) << site.error().message();
  EXPECT_TRUE(cfg.Sites.empty());

  // The same blocked folder is tried again with a proxy site, whose folder creation reports under
  // its own prefix. The name "blog" is still free because the first attempt stored nothing.
  opts.Engine = "proxy";
  opts.AppCommand = {"app"};
  opts.AppPort = 8000;
  site = Add(cfg, www, opts);
  ASSERT_FALSE(site);
  EXPECT_TRUE(site.error().message().starts_with("create app dir: mkdir ")) << site.error().message();
  EXPECT_TRUE(cfg.Sites.empty());
}

}  // namespace
}  // namespace qova::sites
