// Launch resolution of workers, cron jobs and PHP commands, without
// starting anything.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "pyenv/pyenv.h"
#include "stack_fixture.h"

namespace qova::dezuv {
namespace {

namespace fs = std::filesystem;
using testing::Stack;
using V = std::vector<std::string>;

// Both kinds of slash separate path elements and an ".exe" ending is dropped: "C:\php\php.exe"
// comes down to "php". What remains must match a whole name, so "php-cgi" and "phpunit" are
// refused.
TEST(Launch, IsCmdComparesTheLastPathElementWithoutCase) {
  struct Case {
    std::string word;
    bool php;
  };
  for (const auto& c : std::vector<Case>{{"php", true},
                                         {"PHP.EXE", true},
                                         {"C:\\php\\php.exe", true},
                                         {"/usr/bin/php", true},
                                         {"php-cgi", false},
                                         {"phpunit", false},
                                         {"", false}}) {
    EXPECT_EQ(isCmd(c.word, {"php"}), c.php) << c.word;
  }
  EXPECT_TRUE(isCmd("Python3.exe", {"python", "python3"}));
  EXPECT_FALSE(isCmd("pip", {"python", "python3"}));
}

// The files are created as pdo_sqlite, curl, openssl but expected as openssl, curl, pdo_sqlite, so
// neither creation nor alphabetical order decides. php.exe itself is never written: its path just
// serves to find the ext folder beside it.
TEST(Launch, PHPExtensionArgumentsFollowTheFixedOrderOfPresentDLLs) {
  qova::testing::TempDir dir;
  fs::path php = dir / "php" / "php.exe";
  EXPECT_TRUE(phpWinExtArgs(php.string()).empty());  // no ext folder: nothing at all
  for (const char* dll : {"php_pdo_sqlite.dll", "php_curl.dll", "php_openssl.dll"}) {
    qova::testing::writeText(dir / "php" / "ext" / dll, "");
  }
  std::string ext = (dir / "php" / "ext").string();
  EXPECT_EQ(phpWinExtArgs(php.string()), (V{"-d", "extension_dir=" + ext, "-d", "extension=openssl", "-d",
                                            "extension=curl", "-d", "extension=pdo_sqlite"}));
}

class LaunchOn : public ::testing::Test {
 protected:
  // The tests reach sites by position: 0 is the hybrid site, 1 the Python one and 2 the proxy
  // without a runtime. Keep this order when adding sites.
  void SetUp() override {
    auto hyb = st_.site("hyb", "hybrid", "x");
    auto py = st_.site("py", "proxy", "x");
    config::AppSpec app;
    app.Command = {"gunicorn"};
    app.Port = 8000;
    app.Runtime = "python";
    py.App = app;
    auto plain = st_.site("plain", "proxy", "x");
    st_.cfg.Sites = {hyb, py, plain};
    o_ = st_.make();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use o_
    // unchecked.
    ASSERT_TRUE(o_);
    // This is just the expected path. A test that needs a program in the environment has to write
    // it there first.
    venv = (st_.home.path() / "data" / "venvs" / "py").string();
  }
  Stack st_;
  // Declared after st_, so it is destroyed first, while the stack's home still exists.
  std::unique_ptr<Orchestrator> o_;
  std::string venv;
};

TEST_F(LaunchOn, EmptyCommandKeepsDirAndEnv) {
  auto l = o_->ResolveLaunch({}, "/srv", {"A=1"}, "php", "");
  EXPECT_EQ(l.Exe, "");
  EXPECT_TRUE(l.Args.empty());
  EXPECT_EQ(l.Dir, "/srv");
  EXPECT_EQ(l.Env, V{"A=1"});
}

TEST_F(LaunchOn, PHPCommandsGetThePHPCommandLine) {
  auto l = o_->ResolveLaunch({"php", "-d", "memory_limit=512M", "wp-cli.phar"}, "/srv", {}, "php", "");
  // Looked up here as well, so the test holds both with and without PHP on the search path.
  auto php = platform::lookPath("php");
  EXPECT_EQ(l.Exe, php ? *php : "php");
  EXPECT_EQ(l.Args, (V{"-d", "memory_limit=512M", "wp-cli.phar"}));  // no ext folder here
  // The runtime is "php", but "composer" is not the interpreter's own name, so the command passes
  // through unchanged.
  auto composer = o_->ResolveLaunch({"composer", "install"}, "", {}, "php", "");
  EXPECT_EQ(composer.Exe, "composer");
  EXPECT_EQ(composer.Args, V{"install"});
}

TEST_F(LaunchOn, ASiteDecidesTheRuntimeAndTheDefaultFolder) {
  // A hybrid site forces PHP: "node" stays as it is.
  auto hyb = o_->ResolveLaunch({"node", "x.js"}, "", {}, "node", "hyb");
  EXPECT_EQ(hyb.Exe, "node");
  EXPECT_EQ(hyb.Dir, st_.cfg.Sites[0].Root);
  // A proxy site without a runtime runs the command unchanged in its root.
  auto plain = o_->ResolveLaunch({"python3", "x"}, "", {"A=1"}, "python", "plain");
  EXPECT_EQ(plain.Exe, "python3");
  EXPECT_EQ(plain.Dir, st_.cfg.Sites[2].Root);
  // Nothing is added to the environment, unlike for the site whose app names a Python runtime.
  EXPECT_EQ(plain.Env, V{"A=1"});
  // An unknown site leaves dir and runtime as given.
  auto unknown = o_->ResolveLaunch({"composer"}, "", {}, "php", "nope");
  EXPECT_EQ(unknown.Dir, "");
  EXPECT_EQ(unknown.Exe, "composer");
}

TEST_F(LaunchOn, APythonSitesCommandsRunInItsVirtualEnvironment) {
  // ResolveLaunch only works out what would be started, so a stub that does nothing is enough.
  qova::testing::writeText(fs::path(venv) / "bin" / "celery", "#!/bin/sh\n");
  // The runtime argument is empty: Python comes from the site's app. The folder is given, so
  // "/work" is kept and the site's root is not used.
  auto l = o_->ResolveLaunch({"celery", "worker"}, "/work", {"PATH=/mine"}, "", "py");
  EXPECT_EQ(l.Exe, venv + "/bin/celery");
  EXPECT_EQ(l.Args, V{"worker"});
  EXPECT_EQ(l.Dir, "/work");
  ASSERT_EQ(l.Env.size(), 3u);
  EXPECT_EQ(l.Env[0], "VIRTUAL_ENV=" + venv);
  // The colon shows that more search path follows, so programs outside the environment can still
  // be found.
  EXPECT_TRUE(l.Env[1].starts_with("PATH=" + venv + "/bin:"));
  EXPECT_EQ(l.Env[2], "PATH=/mine");  // the job's own entry comes last and wins
}

TEST_F(LaunchOn, InterpretersWithoutASiteReplaceOnlyTheirOwnNames) {
  // The managed interpreter when the catalogue has one, else the search path's.
  auto py = pyenv::ResolveInterpreter(o_->managedPythonExe(""));
  if (!py) GTEST_SKIP() << "no python interpreter here";
  EXPECT_EQ(o_->ResolveLaunch({"python3", "job.py"}, "", {}, "python", "").Exe, *py);
  // The name matches despite its case and ".exe", but the other two commands stay as they are:
  // "pip" is not an interpreter name, and "python3" without a runtime is not replaced.
  EXPECT_EQ(o_->ResolveLaunch({"PYTHON3.exe", "job.py"}, "", {}, "python", "").Exe, *py);
  EXPECT_EQ(o_->ResolveLaunch({"pip", "list"}, "", {}, "python", "").Exe, "pip");
  EXPECT_EQ(o_->ResolveLaunch({"python3"}, "", {}, "", "").Exe, "python3");
}

}  // namespace
}  // namespace qova::dezuv
