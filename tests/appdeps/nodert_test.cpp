// Node apps: node lookup, npm with its stamp, and the program an app
// command runs.
#include <gtest/gtest.h>

#include "base/file.h"
#include "nodert/nodert.h"
#include "testsupport.h"
#include "tools.h"

namespace qova::nodert {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using qova::testing::writeText;

// An app folder and a managed folder whose npm records its calls, writes a
// lock file on "install" (as npm does) and fails "ci" when told to.
struct NodeApp {
  TempDir dir;
  fs::path app = dir / "app";
  fs::path managed = dir / "node";
  fs::path rec = dir / "rec";
  // The stamp lies outside the app folder, and its own folder is not created here, so writing the
  // stamp has to create it.
  std::string stamp = (dir / "runtimes" / "app" / kStampFile).string();

  NodeApp() {
    fs::create_directories(app);
    // The script looks for "ci-fails" and writes the lock under $PWD, so it works only when npm is
    // started in the app folder. The closing "exit 0" is needed: after a good "ci" the test for
    // "install" is false, and its status 1 would otherwise become the script's own.
    qova::testing::fakeTool(managed / "npm", rec,
                            "[ -f \"$PWD/ci-fails\" ] && [ \"$1\" = ci ] && exit 1\n"
                            "[ \"$1\" = install ] && echo '{\"lockfileVersion\":3}' > \"$PWD/package-lock.json\"\n"
                            "exit 0");
  }
  Status ensure() { return EnsureDeps(Context::background(), app.string(), managed.string(), stamp); }
};

TEST(NodeRT, NoPackageJsonRunsNothingAndWritesNoStamp) {
  NodeApp n;
  ASSERT_TRUE(n.ensure());
  EXPECT_TRUE(qova::testing::calls(n.rec).empty());
  EXPECT_FALSE(fs::exists(n.stamp));
}

TEST(NodeRT, InstallWithoutLockThenStampAfterNpmWroteTheLock) {
  NodeApp n;
  writeText(n.app / "package.json", "{}");
  // An empty lock file counts as no lock: npm is called with "install", and "ci" is not even
  // tried.
  writeText(n.app / "package-lock.json", "");
  ASSERT_TRUE(n.ensure());
  // npm wrote package-lock.json: the second start must not install again.
  ASSERT_TRUE(n.ensure());
  // One recorded call for two starts shows that the stamp covers the lock as npm left it. A digest
  // taken before npm ran would cover the empty lock, and the second start would not match it.
  EXPECT_EQ(qova::testing::calls(n.rec), (std::vector<std::string>{"install --no-fund --no-audit"}));
  EXPECT_TRUE(fs::exists(n.stamp));

  // A changed lock file alone installs again, with "ci" now.
  writeText(n.app / "package-lock.json", "{\"lockfileVersion\":3,\"x\":1}");
  ASSERT_TRUE(n.ensure());
  EXPECT_EQ(qova::testing::calls(n.rec).back(), "ci --no-fund --no-audit");
}

TEST(NodeRT, FailedCiFallsBackToInstall) {
  NodeApp n;
  writeText(n.app / "package.json", "{}");
  writeText(n.app / "package-lock.json", "{}");
  writeText(n.app / "ci-fails", "");
  ASSERT_TRUE(n.ensure());
  EXPECT_EQ(qova::testing::calls(n.rec),
            (std::vector<std::string>{"ci --no-fund --no-audit", "install --no-fund --no-audit"}));
}

TEST(NodeRT, FailedInstallIsReportedAndLeavesNoStamp) {
  NodeApp n;
  writeText(n.app / "package.json", "{}");
  // Replaces the npm from the constructor with one that fails for every argument. There is no lock
  // file, so "install" is the first and only attempt, and its output ends up in the message.
  qova::testing::fakeTool(n.managed / "npm", n.rec, "echo 'E404 not found'; exit 1");
  auto st = n.ensure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            (n.managed / "npm").string() + " install --no-fund --no-audit: exit status 1: E404 not found");
  // Without a stamp the next start cannot take the dependencies for installed.
  EXPECT_FALSE(fs::exists(n.stamp));
}

TEST(NodeRT, LaunchTakesNodeThenTheAppsBinThenTheManagedFolder) {
  NodeApp n;
  qova::testing::fakeTool(n.app / "node_modules" / ".bin" / "next", n.rec);
  qova::testing::fakeTool(n.managed / "next", n.rec);
  qova::testing::fakeTool(n.managed / "corepack", n.rec);
  std::string app = n.app.string(), managed = n.managed.string();
  struct Case {
    std::vector<std::string> command;
    std::string exe;
    std::vector<std::string> args;
  };
  // "next" exists in both folders and the app's own copy wins. "corepack" and "npm" are only in
  // the managed folder. "yarn" is in neither, so its bare name is kept. "node" is replaced by the
  // given path only in lower case: "Node" stays as written. An empty command gives an empty
  // program and no arguments.
  for (const auto& c : std::vector<Case>{
           {{"node", "server.js"}, "/opt/node/node", {"server.js"}},
           {{"Node", "server.js"}, "Node", {"server.js"}},
           {{"next", "start"}, app + "/node_modules/.bin/next", {"start"}},
           {{"corepack"}, managed + "/corepack", {}},
           {{"npm", "start"}, managed + "/npm", {"start"}},
           {{"yarn", "dev"}, "yarn", {"dev"}},
           {{}, "", {}},
       }) {
    auto [exe, args] = ResolveLaunch(app, managed, "/opt/node/node", c.command);
    EXPECT_EQ(exe, c.exe) << c.command.size();
    EXPECT_EQ(args, c.args);
  }
  // Without a node found, "node" gives an empty program: the start fails.
  EXPECT_EQ(ResolveLaunch(app, managed, "", {"node", "x"}).first, "");
  // Has to come before the calls to Env and nodePath below, which read PATH from the process when
  // they are called.
  qova::testing::ScopedPath path("/usr/bin");
  EXPECT_EQ(Env(app, managed),
            (std::vector<std::string>{"PATH=" + app + "/node_modules/.bin:" + managed + ":/usr/bin"}));
  // With no managed folder its entry is dropped completely, and no empty entry is left between the
  // two others.
  EXPECT_EQ(nodePath(app, ""), app + "/node_modules/.bin:/usr/bin");
}

TEST(NodeRT, NodeLookupPrefersTheManagedFolder) {
  TempDir dir;
  qova::testing::fakeTool(dir / "managed" / "node", dir / "rec");
  qova::testing::fakeTool(dir / "path" / "node", dir / "rec");
  qova::testing::ScopedPath path((dir / "path").string());
  EXPECT_EQ(ResolveNode((dir / "managed").string()).value(), (dir / "managed" / "node").string());
  // An empty managed folder means that none is set, so the search goes on in PATH.
  EXPECT_EQ(ResolveNode("").value(), (dir / "path" / "node").string());
  // Nested inside the first ScopedPath: it saves that object's value, not the real PATH. Locals
  // are destroyed in reverse order, so the real PATH comes back last.
  qova::testing::ScopedPath none((dir / "none").string());
  EXPECT_EQ(ResolveNode("").error().message(), kNoInterpreter);
}

}  // namespace
}  // namespace qova::nodert
