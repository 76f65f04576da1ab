// Python apps: interpreter lookup, the virtual environment, requirements
// with their stamp, and commands run inside the environment.
#include <gtest/gtest.h>

#include "base/file.h"
#include "pyenv/pyenv.h"
#include "testsupport.h"
#include "tools.h"

namespace qova::pyenv {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using qova::testing::writeText;

TEST(PyEnv, InterpreterLookupPrefersTheManagedOneThenPython3ThenPython) {
  TempDir dir;
  qova::testing::fakeTool(dir / "managed" / "python3", dir / "rec");
  // Only "python" is placed in the PATH folder at first, so that the fallback to the second name
  // can be seen before "python3" is added.
  qova::testing::fakeTool(dir / "path" / "python", dir / "rec");
  {
    qova::testing::ScopedPath path((dir / "path").string());
    EXPECT_EQ(ResolveInterpreter((dir / "managed" / "python3").string()).value(),
              (dir / "managed" / "python3").string());
    // A configured interpreter that does not exist is no error: the search moves on to PATH, where
    // "python" is the only match so far.
    EXPECT_EQ(ResolveInterpreter((dir / "gone").string()).value(), (dir / "path" / "python").string());
    // Once both names are in the same folder, "python3" is taken before "python".
    qova::testing::fakeTool(dir / "path" / "python3", dir / "rec");
    EXPECT_EQ(ResolveInterpreter("").value(), (dir / "path" / "python3").string());
  }
  qova::testing::ScopedPath empty((dir / "nothing").string());
  auto none = ResolveInterpreter("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoInterpreter);
}

TEST(PyEnv, AnExistingEnvironmentIsKeptWhateverTheInterpreter) {
  TempDir dir;
  std::string venv = (dir / "venvs" / "app").string();
  // The call is "-m venv <folder>", so $3 is the folder to create. The script leaves a pyvenv.cfg
  // there, as the venv module does.
  qova::testing::fakeTool(dir / "py", dir / "rec", "mkdir -p \"$3\" && touch \"$3/pyvenv.cfg\"");
  ASSERT_TRUE(EnsureVenv(Context::background(), (dir / "py").string(), venv));
  // The program "other" was never created, so starting it would fail. The call succeeds and the
  // record still has one line, which shows that the existing environment was accepted without
  // running anything.
  ASSERT_TRUE(EnsureVenv(Context::background(), (dir / "other").string(), venv));
  EXPECT_EQ(qova::testing::calls(dir / "rec"), (std::vector<std::string>{"-m venv " + venv}));
}

TEST(PyEnv, RequirementsInstallOnlyWhenTheFileChanged) {
  TempDir dir;
  std::string venv = (dir / "venv").string();
  fs::path rec = dir / "rec";
  // The environment's pip fails while the file says "fail".
  qova::testing::fakeTool(venvPython(venv), rec, "grep -q fail \"$6\" && { echo nope; exit 1; }; exit 0");
  std::string reqs = (dir / "requirements.txt").string();
  auto ensure = [&] { return EnsureRequirements(Context::background(), venv, reqs); };

  // An empty path stands for an app without requirements and succeeds at once, just like a path to
  // a file that does not exist.
  ASSERT_TRUE(EnsureRequirements(Context::background(), venv, ""));
  ASSERT_TRUE(ensure());  // no file: no work, no stamp
  EXPECT_TRUE(qova::testing::calls(rec).empty());
  EXPECT_FALSE(fs::exists(fs::path(venv) / kStampFile));

  writeText(reqs, "flask\n");
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(ensure());
  EXPECT_EQ(qova::testing::calls(rec),
            (std::vector<std::string>{"-m pip install --disable-pip-version-check -r " + reqs}));
  auto stamp = readFile(fs::path(venv) / kStampFile).value();
  // A SHA-256 digest is 32 bytes, which is 64 characters in hex, so the stamp holds nothing but
  // the digest, without a line break.
  EXPECT_EQ(stamp.size(), 64u);

  writeText(reqs, "fail\n");
  auto failed = ensure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            venvPython(venv) + " -m pip install --disable-pip-version-check -r " + reqs + ": exit status 1: nope");
  EXPECT_EQ(readFile(fs::path(venv) / kStampFile).value(), stamp);  // kept: the next start tries again
}

TEST(PyEnv, CommandsRunTheEnvironmentsProgramsFirst) {
  TempDir dir;
  std::string venv = (dir / "venv").string();
  // Only "gunicorn" is placed in the environment. "pip" is left out on purpose, so that a lookup
  // which finds nothing can be tested too.
  qova::testing::fakeTool(fs::path(BinDir(venv)) / "gunicorn", dir / "rec");
  struct Case {
    std::vector<std::string> command;
    std::string exe;
    std::vector<std::string> args;
  };
  // A program found in the environment becomes a full path. One that is not there keeps its bare
  // name, and a command given as an absolute path is left as it is. An empty command gives an
  // empty program and no arguments.
  for (const auto& c : std::vector<Case>{
           {{"gunicorn", "-b", "127.0.0.1:8000"}, BinDir(venv) + "/gunicorn", {"-b", "127.0.0.1:8000"}},
           {{"pip"}, "pip", {}},
           {{"/usr/bin/env", "x"}, "/usr/bin/env", {"x"}},
           {{}, "", {}},
       }) {
    auto [exe, args] = ResolveCommand(venv, c.command);
    EXPECT_EQ(exe, c.exe);
    EXPECT_EQ(args, c.args);
  }
  qova::testing::ScopedPath path("/usr/bin:/bin");
  // The environment's folder comes before the old PATH, so programs that the app starts by name
  // are found there first. The comparison also fixes the order of the two variables.
  EXPECT_EQ(Env(venv), (std::vector<std::string>{"VIRTUAL_ENV=" + venv, "PATH=" + venv + "/bin:/usr/bin:/bin"}));
}

}  // namespace
}  // namespace qova::pyenv
