// Ruby apps: ruby lookup, bundler with its bundle path and stamp, and the
// program an app command runs.
#include <gtest/gtest.h>

#include "base/file.h"
#include "rubyrt/rubyrt.h"
#include "testsupport.h"
#include "tools.h"

namespace qova::rubyrt {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using qova::testing::writeText;

TEST(RubyRT, BundleInstallsOnceIntoTheBundlePathWhileTheGemfileIsUnchanged) {
  TempDir dir;
  fs::path app = dir / "app", managed = dir / "ruby", rec = dir / "rec";
  std::string stamp = (dir / "runtimes" / "app" / kStampFile).string();
  std::string gems = (dir / "gems" / "app").string();
  // bundler records its environment and writes Gemfile.lock as it does.
  qova::testing::fakeTool(
      managed / "bundle", rec,
      "echo \"$BUNDLE_PATH $BUNDLE_GEMFILE\" >> '" + rec.string() + "'; echo locked > \"$PWD/Gemfile.lock\"");
  auto ensure = [&] { return EnsureDeps(Context::background(), app.string(), gems, managed.string(), stamp); };
  fs::create_directories(app);
  // Without a Gemfile the call succeeds and bundler is not started.
  ASSERT_TRUE(ensure());  // no Gemfile
  EXPECT_FALSE(HasGemfile(app.string()));
  EXPECT_TRUE(qova::testing::calls(rec).empty());

  writeText(app / "Gemfile", "source 'https://rubygems.org'\n");
  EXPECT_TRUE(HasGemfile(app.string()));
  ASSERT_TRUE(ensure());
  // The first run wrote Gemfile.lock, and this call still finds a matching stamp, so the digest
  // was taken after bundler had finished.
  ASSERT_TRUE(ensure());
  // One run leaves two lines: the arguments, then the two variables echoed by the script. Two
  // entries therefore mean that bundler ran once for two starts.
  EXPECT_EQ(qova::testing::calls(rec), (std::vector<std::string>{"install", gems + " " + (app / "Gemfile").string()}));
  writeText(app / "Gemfile.lock", "changed");
  ASSERT_TRUE(ensure());
  // Four lines are two runs: changing the lock alone, with the same Gemfile, was enough to install
  // again.
  EXPECT_EQ(qova::testing::calls(rec).size(), 4u);
}

TEST(RubyRT, LaunchUsesBundlerWhenTheAppHasAGemfile) {
  TempDir dir;
  fs::path managed = dir / "ruby";
  qova::testing::fakeTool(managed / "bundle", dir / "rec");
  qova::testing::fakeTool(managed / "rackup", dir / "rec");
  // A program here that happens to end like a Windows script is still run
  // as it is: there is no command interpreter to hand it to.
  qova::testing::fakeTool(managed / "deploy.bat", dir / "rec");
  std::string m = managed.string();
  struct Case {
    bool bundler;
    std::vector<std::string> command;
    std::string exe;
    std::vector<std::string> args;
  };
  // With bundler the whole command goes behind "exec", "ruby" included, and the given ruby path is
  // not used. Without it, "ruby" becomes that path, a program in the managed folder gets its full
  // path, and "puma", which is not there, keeps its bare name.
  for (const auto& c : std::vector<Case>{
           {true, {"ruby", "app.rb"}, m + "/bundle", {"exec", "ruby", "app.rb"}},
           {false, {"ruby", "app.rb"}, "/usr/bin/ruby", {"app.rb"}},
           {false, {"rackup", "-p", "9"}, m + "/rackup", {"-p", "9"}},
           {false, {"puma"}, "puma", {}},
           {false, {"deploy.bat", "now"}, m + "/deploy.bat", {"now"}},
           {false, {}, "", {}},
       }) {
    auto [exe, args] = ResolveLaunch("/ignored", m, "/usr/bin/ruby", c.bundler, c.command);
    EXPECT_EQ(exe, c.exe);
    EXPECT_EQ(args, c.args);
  }
  // With no managed folder the program is plain "bundle", left for PATH to find. The empty ruby
  // path does no harm, since bundler takes the whole command.
  EXPECT_EQ(ResolveLaunch("/ignored", "", "", true, {"rails", "s"}),
            (std::pair<std::string, std::vector<std::string>>{"bundle", {"exec", "rails", "s"}}));
  // Set before Env and bundleEnv are called, because both put the current PATH at the end of their
  // own.
  qova::testing::ScopedPath path("/usr/bin");
  EXPECT_EQ(Env("/srv/app", "/g", m),
            (std::vector<std::string>{"BUNDLE_PATH=/g", "BUNDLE_GEMFILE=/srv/app/Gemfile", "PATH=" + m + ":/usr/bin"}));
  // Without a managed folder PATH stays as it was, with no leading colon.
  EXPECT_EQ(bundleEnv("/srv/app", "/g", "").back(), "PATH=/usr/bin");
}

TEST(RubyRT, RubyLookupPrefersTheManagedFolder) {
  TempDir dir;
  qova::testing::fakeTool(dir / "managed" / "ruby", dir / "rec");
  // PATH points to a folder that does not exist, so a ruby installed on the machine cannot be
  // found. The first result can only come from the managed folder, and the second lookup has to
  // fail.
  qova::testing::ScopedPath none((dir / "none").string());
  EXPECT_EQ(ResolveRuby((dir / "managed").string()).value(), (dir / "managed" / "ruby").string());
  EXPECT_EQ(ResolveRuby("").error().message(), kNoInterpreter);
}

}  // namespace
}  // namespace qova::rubyrt
