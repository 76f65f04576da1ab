/*
 * Checks how environment lists are merged and how a program name is turned into paths to try. The
 * rules for letter case, separators and endings are passed in as arguments, so the Windows cases
 * run without Windows. The search takes the candidates in order and asks a caller's function which
 * one is usable.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

namespace qova::platform {
namespace {

using Env = std::vector<std::string>;

TEST(Env, MergeLaterEntryWins) {
  struct Case {
    Env base, extra;
    bool caseInsensitive;
    Env want;
  };
  // An override keeps the place of the entry it replaces, and new names go to the end. In the
  // second row A stays first and becomes 3, while B=2 is appended and then replaced by B=4. An
  // entry such as "=C:=..." is kept although it starts with "=", but a lone "=" is dropped.
  const Case cases[] = {
      {{"PATH=/bin", "HOME=/root"}, {"PATH=/opt/bin"}, false, {"PATH=/opt/bin", "HOME=/root"}},
      {{"A=1"}, {"B=2", "A=3", "B=4"}, false, {"A=3", "B=4"}},
      // POSIX names keep their case: two different variables.
      {{"Path=/a"}, {"PATH=/b"}, false, {"Path=/a", "PATH=/b"}},
      // Windows names compare without case; the later entry's spelling wins too.
      {{"Path=C:\\a", "TEMP=x"}, {"PATH=C:\\b"}, true, {"PATH=C:\\b", "TEMP=x"}},
      {{"=C:=C:\\x", "A=1"}, {"a=2"}, true, {"=C:=C:\\x", "a=2"}},
      // Values may hold '=', entries without a name are dropped.
      {{"X=a=b", "junk", "=", ""}, {"Y="}, false, {"X=a=b", "Y="}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeEnv(c.base, c.extra, c.caseInsensitive), c.want);
}

TEST(Env, CurrentEnvironmentHasPath) {
  bool hasPath = false;
  for (const auto& e : currentEnv()) hasPath |= envName(e) == "PATH";
  EXPECT_TRUE(hasPath);
}

TEST(Search, CandidatesFollowTheRules) {
  struct Case {
    std::string name, list;
    SearchRules rules;
    std::vector<std::string> want;
  };
  // An empty element in a POSIX list means the current folder, yet an empty list gives no
  // candidates. On Windows a name ending in .exe, in either case, is used as it is; "npm.cmd" is
  // tried with .exe first and then plain. Quotes around a folder are removed.
  const Case cases[] = {
      {"nginx", "/usr/sbin:/usr/bin", kPosixSearch, {"/usr/sbin/nginx", "/usr/bin/nginx"}},
      {"nginx", "/a/::/b/", kPosixSearch, {"/a/nginx", "./nginx", "/b/nginx"}},
      {"nginx", "", kPosixSearch, {}},
      {"php-cgi", "C:\\php;D:\\tools\\", kWindowsSearch, {"C:\\php\\php-cgi.exe", "D:\\tools\\php-cgi.exe"}},
      {"node.EXE", "C:\\n", kWindowsSearch, {"C:\\n\\node.EXE"}},
      {"npm.cmd",
       "\"C:\\Program Files\\nodejs\"",
       kWindowsSearch,
       {"C:\\Program Files\\nodejs\\npm.cmd.exe", "C:\\Program Files\\nodejs\\npm.cmd"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(searchCandidates(c.name, c.list, c.rules), c.want) << c.name << " in " << c.list;
}

TEST(Search, FirstUsableCandidateWins) {
  // The function stands in for the disk: it refuses the candidate in C:\a, so the search has to go
  // on to C:\b.
  auto found = searchPath("php-cgi", "C:\\a;C:\\b", kWindowsSearch,
                          [](const std::string& p) { return p == "C:\\b\\php-cgi.exe"; });
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "C:\\b\\php-cgi.exe");
  EXPECT_FALSE(searchPath("x", "/a:/b", kPosixSearch, [](const std::string&) { return false; }));
}

}  // namespace
}  // namespace qova::platform
