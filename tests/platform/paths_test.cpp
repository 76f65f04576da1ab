/*
 * Checks how one home folder is turned into the set of folders the program uses, and how
 * EnsureDirs creates them. Resolve handles the running platform, while derivePaths and
 * windowsSystemPaths are called directly so that Windows layouts can be compared here too. The
 * tables need no folders on disk; the EnsureDirs tests work in temporary ones and look at names,
 * modes and the point where creation stops.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace qova::platform {
namespace {

using qova::testing::TempDir;
using qova::testing::writeText;

struct Layout {
  std::string home, config, data, log, run, bin;
};

// Compares field by field with expectations that do not stop the test, so one run shows each wrong
// folder. The label tells which table row it was.
void expectLayout(const Paths& p, const Layout& want, const std::string& label) {
  EXPECT_EQ(p.Home, want.home) << label;
  EXPECT_EQ(p.Config, want.config) << label;
  EXPECT_EQ(p.Data, want.data) << label;
  EXPECT_EQ(p.Log, want.log) << label;
  EXPECT_EQ(p.Run, want.run) << label;
  EXPECT_EQ(p.Bin, want.bin) << label;
}

TEST(Paths, ResolveUnderAHome) {
  // Home is kept exactly as typed, while the folders derived from it are cleaned. For
  // "/srv//x/./y/../q" the double slash and "." go away and ".." removes "y", which leaves
  // /srv/x/q. With "/" as home no second slash may appear before "config".
  const std::pair<std::string, Layout> cases[] = {
      {"/srv/qova",
       {"/srv/qova", "/srv/qova/config", "/srv/qova/data", "/srv/qova/logs", "/srv/qova/run", "/srv/qova/bin"}},
      {"/srv/qova/",
       {"/srv/qova/", "/srv/qova/config", "/srv/qova/data", "/srv/qova/logs", "/srv/qova/run", "/srv/qova/bin"}},
      {"/srv//x/./y/../q",
       {"/srv//x/./y/../q", "/srv/x/q/config", "/srv/x/q/data", "/srv/x/q/logs", "/srv/x/q/run", "/srv/x/q/bin"}},
      {"/", {"/", "/config", "/data", "/logs", "/run", "/bin"}},
  };
  for (const auto& [home, want] : cases) expectLayout(Resolve(home), want, home);
}

TEST(Paths, RelativeHomeGivesAbsoluteFoldersAndKeepsHomeAsTyped) {
  // Servers run with their own working folders: a relative folder handed to
  // nginx would be read against its prefix.
  const std::string cwd = std::filesystem::current_path().string();
  // The expected paths are built from the current folder, as the result depends on where the test
  // runs. In "a/../h2/" the missing folder "a" does not matter, since the path is cleaned as text.
  const std::pair<std::string, Layout> cases[] = {
      {".", {".", cwd + "/config", cwd + "/data", cwd + "/logs", cwd + "/run", cwd + "/bin"}},
      {"h2", {"h2", cwd + "/h2/config", cwd + "/h2/data", cwd + "/h2/logs", cwd + "/h2/run", cwd + "/h2/bin"}},
      {"a/../h2/",
       {"a/../h2/", cwd + "/h2/config", cwd + "/h2/data", cwd + "/h2/logs", cwd + "/h2/run", cwd + "/h2/bin"}},
  };
  for (const auto& [home, want] : cases) expectLayout(Resolve(home), want, home);
}

TEST(Paths, EmptyHomeIsTheSystemLayout) {
  expectLayout(Resolve(""), {"", "/etc/qova", "/var/lib/qova", "/var/log/qova", "/run/qova", "/opt/qova/bin"},
               "system");
}

TEST(Paths, WindowsLayouts) {
  // An empty ProgramData value falls back to C:\ProgramData. Forward slashes and a trailing one
  // are normalised, so "D:/PD/" gives the same folders as "D:\PD", and Home stays empty for a
  // system layout.
  const std::pair<std::string, Layout> system[] = {
      {"",
       {"", "C:\\ProgramData\\QOVA\\config", "C:\\ProgramData\\QOVA\\data", "C:\\ProgramData\\QOVA\\logs",
        "C:\\ProgramData\\QOVA\\run", "C:\\ProgramData\\QOVA\\bin"}},
      {"D:\\PD",
       {"", "D:\\PD\\QOVA\\config", "D:\\PD\\QOVA\\data", "D:\\PD\\QOVA\\logs", "D:\\PD\\QOVA\\run",
        "D:\\PD\\QOVA\\bin"}},
      {"D:/PD/",
       {"", "D:\\PD\\QOVA\\config", "D:\\PD\\QOVA\\data", "D:\\PD\\QOVA\\logs", "D:\\PD\\QOVA\\run",
        "D:\\PD\\QOVA\\bin"}},
  };
  for (const auto& [pd, want] : system) expectLayout(windowsSystemPaths(pd), want, "ProgramData=" + pd);

  // derivePaths works on the text alone: unlike Resolve it leaves "." relative, giving a bare
  // "config". The two leading backslashes of a share path have to survive the cleaning, or it
  // would name a local folder.
  const std::pair<std::string, Layout> homes[] = {
      {"C:\\q\\", {"C:\\q\\", "C:\\q\\config", "C:\\q\\data", "C:\\q\\logs", "C:\\q\\run", "C:\\q\\bin"}},
      {".", {".", "config", "data", "logs", "run", "bin"}},
      {"\\\\srv\\share\\q\\..\\h",
       {"\\\\srv\\share\\q\\..\\h", "\\\\srv\\share\\h\\config", "\\\\srv\\share\\h\\data", "\\\\srv\\share\\h\\logs",
        "\\\\srv\\share\\h\\run", "\\\\srv\\share\\h\\bin"}},
  };
  for (const auto& [home, want] : homes) expectLayout(derivePaths(home, '\\'), want, home);
}

// The names are built from the resolved folders; the database, runtime, certificates and web
// folder all sit below data.
TEST(Paths, DerivedNames) {
  Paths p = Resolve("/h");
  EXPECT_EQ(p.ConfigFile(), "/h/config/qova.yaml");
  EXPECT_EQ(p.DBFile(), "/h/data/qova.db");
  EXPECT_EQ(p.RuntimeDir(), "/h/data/runtime");
  EXPECT_EQ(p.CertsDir(), "/h/data/certs");
  EXPECT_EQ(p.WWWDir(), "/h/data/www");
  EXPECT_EQ(p.ComponentDir("nginx"), "/h/bin/nginx");
}

// A set makes the comparison independent of the order in which the directory is read, and an
// unexpected extra entry fails it too.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The data folder holds the secrets: others may pass through it, never list it.
TEST(Paths, EnsureDirsCreatesTheFiveWithTheirModes) {
  TempDir tmp;
  auto home = tmp / "new" / "home";  // neither exists yet
  Paths p = Resolve(home.string());
  mode_t old = ::umask(077);  // the modes must not depend on the caller's mask
  // The result is kept and the mask restored before anything is asserted, so a failure cannot
  // leave the mask changed for later tests.
  auto first = p.EnsureDirs();
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(entries(home), (std::set<std::string>{"bin", "config", "data", "logs", "run"}));
  // The missing parent "new" is in the list as well: folders made on the way to the home get 0755
  // too.
  for (const auto& d : {tmp / "new", home, home / "config", home / "logs", home / "run", home / "bin"}) {
    EXPECT_EQ(modeOf(d), 0755u) << d;
  }
  // In 0711 group and others have the execute bit without the read bit.
  EXPECT_EQ(modeOf(home / "data"), 0711u);

  // A second call succeeds and changes nothing, not even a changed mode.
  ::chmod((home / "data").c_str(), 0700);
  // The file would be lost if the second call recreated the folder, and the 0700 set just before
  // would go back to 0711 if it applied the modes again.
  writeText(home / "data" / "keep", "x");
  ASSERT_TRUE(p.EnsureDirs());
  EXPECT_EQ(entries(home), (std::set<std::string>{"bin", "config", "data", "logs", "run"}));
  EXPECT_EQ(modeOf(home / "data"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "keep"));
}

TEST(Paths, EnsureDirsStopsAtTheFirstFailure) {
  TempDir home;
  // A plain file takes the name of the second folder to be made. That pins the order: config is
  // already there when the call fails, and logs, run and bin are not attempted.
  writeText(home / "data", "a file where the data folder belongs");
  auto st = Resolve(home.path().string()).EnsureDirs();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (home / "data").string() + ": not a directory");
  EXPECT_TRUE(std::filesystem::is_directory(home / "config"));
  for (const char* later : {"logs", "run", "bin"}) EXPECT_FALSE(std::filesystem::exists(home / later)) << later;
}

TEST(Paths, EnsureDirsSkipsEmptyEntries) {
  TempDir tmp;
  // A default Paths has empty folder names. They have to be passed over, because making a folder
  // with an empty name would fail and stop the call before it got to the log folder.
  Paths p;
  p.Log = (tmp / "only-logs").string();
  ASSERT_TRUE(p.EnsureDirs());
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"only-logs"}));
}

}  // namespace
}  // namespace qova::platform
